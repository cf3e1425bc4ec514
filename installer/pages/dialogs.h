// The skinned dialogs that lie over the main window, the modal loop that runs them, and the
// already-installed page, which is built the same way.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "app/event_codes.h"
#include "ui/base_view.h"
#include "ui/base_window.h"

// Runs a dialog modally: dispatches the dialog's own messages until it posts WM_QUIT. Input for
// other windows is dropped; their WM_PAINT still goes through, so a pending paint never makes the
// loop spin. The observer sees each message taken for the dialog (confirm, retry).
class DialogLoopObserver {
 public:
  virtual void OnDialogMessage(UINT message) = 0;

 protected:
  ~DialogLoopObserver() = default;
};
void RunDialogLoop(HWND dialog, DialogLoopObserver* observer);

// Moves the main window back inside the dialog's work area if needed, then lays the dialog over it.
void PlaceDialogOver(HWND mainWindow, HWND dialog, const RECT& workArea);

// Lays the dialog over the main window, shows it and runs its loop until the dialog ends it.
void RunModal(const IBaseWindow& dialog, HWND mainWindow, DialogLoopObserver* observer);

// Which close confirmation a page opens, and which failure the error dialog reports.
enum class CloseOrigin { kBeginPage = 1, kOtherPage = 2 };
enum class FailureKind { kDownload = 1, kSetup = 2 };

// Four elements: background, message, left and right button; the subclasses act on the buttons.
class DialogView : public IBaseView {
 public:
  enum ElementIndex : int { kBackground, kMessage, kLeftButton, kRightButton };

  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;

 protected:
  DialogView(HWND window, IResourceMgr* resources, const wchar_t* background, const wchar_t* text, int textTop,
             const wchar_t* const leftButton[3], const wchar_t* const rightButton[3]);
  // Hides the dialog and asks its loop to end, the window closing on the way.
  void CloseAndEndLoop();
  // The two-button close of the confirmation and error dialogs: reports the button's action,
  // posts `leftMessage` to the opener's loop for the left button, then closes.
  void ReportAndClose(int index, const DialogActions& actions, UINT leftMessage);
  // Escape: the right button (cancel, later).
  int EscapeTarget() const override { return kRightButton; }

 private:
  bool closing_ = false;  // set by CloseAndEndLoop: only that close is let through
};

class WarnView : public DialogView {
 public:
  WarnView(HWND window, IResourceMgr* resources);
  CloseOrigin origin = CloseOrigin::kBeginPage;

 protected:
  bool OnElementClick(int index, LPARAM lParam) override;
};

class ErrorView : public DialogView {
 public:
  ErrorView(HWND window, IResourceMgr* resources);
  FailureKind failureKind = FailureKind::kDownload;

 protected:
  bool OnElementClick(int index, LPARAM lParam) override;
};

class DownloadReminderView : public DialogView {
 public:
  DownloadReminderView(HWND window, IResourceMgr* resources);
  std::string downloadAddress;

 protected:
  bool OnElementClick(int index, LPARAM lParam) override;
};

class InstallReminderView : public DialogView {
 public:
  InstallReminderView(HWND window, IResourceMgr* resources);
  std::wstring setupPath;

 protected:
  bool OnElementClick(int index, LPARAM lParam) override;
};

// A dialog window owning its view.
template <typename View>
class DialogWindow : public IBaseWindow {
 public:
  DialogWindow(const wchar_t* className, HWND owner, IResourceMgr* resources)
      : IBaseWindow(className, owner), view_(new View(Handle(), resources)) {}
  ~DialogWindow() override {
    RetireWindow();
    view_.reset();
  }
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_ERASEBKGND) return 0;
    return view_ ? view_->HandleMessage(message, wParam, lParam) : ::DefWindowProcW(Handle(), message, wParam, lParam);
  }
  View* GetView() const { return view_.get(); }

 private:
  std::unique_ptr<View> view_;
};

class WarnWindow : public DialogWindow<WarnView> {
 public:
  WarnWindow(const wchar_t* className, HWND owner, IResourceMgr* resources)
      : DialogWindow(className, owner, resources) {}
};
class ErrorWindow : public DialogWindow<ErrorView> {
 public:
  ErrorWindow(HWND owner, IResourceMgr* resources) : DialogWindow(L"ProgressChildCloseWnd", owner, resources) {}
};
class DownloadReminderWindow : public DialogWindow<DownloadReminderView> {
 public:
  DownloadReminderWindow(HWND owner, IResourceMgr* resources)
      : DialogWindow(L"ProgressDReminderWnd", owner, resources) {}
};
class InstallReminderWindow : public DialogWindow<InstallReminderView> {
 public:
  InstallReminderWindow(HWND owner, IResourceMgr* resources)
      : DialogWindow(L"ProgressIReminderWnd", owner, resources) {}
};

// Page 0: the product is already installed at the package's version (or newer).
class CReminderView : public IBaseView {
 public:
  // The elements in index order.
  enum ElementIndex : int { kBackground, kMessage, kOpenButton, kInstallAgainButton, kCloseButton };

  CReminderView(HWND mainWindow, IResourceMgr* resources);
  LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  void SetInstalledPath(const std::wstring& path) { installedPath_ = path; }

 protected:
  bool OnElementClick(int index, LPARAM lParam) override;
  void OnPressOutsideButton(int index) override;
  int EscapeTarget() const override { return kCloseButton; }

 private:
  // Hides the main window and ends the program's message loop.
  void EndProgram();
  std::wstring installedPath_;
};

// Raises a page's window to the front (a second start asked for it).
LRESULT BringPageToFront(HWND window);
