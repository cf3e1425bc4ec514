/*
 * Drives the begin, custom-install and finished pages and the close confirmation they share. Each
 * page adds its elements in a fixed order in its constructor, and ButtonUpdate and OnElementClick
 * work on the element indices that order gives. A click reports an action event, then either posts
 * UM_SWITCH_PAGE to the window to change page or ends the program with PostQuitMessage.
 * RunCloseConfirmation keeps at most one confirmation per page through the HWND slot the page
 * owns, and each ButtonUpdate returns whether any element changed.
 */
#include "pages/pages.h"

#include <shlobj.h>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "pages/dialogs.h"
#include "pages/page_logic.h"
#include "pages/ui_texts.h"
#include "service/logger_server.h"
#include "talvo_config.h"

namespace {

constexpr ARGB kBlack = 0xFA000000;
constexpr ARGB kBlue = 0xFA4197FF;
// Used for the free-space text when the space is not enough.
constexpr ARGB kRed = 0xFFB01B1B;

// Only the warn dialog's left button posts UM_DIALOG_CONFIRMED, so confirmed means the user chose
// to close.
class ConfirmObserver : public DialogLoopObserver {
 public:
  void OnDialogMessage(UINT message) override {
    if (message == UM_DIALOG_CONFIRMED) confirmed = true;
  }
  bool confirmed = false;
};

}  // namespace

bool RunCloseConfirmation(IBaseView& page, const wchar_t* className, CloseOrigin origin, HWND& dialogSlot) {
  const HWND mainWindow = page.Window();
  // While a dialog is already up, a second request only raises that dialog and returns false
  // instead of starting another loop.
  if (dialogSlot) {
    page.ShowOnTop(dialogSlot, true);
    ::SetWindowPos(dialogSlot, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return false;
  }
  std::unique_ptr<WarnWindow> dialog;
  // A creation failure that throws is treated as a cancelled close.
  try {
    dialog.reset(new WarnWindow(className, mainWindow, page.Resources()));
  } catch (...) {
    return false;
  }
  dialog->GetView()->origin = origin;
  dialogSlot = dialog->Handle();
  ConfirmObserver observer;
  RunModal(*dialog, mainWindow, &observer);
  // The main window hides and a quit is posted, which the program's main loop reads once this
  // modal loop has returned.
  if (observer.confirmed) {
    ::ShowWindow(mainWindow, SW_HIDE);
    ::PostQuitMessage(0);
  }
  // The slot is cleared before the window is destroyed, so the next request finds it empty and
  // opens a new dialog.
  dialogSlot = nullptr;
  dialog.reset();
  return observer.confirmed;
}

LRESULT CPageView::HandlePageMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // A left click drops the topmost state that BringPageToFront set, so the page stops staying
    // above other programs; the click is still handled as usual.
    case WM_LBUTTONDOWN:
      ::SetWindowPos(window_, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
      return HandleCommonMessage(message, wParam, lParam);
    case UM_BRING_TO_FRONT:
      return BringPageToFront(window_);
    default:
      if (IsCommonMessage(message)) return HandleCommonMessage(message, wParam, lParam);
      return ::DefWindowProcW(window_, message, wParam, lParam);
  }
}

// ---------------------------------------------------------------------------------------------
// Begin page

CBeginView::CBeginView(HWND mainWindow, IResourceMgr* resources) : CPageView(mainWindow, resources) {
  // The order of these calls gives the element indices used below. The licence warning starts
  // hidden and appears only while the licence box is cleared.
  AddImage(0, 0, L"main_bg.png");
  AddButton(577, 21, L"global_btn_close_normal.png", L"global_btn_close_hover.png", L"global_btn_close_click.png",
            nullptr);
  AddButton(223, 250, L"main_btn_install_normal.png", L"main_btn_install_hover.png", L"main_btn_install_click.png",
            L"main_btn_install_disable.png");
  AddButton(497, 365, L"main_word_custom_normal.png", L"main_word_custom_hover.png", L"main_word_custom_click.png",
            L"main_word_custom_disable.png");
  AddCheckbox(25, 359, L"main_checkbox_select.png", L"main_checkbox_deselect.png");
  AddButton(155, 361, L"main_word_user_normal.png", L"main_word_user_hover.png", L"main_word_user_click.png",
            nullptr);
  AddImage(51, 361, L"main_word_read.png");
  AddImage(242, 363, L"main_word_error.png")->SetVisible(false);
}

LRESULT CBeginView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Returning 0 keeps the default procedure from destroying the page; the program ends only if
      // the user confirms.
      RunCloseConfirmation(*this, L"BeginChildCloseWnd", CloseOrigin::kBeginPage, closeDialog_);
      return 0;
    default:
      return HandlePageMessage(message, wParam, lParam);
  }
}

