// The main window's pages: begin, custom install, progress and finished.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <memory>
#include <string>

#include "app/threads.h"
#include "common/handles.h"
#include "download/downloader.h"
#include "pages/dialogs.h"
#include "ui/base_view.h"

// What the begin, custom and finished pages share: paint, mouse and clicks through the view's
// rules, a press that first drops the window's topmost state, and a raise on request.
class CPageView : public IBaseView {
 protected:
  using IBaseView::IBaseView;
  // The shared messages; anything else goes to DefWindowProcW.
  LRESULT HandlePageMessage(UINT message, WPARAM wParam, LPARAM lParam);
};

// Page 1: install, licence, custom link, close.
class CBeginView : public CPageView {
 public:
  // The elements in index order.
  enum ElementIndex : int {
    kBackground,
    kCloseButton,
    kInstallButton,
    kCustomLink,
    kLicenceCheckbox,
    kAgreementLink,
    kReadLabel,
    kLicenceWarning,
  };

  CBeginView(HWND mainWindow, IResourceMgr* resources);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool LicenceAccepted() const { return licenceAccepted_ != 0; }

 protected:
  bool ButtonUpdate(int target, UINT message) override;
  bool MoveResetsButtons(int index) const override;
  bool IsClickable(int index) const override;
  void OnPressOutsideButton(int index) override;
  bool OnElementClick(int index, LPARAM lParam) override;
  int EscapeTarget() const override { return kCloseButton; }

 private:
  void OpenUserAgreement();
  int32_t licenceAccepted_ = 1;
  HWND closeDialog_ = nullptr;
};

// Page 2: folder, sizes, experience option.
class CCustomeView : public CPageView {
 public:
  // The elements in index order.
  enum ElementIndex : int {
    kBackground,
    kTitle,
    kBackButton,
    kBrowseButton,
    kInstallButton,
    kPathField,
    kCloseButton,
    kPathText,
    kPathLabel,
    kRequiredLabel,
    kAvailableLabel,  // a button only for its disabled look
    kRequiredText,
    kAvailableText,
    kSpaceWarning,
    kExperienceLabel,
    kExperienceCheckbox,
    kOtherLabel,
  };

  CCustomeView(HWND mainWindow, IResourceMgr* resources);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  void SetInstallPath(const std::wstring& path);
  const std::wstring& InstallPath() const { return installPath_; }
  bool Experience() const { return experience_ != 0; }
  bool EnoughSpace() const { return enoughSpace_ != 0; }
  void ClearAppendFlag() { appendProductFolder_ = 0; }

 protected:
  bool ButtonUpdate(int target, UINT message) override;
  bool MoveResetsButtons(int index) const override;
  bool IsClickable(int index) const override;
  void OnPressOutsideButton(int index) override;
  bool OnElementClick(int index, LPARAM lParam) override;
  // The available-space label is a button only for its disabled look: Tab passes it by.
  bool IsFocusable(int index) const override { return index != kAvailableLabel && IsClickable(index); }
  int EscapeTarget() const override { return kCloseButton; }

 private:
  void BrowseForFolder();
  void ToggleExperience();
  std::wstring installPath_;
  uint8_t enoughSpace_ = 0;
  HWND closeDialog_ = nullptr;
  uint8_t experience_ = 1;
  uint8_t appendProductFolder_ = 1;
};

// The notification-area icon's size (pixels) on a monitor of this DPI.
int TrayIconSize(UINT dpi);

// Page 3: download, setup launch, tray, failures.
class CProgressView : public IBaseView {
 public:
  // The elements in index order.
  enum ElementIndex : int {
    kBackground,
    kBarTrack,
    kHideButton,
    kScheduleLabel,
    kPercentText,
    kBarFill,
    kBarMask,
  };

  CProgressView(IResourceMgr* resources, HWND mainWindow);
  ~CProgressView() override;
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

  void Start(const std::wstring& installFolder);
  void SetExperience(bool experience) { experience_ = experience ? 1 : 0; }

  static int DownloadFailures();
  static int SetupFailures();

  // Makes the page's downloader; null restores the installer's own. For tests that script one.
  using DownloaderFactory = IDownloader* (*)();
  static void SetDownloaderFactory(DownloaderFactory factory);

 protected:
  bool OnElementClick(int index, LPARAM lParam) override;
  void OnPressOutsideButton(int index) override;

 private:
  static void CALLBACK TimerProc(UINT id, UINT message, DWORD_PTR user, DWORD_PTR, DWORD_PTR);
  void Tick();
  void RefreshProgress();
  void Finish();
  void CleanUp();
  void StopTimer();
  void LaunchSetup();
  void HandleFailure(FailureKind kind);
  void HideToTray();
  void RestoreFromTray();
  void RemoveTrayIcon();

  std::wstring installFolder_;
  UINT timerId_ = 0;
  ReleasedPtr<IDownloader> downloader_;
  std::unique_ptr<CVelmorBasedProcess> setupProcess_;
  NOTIFYICONDATAW icon_{};
  DWORD setupStart_ = 0;
  uint8_t setupSucceeded_ = 0;
  uint8_t setupRunning_ = 0;
  uint8_t experience_ = 1;
};

// Page 4: start the product or close.
class CFinishedView : public CPageView {
 public:
  // The elements in index order.
  enum ElementIndex : int { kBackground, kCloseButton, kStartButton };

  CFinishedView(HWND mainWindow, IResourceMgr* resources);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void SetInstalledPath(const std::wstring& path) { installedPath_ = path; }

 protected:
  bool ButtonUpdate(int target, UINT message) override;
  bool IsClickable(int index) const override;
  void OnPressOutsideButton(int index) override;
  bool OnElementClick(int index, LPARAM lParam) override;
  int EscapeTarget() const override { return kCloseButton; }

 private:
  std::wstring installedPath_;
};

// The close confirmation of the begin and custom pages. True when the user confirmed.
bool RunCloseConfirmation(IBaseView& page, const wchar_t* className, CloseOrigin origin, HWND& dialogSlot);
