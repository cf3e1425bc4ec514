/*
 * Runs the progress page. Start gets a downloader (from the test factory if one is set, otherwise
 * one built from the package information), starts it, and arms a periodic multimedia timer whose
 * callback only posts UM_PROGRESS_TICK. Tick runs on the UI thread: while the download runs it
 * redraws the bar, when the download completes it launches the setup, and then it polls that
 * process until it exits, ending in Finish or a posted failure. HandleFailure counts failures per
 * kind, offers a retry, and from the third failure shows a reminder and quits. CleanUp runs before
 * every start and at every end.
 */
#include <windows.h>
#include <mmsystem.h>

#include <atomic>

#include "app/event_ports.h"
#include "app/strutil.h"
#include "download/downloader.h"
#include "pages/dialogs.h"
#include "pages/page_logic.h"
#include "pages/pages.h"
#include "pages/ui_texts.h"
#include "service/logger_server.h"
#include "service/pkg_info.h"

namespace {

// Process-wide: a retry keeps counting towards the reminder.
int g_downloadFailures = 0;
int g_setupFailures = 0;

// Read once per downloader creation in Start; SetDownloaderFactory may store it from any thread.
std::atomic<CProgressView::DownloaderFactory> g_downloaderFactory{nullptr};

constexpr ARGB kBlue = 0xFA4197FF;
constexpr UINT kTrayIconId = 0;

// Watches the error dialog's message loop; HandleFailure reads retry only after the dialog has
// gone.
class RetryObserver : public DialogLoopObserver {
 public:
  void OnDialogMessage(UINT message) override {
    if (message == UM_RETRY) retry = true;
  }
  bool retry = false;
};

}  // namespace

// Scales 16 pixels by dpi / kLayoutDpi, so twice the layout DPI gives 32; a dpi of 0 counts as the
// layout DPI and gives 16.
int TrayIconSize(UINT dpi) { return ::MulDiv(16, static_cast<int>(dpi ? dpi : kLayoutDpi), kLayoutDpi); }

int CProgressView::DownloadFailures() { return g_downloadFailures; }
int CProgressView::SetupFailures() { return g_setupFailures; }
void CProgressView::SetDownloaderFactory(DownloaderFactory factory) { g_downloaderFactory = factory; }

// Elements are added in ElementIndex order, since Element and TextAt look them up by that index.
// The fill starts with zero width (57 to 57) until RefreshProgress widens it.
CProgressView::CProgressView(IResourceMgr* resources, HWND mainWindow) : IBaseView(mainWindow, resources) {
  AddImage(0, 0, L"loading_bg.png");
  AddImage(57, 271, L"loading_loadingbar_normal.png");
  AddButton(529, 361, L"loading_word_hide_normal.png", L"loading_word_hide_hover.png", L"loading_word_hide_click.png",
            nullptr);
  AddImage(215, 291, L"loading_word_schedule.png");
  AddText(RECT{369, 293, 405, 307}, L"0%", 14, kBlue, kSongTi);
  AddImage(57, 271, L"loading_loadingbar_active.png")->SetRect(RECT{57, 271, 57, 279});
  AddImage(53, 271, L"loading_loadingbar_mask.png");
}

// The timer is stopped and the setup process dropped before the downloader they use is released.
CProgressView::~CProgressView() {
  CleanUp();
  downloader_.reset();
}

LRESULT CProgressView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case UM_TRAY_CALLBACK:
      // lParam carries the mouse message on the icon; releasing either button brings the window
      // back.
      if (wParam == kTrayIconId && (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP)) RestoreFromTray();
      return 0;
    case UM_DOWNLOAD_FAILED:
      HandleFailure(FailureKind::kDownload);
      return 0;
    case UM_SETUP_FAILED:
      HandleFailure(FailureKind::kSetup);
      return 0;
    case UM_PROGRESS_TICK:
      Tick();
      return 0;
    case UM_BRING_TO_FRONT:
      ::ShowWindow(window_, SW_SHOW);
      RemoveTrayIcon();
      // Also reached when another instance posts UM_BRING_TO_FRONT, so a page hidden in the tray
      // is shown and its icon removed first.
      return BringPageToFront(window_);
    default:
      if (IsCommonMessage(message)) return HandleCommonMessage(message, wParam, lParam);
      return ::DefWindowProcW(window_, message, wParam, lParam);
  }
}

void CProgressView::OnPressOutsideButton(int) { DragWindow(); }

bool CProgressView::OnElementClick(int index, LPARAM) {
  if (index == kHideButton) HideToTray();
  return true;
}

