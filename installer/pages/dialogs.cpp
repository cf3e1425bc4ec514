/*
 * Builds the skinned dialogs that lie over the main window and the already-installed page, and
 * runs each dialog modally in its own message loop. RunModal places the dialog over the main
 * window, shows it and enters RunDialogLoop, which returns when WM_QUIT is taken from the queue.
 * The confirmation and error dialogs end through ReportAndClose and CloseAndEndLoop, which post
 * their messages to the dialog window in a fixed order. The reminder dialogs and the installed
 * page instead post a quit to whichever loop is running.
 */
#include "pages/dialogs.h"

#include <shellapi.h>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "pages/page_logic.h"
#include "service/logger_server.h"

namespace {

// Each button takes three images in the order normal, hover, click, matching the three image
// arguments AddButton is given in DialogView's constructor.
const wchar_t* const kInquireYes[3] = {L"inquire_btn_yes_normal.png", L"inquire_btn_yes_hover.png",
                                       L"inquire_btn_yes_click.png"};
const wchar_t* const kInquireCancel[3] = {L"inquire_btn_cancel_normal.png", L"inquire_btn_cancel_hover.png",
                                          L"inquire_btn_cancel_click.png"};
const wchar_t* const kErrorNow[3] = {L"error_btn_immediately_normal.png", L"error_btn_immediately_hover.png",
                                     L"error_btn_immediately_click.png"};
const wchar_t* const kErrorLater[3] = {L"error_btn_later_normal.png", L"error_btn_later_hover.png",
                                       L"error_btn_later_click.png"};
const wchar_t* const kErrorYes[3] = {L"error_btn_yes_normal.png", L"error_btn_yes_hover.png",
                                     L"error_btn_yes_click.png"};
const wchar_t* const kErrorCancel[3] = {L"error_btn_cancel_normal.png", L"error_btn_cancel_hover.png",
                                        L"error_btn_cancel_click.png"};

}  // namespace

// GetMessageW returns 0 for WM_QUIT and -1 on failure, and the `> 0` test ends the loop in both
// cases.
void RunDialogLoop(HWND dialog, DialogLoopObserver* observer) {
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == dialog) {
      // The observer sees the message id before dispatch, so a confirm or retry message posted to
      // the dialog is noticed before the close and quit posted after it.
      if (observer) observer->OnDialogMessage(message.message);
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    } else if (message.message == WM_PAINT) {
      // Other windows keep painting (an undispatched paint would come back at once); everything
      // else for them, their input first of all, is dropped while the dialog is up.
      ::DispatchMessageW(&message);
    }
  }
}