// The loop walks from the close button to the agreement link. The checkbox step runs only for a
// click on it: it flips the selection, stores it in licenceAccepted_, shows the warning when
// cleared, and moves install and the custom link to normal or disabled. Example: after unchecking,
// licenceAccepted_ is 0 and the loop skips those two, so hover and press cannot restore their
// normal look.
bool CBeginView::ButtonUpdate(int target, UINT message) {
  bool changed = false;
  for (int index = kCloseButton; index <= kAgreementLink; ++index) {
    if (index == kLicenceCheckbox) {
      if (target != kLicenceCheckbox || message != UM_ELEMENT_CLICK) continue;
      CCheckboxResource* licence = CheckboxAt(kLicenceCheckbox);
      if (!licence) continue;
      const bool accept = !licence->IsSelected();
      licenceAccepted_ = accept ? 1 : 0;
      licence->SetSelected(accept);
      if (IBaseResource* warning = Element(kLicenceWarning)) warning->SetVisible(!accept);
      for (int gated : {kInstallButton, kCustomLink}) {
        CButtonResource* button = ButtonAt(gated);
        if (!button) continue;
        if (accept && button->State() != kButtonNormal) button->SwitchTo(kButtonNormal);
        if (!accept && !button->IsDisabled()) button->SwitchTo(kButtonDisabled);
      }
      changed = true;
      continue;
    }
    CButtonResource* button = ButtonAt(index);
    if (!button) continue;
    // While the licence is not accepted, install and the custom link keep their disabled look.
    if ((index == kInstallButton || index == kCustomLink) && !licenceAccepted_) continue;
    changed = ApplyButtonRule(*button, index == target, message) || changed;
  }
  return changed;
}

bool CBeginView::MoveResetsButtons(int index) const {
  return CheckboxAt(index) != nullptr || IBaseView::MoveResetsButtons(index);
}

bool CBeginView::IsClickable(int index) const {
  return CheckboxAt(index) != nullptr || TextAt(index) != nullptr || IBaseView::IsClickable(index);
}

void CBeginView::OnPressOutsideButton(int index) {
  // Pressing the checkbox must not start a window drag; a press anywhere else outside a button
  // drags the window.
  if (index != kLicenceCheckbox) DragWindow();
}

// Install and custom only post the page switch, so the switch runs after this click is handled.
// The checkbox click only reports, because ButtonUpdate flips the box on UM_ELEMENT_CLICK.
bool CBeginView::OnElementClick(int index, LPARAM) {
  switch (index) {
    case kCloseButton:
      ReportActionEvent(kActBeginClose);
      RunCloseConfirmation(*this, L"BeginChildCloseWnd", CloseOrigin::kBeginPage, closeDialog_);
      break;
    case kInstallButton:
      ReportActionEvent(kActBeginInstall);
      ::PostMessageW(window_, UM_SWITCH_PAGE, kPageProgress, 0);
      break;
    case kCustomLink:
      ReportActionEvent(kActBeginCustomInstall);
      ::PostMessageW(window_, UM_SWITCH_PAGE, kPageCustom, 0);
      break;
    case kLicenceCheckbox:
      ReportActionEvent(kActBeginLicenceToggled);
      break;
    case kAgreementLink:
      ReportActionEvent(kActBeginUserAgreement);
      OpenUserAgreement();
      break;
  }
  return true;
}