void CProgressView::Start(const std::wstring& installFolder) {
  // CleanUp first, so a retry never leaves the previous timer, process or icon behind. The
  // downloader is kept: a retry calls Start on the same object.
  CleanUp();
  installFolder_ = installFolder;
  if (!downloader_) {
    if (DownloaderFactory factory = g_downloaderFactory) {
      downloader_.reset(factory());
    } else {
      DownloaderConfig config;
      config.pkgInfo = PkgInfoInstance();
      downloader_.reset(CreateDownloader(std::move(config)));
    }
  }
  // A downloader that cannot be made or started takes the same posted path as a failed download,
  // so it is counted and handled from the message loop after Start returns.
  if (!downloader_ || !downloader_->Start()) {
    ::PostMessageW(window_, UM_DOWNLOAD_FAILED, 0, 0);
    return;
  }
  // Fires every 50 ms with a 1000 ms resolution. timerId_ is the only sign Tick uses to tell that
  // the page is active.
  timerId_ = ::timeSetEvent(50, 1000, &CProgressView::TimerProc, reinterpret_cast<DWORD_PTR>(this), TIME_PERIODIC);
}

void CALLBACK CProgressView::TimerProc(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  // The timer's thread only asks the UI thread to look; everything else happens there.
  auto* view = reinterpret_cast<CProgressView*>(user);
  ::PostMessageW(view->window_, UM_PROGRESS_TICK, 0, 0);
}

void CProgressView::Tick() {
  if (!timerId_) return;  // a tick still queued from a timer that has been stopped
  if (setupSucceeded_) {
    Finish();
    return;
  }
  if (!setupRunning_) {
    if (!downloader_) return;
    switch (downloader_->GetState()) {
      case IDownloader::kIdle:
      case IDownloader::kRunning:
      case 2:
        RefreshProgress();
        return;
      case IDownloader::kDestroying:
      case IDownloader::kFailed:
        setupRunning_ = 0;
        CleanUp();
        ::PostMessageW(window_, UM_DOWNLOAD_FAILED, 0, 0);
        return;
      case IDownloader::kComplete:
        LaunchSetup();
        return;
      default:
        return;
    }
  }
  // While the setup runs, each tick waits 1 ms on the process; still running means only the bar
  // moves.
  if (!setupProcess_) return;
  HANDLE process = setupProcess_->ProcessHandle();
  if (process && ::WaitForSingleObject(process, 1) == WAIT_TIMEOUT) {
    RefreshProgress();
    return;
  }
  // A null process handle keeps this -1, so it is reported and handled as a setup failure, not as
  // a success.
  DWORD exitCode = static_cast<DWORD>(-1);
  if (process) ::GetExitCodeProcess(process, &exitCode);
  // The process object goes before the outcome is handled, so CleanUp has nothing left to wait
  // for.
  setupProcess_.reset();
  if (exitCode == 0) {
    setupSucceeded_ = 1;
    Finish();  // straight to the finished page, without showing 100 %
    return;
  }
  setupRunning_ = 0;
  // The exit code is the DWORD the system gives, so a crash reads 3221225477, not a negative number;
  // only a setup that could not start at all reports -1.
  ReportLogEvent(kLogSetupFailed, FormatInt64(static_cast<int64_t>(exitCode)));
  CleanUp();
  ::PostMessageW(window_, UM_SETUP_FAILED, 0, 0);
}

void CProgressView::LaunchSetup() {
  // The command line is built from the downloaded file, the chosen folder and the experience
  // option set before Start.
  const std::wstring commandLine =
      BuildSetupCommandLine(downloader_->GetFilePath(), installFolder_, experience_ != 0);
  std::unique_ptr<CVelmorBasedProcess> process(new CVelmorBasedProcess(commandLine));
  const bool started = process->Run();
  // The launch is reported whether or not the system could start the program.
  ReportLogEvent(kLogSetupLaunched);
  if (!started) {
    // Nothing was started, so there is no exit code to read: a setup failure of its own kind.
    process.reset();
    ReportLogEvent(kLogSetupFailed, kStepSetupNotStarted);
    CleanUp();
    ::PostMessageW(window_, UM_SETUP_FAILED, 0, 0);
    return;
  }
  setupProcess_ = std::move(process);
  // RefreshProgress passes the milliseconds since this moment to ProgressPercent, so the bar keeps
  // moving during the setup.
  setupStart_ = ::timeGetTime();
  setupRunning_ = 1;
  RefreshProgress();
}

