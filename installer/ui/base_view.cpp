#include "ui/base_view.h"

IBaseView::IBaseView(HWND window, IResourceMgr* resources) : window_(window), resources_(resources) {}

IBaseView::~IBaseView() {
  for (std::unique_ptr<IBaseResource>& element : elements_) element.reset();
  elements_.clear();
}

IBaseResource* IBaseView::Element(int index) const {
  if (index < 0 || index >= ElementCount()) return nullptr;
  return elements_[static_cast<size_t>(index)].get();
}

CImageResource* IBaseView::ImageAt(int index) const {
  IBaseResource* element = Element(index);
  if (!element || element->Kind() == kResourceText) return nullptr;
  return static_cast<CImageResource*>(element);
}

CButtonResource* IBaseView::ButtonAt(int index) const {
  IBaseResource* element = Element(index);
  return element && element->Kind() == kResourceButton ? static_cast<CButtonResource*>(element) : nullptr;
}

CCheckboxResource* IBaseView::CheckboxAt(int index) const {
  IBaseResource* element = Element(index);
  return element && element->Kind() == kResourceCheckbox ? static_cast<CCheckboxResource*>(element) : nullptr;
}

CTextResource* IBaseView::TextAt(int index) const {
  IBaseResource* element = Element(index);
  return element && element->Kind() == kResourceText ? static_cast<CTextResource*>(element) : nullptr;
}

CImageResource* IBaseView::AddImage(int left, int top, const wchar_t* name) {
  return AddElement(std::make_unique<CImageResource>(kResourceImage, ElementCount(), left, top, Image(name)));
}

CButtonResource* IBaseView::AddButton(int left, int top, const wchar_t* normal, const wchar_t* hover,
                                      const wchar_t* click, const wchar_t* disable) {
  return AddElement(std::make_unique<CButtonResource>(ElementCount(), left, top, Image(normal), Image(hover),
                                                      Image(click), Image(disable)));
}

CCheckboxResource* IBaseView::AddCheckbox(int left, int top, const wchar_t* select, const wchar_t* deselect) {
  return AddElement(
      std::make_unique<CCheckboxResource>(ElementCount(), left, top, Image(select), Image(deselect)));
}

CTextResource* IBaseView::AddText(const RECT& rect, const std::wstring& text, int fontSize, ARGB colour,
                                  const wchar_t* family) {
  return AddElement(std::make_unique<CTextResource>(rect, text, ElementCount(), fontSize, colour, family));
}

int IBaseView::HitTest(LPARAM lParam) const {
  const POINT point{static_cast<LONG>(LOWORD(lParam)), static_cast<LONG>(HIWORD(lParam))};
  for (int index = 1; index < ElementCount(); ++index) {
    if (elements_[static_cast<size_t>(index)]->Contains(point)) return index;
  }
  return 0;
}

bool IBaseView::ApplyButtonRule(CButtonResource& button, bool isTarget, UINT message) {
  int32_t wanted = kButtonNormal;
  if (isTarget) {
    if (message == WM_MOUSEMOVE) {
      wanted = kButtonHover;
    } else if (message == WM_LBUTTONDOWN) {
      wanted = kButtonClick;
    } else if (message != UM_ELEMENT_CLICK) {
      return false;
    }
  }
  if (button.State() == wanted) return false;
  button.SwitchTo(wanted);
  return true;
}

bool IBaseView::GenericButtonUpdate(int target, UINT message) {
  bool changed = false;
  for (int index = 0; index < ElementCount(); ++index) {
    if (CButtonResource* button = ButtonAt(index)) changed |= ApplyButtonRule(*button, index == target, message);
  }
  return changed;
}

void IBaseView::RequestRepaint() {
  RECT client{};
  if (!window_ || !::GetClientRect(window_, &client)) return;
  ::InvalidateRect(window_, &client, TRUE);
}

void IBaseView::Render(HDC dc) {
  for (std::unique_ptr<IBaseResource>& element : elements_) element->Draw(dc);
}