void CBeginView::OpenUserAgreement() {
  ILoggerServer* logger = GetLoggerServer();
  // With no logger service the machine id is empty and the query ends in "_mid=". The URL is
  // widened from ANSI and opened in the default handler.
  const std::string mid = logger ? logger->GetMachineId() : std::string();
  const std::wstring url = AnsiToWide(std::string(TALVO_LICENSE_URL) + "?_mid=" + mid);
  ::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// ---------------------------------------------------------------------------------------------
// Custom-install page

CCustomeView::CCustomeView(HWND mainWindow, IResourceMgr* resources) : CPageView(mainWindow, resources) {
  // The order of these calls gives the element indices. The three text fields start empty and are
  // filled by SetInstallPath. The available-size label is added as a button so ButtonUpdate can
  // switch its state together with install.
  AddImage(0, 0, L"custom_bg.png");
  AddImage(55, 65, L"custom_word_title.png");
  AddButton(21, 21, L"custom_btn_back_normal.png", L"custom_btn_back_hover.png", L"custom_btn_back_click.png",
            nullptr);
  AddButton(465, 143, L"custom_btn_browse_normal.png", L"custom_btn_browse_hover.png", L"custom_btn_browse_click.png",
            nullptr);
  AddButton(223, 271, L"custom_btn_install_normal.png", L"custom_btn_install_hover.png",
            L"custom_btn_install_click.png", L"custom_btn_install_disable.png");
  AddImage(55, 143, L"custom_input_path.png");
  AddButton(577, 21, L"global_btn_close_normal.png", L"global_btn_close_hover.png", L"global_btn_close_click.png",
            nullptr);
  AddText(RECT{63, 152, 455, 169}, L"", 12, kBlack, kSongTi);
  AddImage(55, 115, L"custom_word_path.png");
  AddImage(55, 184, L"custom_word_required.png");
  AddButton(168, 184, L"custom_word_available.png", L"custom_word_available.png", L"custom_word_available.png",
            L"custom_word_available.png");
  AddText(RECT{113, 184, 166, 196}, L"", 12, kBlue, kSongTi);
  AddText(RECT{226, 184, 278, 196}, L"", 12, kBlue, kSongTi);
  AddImage(276, 183, L"custom_word_error.png")->SetVisible(false);
  AddImage(139, 218, L"custom_word_experience.png");
  AddCheckbox(121, 218, L"custom_checkbox_select.png", L"custom_checkbox_deselect.png");
  AddImage(55, 218, L"custom_word_other.png");
}

LRESULT CCustomeView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      // Works the same as on the begin page, but the dialog reports the other-page origin.
      RunCloseConfirmation(*this, L"CustomeChildCloseWnd", CloseOrigin::kOtherPage, closeDialog_);
      return 0;
    default:
      return HandlePageMessage(message, wParam, lParam);
  }
}

void CCustomeView::SetInstallPath(const std::wstring& path) {
  // Taking the path already shown changes nothing except re-arming appendProductFolder_.
  if (path == installPath_) {
    appendProductFolder_ = 1;  // a folder the user takes later gets the product folder again
    return;
  }
  // The free space is read for the folder as chosen, before the sub-path is added. The size must
  // be strictly below it: 300 MB needed against 300 MB free leaves enoughSpace_ at 0, and the
  // free-space text turns red.
  const int64_t required = CurrentOriginSize();
  const int64_t free = GetFreeSpace(path);
  enoughSpace_ = required < free ? 1 : 0;
  installPath_ = CustomInstallPath(path, appendProductFolder_ != 0);
  appendProductFolder_ = 1;
  if (CTextResource* text = TextAt(kRequiredText)) text->SetText(FormatSizeText(required), 12, kBlue, kSongTi);
  if (CTextResource* text = TextAt(kAvailableText)) {
    text->SetText(FormatSizeText(free), 12, enoughSpace_ ? kBlue : kRed, kSongTi);
  }
  if (CTextResource* text = TextAt(kPathText)) text->SetText(installPath_, 12, kBlack, kSongTi);
  RequestRepaint();
}

// Back, browse and close always follow the hover/press rule, but install follows it only while
// space suffices. Afterward, install and the available label are forced to normal or disabled to
// match enoughSpace_. The warning is shown exactly when space is short.
bool CCustomeView::ButtonUpdate(int target, UINT message) {
  bool changed = false;
  for (int index : {kBackButton, kBrowseButton, kCloseButton}) {
    if (CButtonResource* button = ButtonAt(index)) changed = ApplyButtonRule(*button, index == target, message) || changed;
  }
  if (enoughSpace_) {
    if (CButtonResource* install = ButtonAt(kInstallButton)) {
      changed = ApplyButtonRule(*install, target == kInstallButton, message) || changed;
    }
  }
  if (target == kExperienceCheckbox && message == UM_ELEMENT_CLICK) {
    if (CCheckboxResource* box = CheckboxAt(kExperienceCheckbox)) box->Toggle();
    changed = true;
  }
  for (int index : {kAvailableLabel, kInstallButton}) {
    CButtonResource* button = ButtonAt(index);
    if (!button) continue;
    if (enoughSpace_ && button->IsDisabled()) {
      button->SwitchTo(kButtonNormal);
      changed = true;
    } else if (!enoughSpace_ && !button->IsDisabled()) {
      button->SwitchTo(kButtonDisabled);
      changed = true;
    }
  }
  if (IBaseResource* warning = Element(kSpaceWarning)) {
    if (warning->IsVisible() == (enoughSpace_ != 0)) {
      warning->SetVisible(!enoughSpace_);
      changed = true;
    }
  }
  return changed;
}

bool CCustomeView::MoveResetsButtons(int index) const {
  // Unlike the begin page, checkboxes and texts are taken out here on top of the base rule.
  return CheckboxAt(index) == nullptr && TextAt(index) == nullptr && IBaseView::MoveResetsButtons(index);
}

bool CCustomeView::IsClickable(int index) const {
  return index == kPathField || CheckboxAt(index) != nullptr || IBaseView::IsClickable(index);
}

