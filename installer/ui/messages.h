// Window messages of our own, shared by the main window, its pages and the dialogs.
// All of them are posted, never sent, so a handler never runs inside another one's call.
#pragma once

#include <windows.h>

// wParam: page number (PageNumber below).
constexpr UINT UM_SWITCH_PAGE = WM_APP + 106;
// Posted by a view to its own window. wParam: element index; lParam: the button-up lParam.
constexpr UINT UM_ELEMENT_CLICK = WM_APP + 107;
// Notification-area icon callback. wParam: icon id 0; lParam: the mouse message.
constexpr UINT UM_TRAY_CALLBACK = WM_APP + 110;
// The dialog's confirming button was pressed.
constexpr UINT UM_DIALOG_CONFIRMED = WM_APP + 114;
// The error dialog's retry button was pressed.
constexpr UINT UM_RETRY = WM_APP + 115;
constexpr UINT UM_DOWNLOAD_FAILED = WM_APP + 118;
constexpr UINT UM_SETUP_FAILED = WM_APP + 119;
// Refresh the progress display, or finish.
constexpr UINT UM_PROGRESS_TICK = WM_APP + 123;
// Show, raise and focus the window (a second instance asks the first one).
constexpr UINT UM_BRING_TO_FRONT = WM_APP + 255;

static_assert(UM_SWITCH_PAGE == 0x806A && UM_ELEMENT_CLICK == 0x806B && UM_TRAY_CALLBACK == 0x806E &&
                  UM_DIALOG_CONFIRMED == 0x8072 && UM_RETRY == 0x8073 && UM_DOWNLOAD_FAILED == 0x8076 &&
                  UM_SETUP_FAILED == 0x8077 && UM_PROGRESS_TICK == 0x807B && UM_BRING_TO_FRONT == 0x80FF,
              "other processes and builds rely on these values");

// The main window's pages, by UM_SWITCH_PAGE's wParam.
enum PageNumber : int {
  kPageReminder = 0,  // already installed
  kPageBegin = 1,
  kPageCustom = 2,
  kPageProgress = 3,
  kPageFinished = 4,
};