// Example: a main window at left -30 in a work area starting at 0 is shifted 30 to the right, and
// the dialog then takes its corrected top-left corner, keeping its own size.
void PlaceDialogOver(HWND mainWindow, HWND dialog, const RECT& workArea) {
  RECT rect{};
  ::GetWindowRect(mainWindow, &rect);
  bool moved = false;
  const ScreenRect window = KeepInsideWorkArea({rect.left, rect.top, rect.right, rect.bottom},
                                               {workArea.left, workArea.top, workArea.right, workArea.bottom}, moved);
  if (moved) ::SetWindowPos(mainWindow, nullptr, window.left, window.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (::IsWindow(dialog)) ::SetWindowPos(dialog, nullptr, window.left, window.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

void RunModal(const IBaseWindow& dialog, HWND mainWindow, DialogLoopObserver* observer) {
  PlaceDialogOver(mainWindow, dialog.Handle(), dialog.WorkArea());
  if (::IsWindow(dialog.Handle())) ::ShowWindow(dialog.Handle(), SW_SHOW);
  if (::IsWindow(dialog.Handle())) ::UpdateWindow(dialog.Handle());
  RunDialogLoop(dialog.Handle(), observer);
}

// Element indices follow the order of the Add calls, which is the order ElementIndex lists. The
// buttons sit at fixed x 195 and 335 on y 275, and textTop shifts only the message image (149 for
// the install reminder, 155 for the others).
DialogView::DialogView(HWND window, IResourceMgr* resources, const wchar_t* background, const wchar_t* text,
                       int textTop, const wchar_t* const leftButton[3], const wchar_t* const rightButton[3])
    : IBaseView(window, resources) {
  AddImage(0, 0, background);
  AddImage(185, textTop, text);
  AddButton(195, 275, leftButton[0], leftButton[1], leftButton[2], nullptr);
  AddButton(335, 275, rightButton[0], rightButton[1], rightButton[2], nullptr);
  // Enter confirms (yes, retry): the focus starts on the left button, its ring hidden until a key
  // is used.
  focusIndex_ = kLeftButton;
}

LRESULT DialogView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // A close from outside (Alt+F4, another program) would destroy the window while its loop
      // waits for a button forever, with the main window's input shut out: the installer would
      // hang. Only the buttons end a dialog.
      if (!closing_) return 0;
      // Once CloseAndEndLoop has set closing_, the default procedure destroys the window.
      return ::DefWindowProcW(window_, message, wParam, lParam);
    default:
      if (IsCommonMessage(message)) return HandleCommonMessage(message, wParam, lParam);
      return ::DefWindowProcW(window_, message, wParam, lParam);
  }
}

// Hiding first makes the dialog vanish before its queued messages run. WM_CLOSE is posted before
// WM_QUIT, so the close is dispatched by the loop before the loop reads the quit and returns.
void DialogView::CloseAndEndLoop() {
  closing_ = true;
  ::ShowWindow(window_, SW_HIDE);
  ::PostMessageW(window_, WM_CLOSE, 0, 0);
  ::PostMessageW(window_, WM_QUIT, 0, 0);
}

// Clicks on the background or the message are ignored. The left button reports actions.left and
// posts leftMessage ahead of the close and quit. The right button only reports and closes, so the
// observer sees nothing and the opener reads that as a cancel.
void DialogView::ReportAndClose(int index, const DialogActions& actions, UINT leftMessage) {
  if (index != kLeftButton && index != kRightButton) return;
  ReportActionEvent(index == kLeftButton ? actions.left : actions.right);
  if (index == kLeftButton) ::PostMessageW(window_, leftMessage, 0, 0);
  CloseAndEndLoop();
}

WarnView::WarnView(HWND window, IResourceMgr* resources)
    : DialogView(window, resources, L"inquire_bg.png", L"inquire_word_close.png", 155, kInquireYes, kInquireCancel) {}

bool WarnView::OnElementClick(int index, LPARAM) {
  // The opener's origin picks which action code is reported. The left button's UM_DIALOG_CONFIRMED
  // is what ConfirmObserver in the pages waits for.
  ReportAndClose(index, origin == CloseOrigin::kBeginPage ? kActCloseConfirmFromBegin : kActCloseConfirmFromOther, UM_DIALOG_CONFIRMED);
  return false;
}

ErrorView::ErrorView(HWND window, IResourceMgr* resources)
    : DialogView(window, resources, L"error_bg.png", L"error_word_check.png", 155, kErrorNow, kErrorLater) {}

bool ErrorView::OnElementClick(int index, LPARAM) {
  ReportAndClose(index, failureKind == FailureKind::kDownload ? kActDownloadErrorDialog : kActSetupErrorDialog, UM_RETRY);
  return false;
}

DownloadReminderView::DownloadReminderView(HWND window, IResourceMgr* resources)
    : DialogView(window, resources, L"error_bg.png", L"error_word_download.png", 155, kErrorYes, kErrorCancel) {}

// Either button ends the running loop with PostQuitMessage. The left one first opens
// downloadAddress through the logger service, when one is present.
bool DownloadReminderView::OnElementClick(int index, LPARAM) {
  if (index != kLeftButton && index != kRightButton) return false;
  ReportActionEvent(index == kLeftButton ? kActDownloadReminder.left : kActDownloadReminder.right);
  if (index == kLeftButton) {
    if (ILoggerServer* logger = GetLoggerServer()) logger->OpenUrl(downloadAddress.c_str());
  }
  ::PostQuitMessage(0);
  return false;
}

InstallReminderView::InstallReminderView(HWND window, IResourceMgr* resources)
    : DialogView(window, resources, L"error_bg.png", L"error_word_install.png", 149, kErrorYes, kErrorCancel) {}

bool InstallReminderView::OnElementClick(int index, LPARAM) {
  if (index != kLeftButton && index != kRightButton) return false;
  ReportActionEvent(index == kLeftButton ? kActInstallReminder.left : kActInstallReminder.right);
  // The left button starts setupPath with the shell's open verb, and both buttons then end the
  // running loop.
  if (index == kLeftButton) ::ShellExecuteW(nullptr, L"open", setupPath.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  ::PostQuitMessage(0);
  return false;
}

// The window is made topmost so it rises above other programs' windows; the pages drop that state
// again on a left click.
LRESULT BringPageToFront(HWND window) {
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ::SetForegroundWindow(window);
  ::SetFocus(window);
  return 0;
}

CReminderView::CReminderView(HWND mainWindow, IResourceMgr* resources) : IBaseView(mainWindow, resources) {
  AddImage(69, 84, L"reminder_bg.png");
  AddImage(185, 155, L"inquire_word_repeat.png");
  AddButton(195, 275, L"open_btn_install_normal.png", L"open_btn_install_hover.png", L"open_btn_install_click.png",
            nullptr);
  AddButton(335, 275, L"install_btn_install_normal.png", L"install_btn_install_hover.png",
            L"install_btn_install_click.png", nullptr);
  AddButton(510, 99, L"global_btn_close_normal.png", L"global_btn_close_hover.png", L"global_btn_close_click.png",
            nullptr);
}

LRESULT CReminderView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case UM_BRING_TO_FRONT:
      return BringPageToFront(window_);
    case WM_CLOSE:
      // Like the close button: never leave an invisible process holding the single instance.
      EndProgram();
      return 0;
    default:
      if (IsCommonMessage(message)) return HandleCommonMessage(message, wParam, lParam);
      return ::DefWindowProcW(window_, message, wParam, lParam);
  }
}

void CReminderView::OnPressOutsideButton(int) { DragWindow(); }

void CReminderView::EndProgram() {
  ::ShowWindow(window_, SW_HIDE);
  ::PostQuitMessage(0);
}

// Open launches the installed path as the desktop user through the logger service, when there is
// one, and then ends the program. Install-again posts a page switch and repaints, leaving the
// window up.
bool CReminderView::OnElementClick(int index, LPARAM) {
  switch (index) {
    case kOpenButton:
      ReportActionEvent(kActInstalledOpenProduct);
      if (ILoggerServer* logger = GetLoggerServer()) {
        logger->ShellExecAsUser("open", AnsiPathForLaunch(installedPath_).c_str(), 0, 0, 0);
      }
      EndProgram();
      return false;
    case kInstallAgainButton:
      ReportActionEvent(kActInstalledInstallAgain);
      ::PostMessageW(window_, UM_SWITCH_PAGE, kPageBegin, 0);
      RequestRepaint();
      return true;
    case kCloseButton:
      ReportActionEvent(kActInstalledClose);
      EndProgram();
      return false;
    default:
      return true;
  }
}