void CCustomeView::OnPressOutsideButton(int index) {
  // Presses on the checkbox and the path field do not start a drag.
  if (index != kExperienceCheckbox && index != kPathField) DragWindow();
}

bool CCustomeView::OnElementClick(int index, LPARAM) {
  switch (index) {
    case kBackButton:
      ReportActionEvent(kActCustomBack);
      ::PostMessageW(window_, UM_SWITCH_PAGE, kPageBegin, 0);
      break;
    case kBrowseButton:
      ReportActionEvent(kActCustomBrowse);
      BrowseForFolder();
      break;
    case kInstallButton:
      ReportActionEvent(kActCustomInstall);
      ::PostMessageW(window_, UM_SWITCH_PAGE, kPageProgress, 0);
      break;
    // A click on the path field opens the same folder picker as the browse button.
    case kPathField:
      ReportActionEvent(kActCustomPathField);
      BrowseForFolder();
      break;
    case kCloseButton:
      ReportActionEvent(kActCustomClose);
      RunCloseConfirmation(*this, L"CustomeChildCloseWnd", CloseOrigin::kOtherPage, closeDialog_);
      break;
    case kExperienceCheckbox:
      ToggleExperience();
      break;
  }
  return true;
}

// Flips experience_ and starts or stops the logger service to match. On clear the event is
// reported before Uninit, and on set after Init. A failing Init is ignored, so the flag still
// turns on.
void CCustomeView::ToggleExperience() {
  ILoggerServer* logger = GetLoggerServer();
  if (experience_) {
    experience_ = 0;
    ReportActionEvent(kActCustomExperienceCleared);
    if (logger) logger->Uninit();
    return;
  }
  experience_ = 1;
  try {
    if (logger) logger->Init();
  } catch (...) {
    // The service library cannot start; the option still goes to the setup program.
  }
  ReportActionEvent(kActCustomExperienceSet);
}

// BIF_NEWDIALOGSTYLE requires OLE on the calling thread. Cancelling returns null and leaves the
// path unchanged. A choice with no file-system path shows an error box instead, and the item list
// is freed in both outcomes.
void CCustomeView::BrowseForFolder() {
  ::OleInitialize(nullptr);
  BROWSEINFOW info{};
  info.hwndOwner = window_;
  info.lpszTitle = kTextChooseFolder;
  info.ulFlags = BIF_NEWDIALOGSTYLE;
  PIDLIST_ABSOLUTE chosen = ::SHBrowseForFolderW(&info);
  if (!chosen) return;
  wchar_t path[1024] = {};
  if (::SHGetPathFromIDListW(chosen, path)) {
    SetInstallPath(path);
  } else {
    ::MessageBoxW(window_, kTextChooseValidFolder, kTextFolderChoiceError, MB_OK);
  }
  ::CoTaskMemFree(chosen);
}

// ---------------------------------------------------------------------------------------------
// Finished page

CFinishedView::CFinishedView(HWND mainWindow, IResourceMgr* resources) : CPageView(mainWindow, resources) {
  AddImage(0, 0, L"success_bg.png");
  AddButton(577, 21, L"global_btn_close_normal.png", L"global_btn_close_hover.png", L"global_btn_close_click.png",
            nullptr);
  AddButton(223, 255, L"success_btn_experience_normal.png", L"success_btn_experience_hover.png",
            L"success_btn_experience_click.png", nullptr);
}

LRESULT CFinishedView::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      ::PostQuitMessage(0);
      return ::DefWindowProcW(window_, message, wParam, lParam);
    default:
      return HandlePageMessage(message, wParam, lParam);
  }
}

bool CFinishedView::ButtonUpdate(int target, UINT message) {
  bool changed = false;
  for (int index : {kCloseButton, kStartButton}) {
    if (CButtonResource* button = ButtonAt(index)) changed = ApplyButtonRule(*button, index == target, message) || changed;
  }
  return changed;
}

// Only button elements take clicks on this page.
bool CFinishedView::IsClickable(int index) const { return ButtonAt(index) != nullptr; }

void CFinishedView::OnPressOutsideButton(int) { DragWindow(); }

// Whichever element was clicked, the page hides and the program ends. The start button first
// launches the installed program as the desktop user through the logger service, when present.
bool CFinishedView::OnElementClick(int index, LPARAM) {
  if (index == kCloseButton) ReportActionEvent(kActFinishedClose);
  if (index == kStartButton) {
    ReportActionEvent(kActFinishedStartProduct);
    if (ILoggerServer* logger = GetLoggerServer()) {
      logger->ShellExecAsUser("open", AnsiPathForLaunch(installedPath_).c_str(), 0, 0, 0);
    }
  }
  ::ShowWindow(window_, SW_HIDE);
  ::PostQuitMessage(0);
  return false;
}