LRESULT IBaseView::OnPaint() {
  PAINTSTRUCT paint{};
  HDC paintDc = ::BeginPaint(window_, &paint);
  const LONG exStyle = ::GetWindowLongW(window_, GWL_EXSTYLE);
  if (!(exStyle & WS_EX_LAYERED)) ::SetWindowLongW(window_, GWL_EXSTYLE, exStyle ^ WS_EX_LAYERED);
  RECT windowRect{};
  ::GetWindowRect(window_, &windowRect);
  const LONG width = windowRect.right - windowRect.left;
  const LONG height = windowRect.bottom - windowRect.top;

  UniqueMemoryDc memoryDc(::CreateCompatibleDC(paintDc));
  if (memoryDc) {
    ::SetBkMode(memoryDc.get(), TRANSPARENT);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = static_cast<DWORD>((((width * 32 + 31) >> 3) & ~3) * height);
    void* bits = nullptr;
    // A new DIB section starts all zero: fully transparent wherever no element draws.
    UniqueGdiObject surface(::CreateDIBSection(memoryDc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (surface) {
      HGDIOBJ previous = ::SelectObject(memoryDc.get(), surface.get());
      Render(memoryDc.get());
      HDC screen = ::GetDC(nullptr);
      POINT destination{windowRect.left, windowRect.top};
      SIZE size{width, height};
      POINT source{0, 0};
      BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      ::UpdateLayeredWindow(window_, screen, &destination, &size, memoryDc.get(), &source, 0, &blend, ULW_ALPHA);
      ::ReleaseDC(nullptr, screen);
      ::SelectObject(memoryDc.get(), previous);
    }
  }
  ::EndPaint(window_, &paint);
  return 0;
}

LRESULT IBaseView::ShowOnTop(HWND window, bool topmost) {
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::SetWindowPos(window, topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ::SetForegroundWindow(window);
  ::SetFocus(window);
  return 0;
}

LRESULT IBaseView::HandleCommonMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: return OnPaint();
    case WM_MOUSEMOVE: return OnMouseMove(wParam, lParam);
    case WM_LBUTTONDOWN: return OnLButtonDown(wParam, lParam);
    case WM_LBUTTONUP: return OnLButtonUp(wParam, lParam);
    case UM_ELEMENT_CLICK: return OnElementClickMessage(wParam, lParam);
    default: return ::DefWindowProcW(window_, message, wParam, lParam);
  }
}

LRESULT IBaseView::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  const LRESULT result = ::DefWindowProcW(window_, WM_MOUSEMOVE, wParam, lParam);
  const int index = HitTest(lParam);
  // Moves within one element change nothing and cost no repaint.
  if (index == hoverIndex_) return result;
  bool changed = false;
  if (ButtonAt(index)) {
    changed = ButtonUpdate(index, WM_MOUSEMOVE);
  } else if (Element(index) && MoveResetsButtons(index) && hoverIndex_ != -1) {
    changed = ButtonUpdate(0, WM_MOUSEMOVE);
  }
  if (changed) RequestRepaint();
  hoverIndex_ = index;
  return result;
}

LRESULT IBaseView::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  const LRESULT result = ::DefWindowProcW(window_, WM_LBUTTONDOWN, wParam, lParam);
  const int index = HitTest(lParam);
  CButtonResource* button = ButtonAt(index);
  if (button && !button->IsDisabled()) {
    if (ButtonUpdate(index, WM_LBUTTONDOWN)) RequestRepaint();
  } else {
    OnPressOutsideButton(index);
  }
  return result;
}

LRESULT IBaseView::OnLButtonUp(WPARAM wParam, LPARAM lParam) {
  const LRESULT result = ::DefWindowProcW(window_, WM_LBUTTONUP, wParam, lParam);
  // The element under the cursor at release is clicked, wherever the press began.
  const int index = HitTest(lParam);
  if (IsClickable(index)) PostElementClick(index, lParam);
  return result;
}

LRESULT IBaseView::OnElementClickMessage(WPARAM wParam, LPARAM lParam) {
  const int index = static_cast<int>(wParam);
  if (OnElementClick(index, lParam) && ButtonUpdate(index, UM_ELEMENT_CLICK)) RequestRepaint();
  return 0;
}

void IBaseView::DragWindow() {
  ::ReleaseCapture();
  ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void IBaseView::PostElementClick(int index, LPARAM lParam) {
  ::PostMessageW(window_, UM_ELEMENT_CLICK, static_cast<WPARAM>(index), lParam);
}

bool IBaseView::MoveResetsButtons(int index) const {
  const IBaseResource* element = Element(index);
  return element && element->Kind() == kResourceImage;
}

bool IBaseView::IsClickable(int index) const {
  const CButtonResource* button = ButtonAt(index);
  return button && !button->IsDisabled();
}

void IBaseView::OnPressOutsideButton(int index) { ::ReleaseCapture(); }
