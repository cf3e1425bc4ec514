/*
 * Owns the installer's window and its pages. CreatePage makes each page on first use and keeps it
 * in pages_; ShowPage switches between them and carries the install folder: leaving the begin page
 * for the custom page hands the folder in, and leaving the custom page for the begin or progress
 * page reads it back. Build makes the resource manager, chooses the first page by comparing the
 * package version with the installed one, and sets the folder from the installed program or the
 * default path. WindowProc performs posted UM_SWITCH_PAGE requests and hands other messages to the
 * page on screen.
 */
#include "program/main_window.h"

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "app/event_ports.h"
#include "pages/dialogs.h"
#include "pages/page_logic.h"
#include "pages/pages.h"
#include "pages/ui_texts.h"
#include "service/pkg_info.h"
#include "ui/resource_mgr.h"

constexpr wchar_t MainWindow::kClassName[];

MainWindow::MainWindow() : MainWindow(MainWindowSources{}) {}

MainWindow::MainWindow(const MainWindowSources& sources) : IBaseWindow(kClassName, nullptr), sources_(sources) {
  try {
    Build();
  } catch (...) {
    // No destructor runs for a constructor that throws: the pages built so far hold their images
    // open, and the work folder could not be removed at exit.
    ReleasePages();
    throw;
  }
}

// Sources given to the constructor take precedence; otherwise the process-wide instance is used.
IAppInfo* MainWindow::AppInfo() const { return sources_.appInfo ? sources_.appInfo : AppInfoInstance(); }
IPkgInfo* MainWindow::PkgInfo() const { return sources_.pkgInfo ? sources_.pkgInfo : PkgInfoInstance(); }

void MainWindow::Build() {
  resources_.reset(CreateResourceManager());
  if (!resources_) {
    ::MessageBoxW(Handle(), kTextComponentsFailed, kTextError, MB_OK);
    throw "Create ResMgr error";
  }
  IAppInfo* app = AppInfo();
  installedPath_ = app ? app->InstalledPath() : std::wstring();
  // The begin and reminder pages never read installFolder_, so the first page can be shown before
  // it is set.
  ShowPage(ChooseFirstPage());
  resources_->DropUnheldImages();  // decoded ahead for a page that is not the first after all

  if (!installedPath_.empty()) {
    std::wstring folder = GetFolderOfPath(installedPath_);
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    installFolder_ = folder;
  } else {
    const std::wstring base = GetDefaultInstallPath();
    if (base.empty()) {
      ::MessageBoxW(Handle(), kTextNoSpaceForCache, kTextError, MB_OK);
      throw "Get DefaultPath error";
    }
    installFolder_ = ProductFolderUnder(base);
  }
}

MainWindow::~MainWindow() { ReleasePages(); }

void MainWindow::ReleasePages() {
  // No message may reach the pages while they go.
  RetireWindow();
  // currentView_ is cleared before the pages go, so WindowProc can no longer reach a destroyed
  // page.
  currentView_ = nullptr;
  for (std::unique_ptr<IBaseView>& page : pages_) page.reset();
  resources_.reset();
}

int MainWindow::ChooseFirstPage() {
  if (installedPath_.empty()) return kPageBegin;
  IPkgInfo* info = PkgInfo();
  if (!info) return kPageBegin;
  // Waits at most 40 × 50 ms = 2 s for the package information to finish loading.
  for (int i = 0; i < 40 && info->GetState() == IPkgInfo::kWorking; ++i) ::Sleep(50);
  const char* packageVersion = info->GetVersion();
  if (!packageVersion || !*packageVersion) return kPageBegin;
  IAppInfo* app = AppInfo();
  const std::string installedVersion = app ? WideToAnsi(app->ProductVersion()) : std::string();
  // An installed program without a readable version cannot be compared: offer the installation.
  if (installedVersion.empty()) return kPageBegin;
  // Only a strictly newer package offers the installation; an equal or older one leads to the
  // reminder page.
  if (CompareVersionTexts(packageVersion, installedVersion) > 0) return kPageBegin;
  ReportLogEvent(kLogPackageNotNewer);
  return kPageReminder;
}