void CProgressView::RefreshProgress() {
  const int downloadProgress = downloader_ ? downloader_->GetProgress() : 0;
  const int percent = ProgressPercent(setupRunning_ != 0, setupProcess_ != nullptr, setupSucceeded_ != 0,
                                      downloadProgress, ::timeGetTime() - setupStart_);
  if (IBaseResource* bar = Element(kBarFill)) {
    // Five pixels per percent: 40 % spans 57 to 257, and 100 % spans 57 to 557.
    bar->SetRect(RECT{57, 271, 57 + 5 * percent, 279});
    bar->SetVisible(true);
  }
  if (CTextResource* text = TextAt(kPercentText)) text->SetText(FormatInt64Wide(percent) + L"%", 14, kBlue, kSongTi);
  RequestRepaint();
}

void CProgressView::Finish() {
  // CleanUp stops the timer, so no tick queued after this runs Finish a second time.
  setupSucceeded_ = 0;
  ReportLogEvent(kLogSetupSucceeded);
  CleanUp();
  setupRunning_ = 0;
  ::ShowWindow(window_, SW_SHOW);
  ::PostMessageW(window_, UM_SWITCH_PAGE, kPageFinished, 0);
  RequestRepaint();
}

void CProgressView::StopTimer() {
  if (!timerId_) return;
  ::timeKillEvent(timerId_);
  timerId_ = 0;
}

void CProgressView::CleanUp() {
  StopTimer();
  setupProcess_.reset();  // waits for a setup that still runs
  RemoveTrayIcon();
}

void CProgressView::HandleFailure(FailureKind kind) {
  // The counter of this failure's kind, which a retry does not reset.
  int& failures = kind == FailureKind::kDownload ? g_downloadFailures : g_setupFailures;
  ++failures;
  ::ReleaseCapture();
  ::ShowWindow(window_, SW_SHOW);
  try {
    // The third failure of a kind ends the installer with a reminder dialog instead of another
    // retry.
    if (failures > 2) {
      if (kind == FailureKind::kDownload) {
        DownloadReminderWindow dialog(window_, resources_);
        dialog.GetView()->downloadAddress = downloader_ ? downloader_->GetUrl() : "";
        RunModal(dialog, window_, nullptr);
      } else {
        InstallReminderWindow dialog(window_, resources_);
        dialog.GetView()->setupPath = downloader_ ? downloader_->GetFilePath() : L"";
        RunModal(dialog, window_, nullptr);
      }
      ::PostQuitMessage(0);
      return;
    }
    RetryObserver observer;
    {
      ErrorWindow dialog(window_, resources_);
      dialog.GetView()->failureKind = kind;
      RunModal(dialog, window_, &observer);
    }
    if (observer.retry) {
      Start(installFolder_);
    } else {
      ::PostMessageW(window_, UM_SWITCH_PAGE, kPageBegin, 0);
      RequestRepaint();
    }
  } catch (...) {
    // No dialog could be made; the begin page is the safe place to go back to.
    ::PostMessageW(window_, UM_SWITCH_PAGE, kPageBegin, 0);
  }
}

void CProgressView::HideToTray() {
  ReportActionEvent(kActProgressToTray);
  // Each hide starts from a zeroed structure; RemoveTrayIcon later uses the same identity fields.
  icon_ = NOTIFYICONDATAW{};
  icon_.cbSize = 956;
  icon_.hWnd = window_;
  icon_.uID = kTrayIconId;
  icon_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  icon_.uCallbackMessage = UM_TRAY_CALLBACK;
  const HINSTANCE instance = reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(window_, GWLP_HINSTANCE));
  // The notification area shows small icons: 16 pixels at the layout's DPI, scaled with the
  // monitor's; the icon resource carries the larger sizes, so none is stretched up.
  const int size = TrayIconSize(WindowDpi(window_));
  icon_.hIcon = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(102), IMAGE_ICON, size, size, LR_SHARED));
  // Falls back to the icon at its default size when no icon of the scaled size loads.
  if (!icon_.hIcon) icon_.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(102));
  // szTip holds 128 characters; copying at most 127 into the zeroed structure leaves the last one
  // zero.
  wcsncpy(icon_.szTip, kTextTrayTip, 127);
  ::ShowWindow(window_, SW_HIDE);
  ::Shell_NotifyIconW(NIM_ADD, &icon_);
}

void CProgressView::RestoreFromTray() {
  ::ShowWindow(window_, SW_SHOW);
  RemoveTrayIcon();
  ReportActionEvent(kActProgressFromTray);
}

void CProgressView::RemoveTrayIcon() {
  // CleanUp can remove the icon before HideToTray ever filled icon_, so the identity fields are
  // set for the delete.
  if (icon_.cbSize == 0) {
    icon_.cbSize = 956;
    icon_.hWnd = window_;
    icon_.uID = kTrayIconId;
  }
  ::Shell_NotifyIconW(NIM_DELETE, &icon_);
}