IBaseView* MainWindow::CreatePage(int page) {
  // The index is not checked here; ShowPage checks its range before calling. An existing page only
  // gets its pictures decoded again.
  std::unique_ptr<IBaseView>& slot = pages_[static_cast<size_t>(page)];
  if (slot) {
    slot->RestorePictures();
    return slot.get();
  }
  IResourceMgr* resources = resources_.get();
  switch (page) {
    case kPageReminder: slot.reset(new CReminderView(Handle(), resources)); break;
    case kPageBegin: slot.reset(new CBeginView(Handle(), resources)); break;
    case kPageCustom: slot.reset(new CCustomeView(Handle(), resources)); break;
    case kPageProgress: slot.reset(new CProgressView(resources, Handle())); break;
    case kPageFinished: slot.reset(new CFinishedView(Handle(), resources)); break;
  }
  return slot.get();
}

bool MainWindow::ShowPage(int page) {
  if (page < 0 || page >= static_cast<int>(pages_.size())) return false;
  // Showing the page already on screen does nothing, so the progress page's Start is never rerun
  // this way.
  if (page == currentPage_) return true;
  // Null until the custom page has been visited; the experience option then defaults to on.
  auto* custom = static_cast<CCustomeView*>(pages_[kPageCustom].get());
  switch (page) {
    case kPageReminder:
      static_cast<CReminderView*>(CreatePage(page))->SetInstalledPath(installedPath_);
      break;
    case kPageBegin:
      CreatePage(page);
      if (currentPage_ == kPageCustom && custom) installFolder_ = custom->InstallPath();
      break;
    case kPageCustom: {
      custom = static_cast<CCustomeView*>(CreatePage(page));
      if (currentPage_ == kPageBegin) {
        // The folder is handed to the custom page only when coming from the begin page; with an
        // existing installation the append flag is cleared.
        if (!installedPath_.empty()) custom->ClearAppendFlag();
        custom->SetInstallPath(installFolder_);
      }
      break;
    }
    case kPageProgress: {
      if (currentPage_ == kPageCustom && custom) installFolder_ = custom->InstallPath();
      const bool experience = custom ? custom->Experience() : true;
      // The free space must be strictly larger than the package size; otherwise the current page
      // stays on screen and currentPage_ is unchanged.
      if (!(GetFreeSpace(installFolder_) > CurrentOriginSize())) {
        ReportLogEvent(kLogInstallSpaceShort);
        ::MessageBoxW(Handle(), kTextNoSpaceForInstall, kTextPathError, MB_OK);
        return false;
      }
      auto* progress = static_cast<CProgressView*>(CreatePage(page));
      // The experience option goes in before the download starts, so the setup sees it.
      progress->SetExperience(experience);
      progress->Start(installFolder_);
      break;
    }
    case kPageFinished: {
      auto* finished = static_cast<CFinishedView*>(CreatePage(page));
      if (IAppInfo* app = AppInfo()) {
        // The installation information is loaded again, so the finished page gets the path the
        // setup just installed.
        app->Load();
        installedPath_ = app->InstalledPath();
      }
      finished->SetInstalledPath(installedPath_);
      break;
    }
  }
  currentPage_ = page;
  currentView_ = pages_[static_cast<size_t>(page)].get();
  // Only the page on screen keeps its decoded pictures; another one decodes them again when it
  // comes back.
  for (std::unique_ptr<IBaseView>& other : pages_) {
    if (other && other.get() != currentView_) other->ReleasePictures();
  }
  if (currentView_) currentView_->RequestRepaint();
  return true;
}

LRESULT MainWindow::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // The window cannot be closed while the download or the setup runs.
      if (currentPage_ == kPageProgress) return 0;
      break;
    case WM_ERASEBKGND:
      return 0;
    case UM_SWITCH_PAGE:
      // Negative page numbers are ignored; ShowPage rejects numbers past the end.
      if (static_cast<int>(wParam) >= 0) ShowPage(static_cast<int>(wParam));
      return 0;
  }
  if (currentView_) return currentView_->HandleMessage(message, wParam, lParam);
  return ::DefWindowProcW(Handle(), message, wParam, lParam);
}
