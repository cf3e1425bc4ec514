/*
 * Builds a window's view from elements that it creates and indexes in creation order. It draws
 * them off screen into a layered window and routes mouse and keyboard messages into button states
 * and element clicks. Pictures come from the resource manager by name. The view records each
 * picture's name, so it can fetch the larger skin sets and can release and decode its pictures
 * again. A click is never handled at once: it is posted as UM_ELEMENT_CLICK and reaches
 * OnElementClick later through the message queue. Index 0 is never hit-tested or focused.
 */
#include "ui/base_view.h"

#include <algorithm>

#include "ui/base_window.h"

using namespace Gdiplus::DllExports;

IBaseView::IBaseView(HWND window, IResourceMgr* resources) : window_(window), resources_(resources) {}

IBaseView::~IBaseView() {
  // Elements hold raw pointers to the manager's pictures, so they are destroyed before those
  // pictures are released.
  for (std::unique_ptr<IBaseResource>& element : elements_) element.reset();
  elements_.clear();
  // After ReleasePictures, held_ is already empty and the names were already released; releasing
  // only when not released avoids a second release.
  if (!picturesReleased_ && resources_) {
    for (const std::wstring& name : held_) resources_->ReleaseImage(name.c_str());
  }
}

void IBaseView::ReleasePictures() {
  // Calling this twice, or with no manager, does nothing.
  if (picturesReleased_ || !resources_) return;
  for (const std::wstring& name : held_) resources_->ReleaseImage(name.c_str());
  held_.clear();
  // The per-set cache holds pointers that were just released, so it is emptied as well; the sets
  // are looked up again on the next scaled draw.
  setPictures_.clear();
  // The elements keep the old pointers, never drawn through while released; pictureNames_ keeps
  // what each of them was, for RestorePictures.
  picturesReleased_ = true;
}

void IBaseView::RestorePictures() {
  if (!picturesReleased_) return;
  // The flag is cleared before remapping, because the Image calls inside the map add the new
  // pictures and names again.
  picturesReleased_ = false;
  std::map<GpImage*, std::wstring> previous;
  previous.swap(pictureNames_);
  std::map<GpImage*, GpImage*> renewed;
  // The map remembers each old pointer, so a picture shared by several fields is decoded and held
  // once. For example, a button whose current_ equals normal_ gets the same new pointer in both
  // fields.
  const CImageResource::PictureMap map = [&](GpImage* old) -> GpImage* {
    if (!old) return nullptr;
    auto done = renewed.find(old);
    if (done != renewed.end()) return done->second;
    auto name = previous.find(old);
    // A pointer with no recorded name maps to null.
    GpImage* fresh = name == previous.end() ? nullptr : Image(name->second.c_str());
    renewed.emplace(old, fresh);
    return fresh;
  };
  for (int index = 0; index < ElementCount(); ++index) {
    if (CImageResource* image = ImageAt(index)) image->RemapPictures(map);
  }
}

IBaseResource* IBaseView::Element(int index) const {
  // Indices outside 0..ElementCount()-1 give null, so every typed accessor below is safe to call
  // with HitTest's results.
  if (index < 0 || index >= ElementCount()) return nullptr;
  return elements_[static_cast<size_t>(index)].get();
}

CImageResource* IBaseView::ImageAt(int index) const {
  IBaseResource* element = Element(index);
  // Every kind other than text derives from CImageResource, so buttons and checkboxes are returned
  // here too.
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

// The picture is fetched and held by name. Each call adds the name to held_ again, so a name used
// twice is held and later released twice.
GpImage* IBaseView::Image(const wchar_t* name) {
  GpImage* image = resources_ ? resources_->GetImage(name) : nullptr;
  // Remembered for the pictures of the larger skin sets, which go by the same name.
  if (image) {
    pictureNames_.emplace(image, name);
    held_.emplace_back(name);
  }
  return image;
}

CImageResource* IBaseView::AddImage(int left, int top, const wchar_t* name) {
  // Each element's id is its index, because ElementCount() is read before the element is appended.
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
  // LOWORD and HIWORD read the position as unsigned 16-bit values.
  POINT point{static_cast<LONG>(LOWORD(lParam)), static_cast<LONG>(HIWORD(lParam))};
  // The mouse speaks device pixels; the elements are laid out in layout pixels.
  const float scale = Scale();
  if (scale != 1.0f) {
    // The coordinates are divided and truncated. At scale 1.5 the device point (150, 91) becomes
    // (100, 60).
    point.x = static_cast<LONG>(static_cast<float>(point.x) / scale);
    point.y = static_cast<LONG>(static_cast<float>(point.y) / scale);
  }
  // The lowest index that contains the point wins. A 0 result means either element 0 or no
  // element.
  for (int index = 1; index < ElementCount(); ++index) {
    if (elements_[static_cast<size_t>(index)]->Contains(point)) return index;
  }
  return 0;
}

bool IBaseView::ApplyButtonRule(CButtonResource& button, bool isTarget, UINT message) {
  // Buttons other than the target always return to normal, so at most one button shows hover or
  // click.
  int32_t wanted = kButtonNormal;
  if (isTarget) {
    if (message == WM_MOUSEMOVE) {
      wanted = kButtonHover;
    } else if (message == WM_LBUTTONDOWN) {
      wanted = kButtonClick;
    } else if (message != UM_ELEMENT_CLICK) {
      // Any other message leaves the target untouched.
      return false;
    }
  }
  // The change is reported whenever the wanted state differs, even when SwitchTo then cannot enter
  // it because its picture is null.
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

float IBaseView::Scale() const {
  // Without a window the layout DPI is used, giving scale 1; a window at 1.5 times kLayoutDpi
  // gives 1.5.
  const UINT dpi = window_ ? WindowDpi(window_) : kLayoutDpi;
  return static_cast<float>(dpi) / static_cast<float>(kLayoutDpi);
}

void IBaseView::Render(HDC dc) { Render(dc, 1.0f); }

void IBaseView::Render(HDC dc, float scale) {
  RestorePictures();  // a view drawn while off screen (a test, a stray paint) draws its pictures
  IBaseResource::PicturePicker pick;
  const SkinSet set = SkinSetForScale(scale);
  // At 1x no picker is made, so elements draw their own pictures.
  if (set != SkinSet::k1x) pick = [this, set](GpImage* image) { return PictureForSet(image, set); };
  for (std::unique_ptr<IBaseResource>& element : elements_) {
    // At scale 1 the plain Draw path is used, which never consults a picker.
    if (scale == 1.0f) {
      element->Draw(dc);
    } else {
      element->DrawScaled(dc, scale, pick);
    }
  }
  // The ring is drawn last so it lies above every element.
  if (focusRingShown_ && focusIndex_ >= 0 && IsFocusable(focusIndex_)) DrawFocusRing(dc, scale);
}

RECT FocusRingRect(const RECT& element) {
  RECT ring = element;
  ::InflateRect(&ring, kFocusRingGap + static_cast<int>(kFocusRingWidth), kFocusRingGap + static_cast<int>(kFocusRingWidth));
  return ring;
}

void IBaseView::DrawFocusRing(HDC dc, float scale) {
  const RECT ring = FocusRingRect(Element(focusIndex_)->Rect());
  GpGraphics* created = nullptr;
  if (GdipCreateFromHDC(dc, &created) != Gdiplus::Ok) return;
  UniqueGraphics graphics(created);
  GdipSetSmoothingMode(graphics.get(), Gdiplus::SmoothingModeAntiAlias);
  // The ring is built in layout pixels and scaled with the surface, like the text.
  GdipScaleWorldTransform(graphics.get(), scale, scale, Gdiplus::MatrixOrderPrepend);
  Gdiplus::GpPath* path = nullptr;
  if (GdipCreatePath(Gdiplus::FillModeAlternate, &path) != Gdiplus::Ok) return;
  // The pen is centred on the outline: inset by half its width, the ring stays inside `ring`.
  const float half = kFocusRingWidth / 2;
  const float left = static_cast<float>(ring.left) + half, top = static_cast<float>(ring.top) + half;
  const float right = static_cast<float>(ring.right) - half, bottom = static_cast<float>(ring.bottom) - half;
  // The corner diameter is capped at 6 and at the ring's smaller side, so the four arcs never
  // overlap.
  const float d = std::min(6.0f, std::min(right - left, bottom - top));  // corner diameter
  GdipAddPathArc(path, left, top, d, d, 180, 90);
  GdipAddPathArc(path, right - d, top, d, d, 270, 90);
  GdipAddPathArc(path, right - d, bottom - d, d, d, 0, 90);
  GdipAddPathArc(path, left, bottom - d, d, d, 90, 90);
  GdipClosePathFigure(path);
  Gdiplus::GpPen* pen = nullptr;
  if (GdipCreatePen1(kFocusRingColour, kFocusRingWidth, Gdiplus::UnitPixel, &pen) == Gdiplus::Ok) {
    GdipDrawPath(graphics.get(), pen, path);
    GdipDeletePen(pen);
  }
  GdipDeletePath(path);
}

// 1.25 gives k1_5x and 1.75 gives k2x; 1.0 up to just under 1.25 stays k1x.
IBaseView::SkinSet IBaseView::SkinSetForScale(float scale) {
  // The nearest set; halfway between two, the larger, since shrinking a picture loses less than
  // enlarging one.
  if (scale < 1.25f) return SkinSet::k1x;
  if (scale < 1.75f) return SkinSet::k1_5x;
  return SkinSet::k2x;
}

GpImage* IBaseView::PictureForSet(GpImage* image, SkinSet set) {
  auto found = pictureNames_.find(image);
  // Pictures not loaded through Image have no name and fall back to the element's own picture.
  if (found == pictureNames_.end()) return nullptr;
  std::pair<GpImage*, SkinSet> key{image, set};
  auto cached = setPictures_.find(key);
  if (cached != setPictures_.end()) return cached->second;
  // Looked up once per picture and set: a skin without the set falls back to the 1x picture,
  // stretched, and the manager logs the miss only once.
  const std::wstring name = SkinSetName(found->second, set);
  GpImage* picture = resources_ ? resources_->GetImage(name.c_str()) : nullptr;
  // The set picture is added to held_, so it is released with the view's other pictures.
  if (picture) held_.push_back(name);
  // A null result is cached too, so a missing set picture is asked of the manager only once.
  setPictures_[key] = picture;
  return picture;
}

std::wstring SkinSetName(const std::wstring& name, IBaseView::SkinSet set) {
  const wchar_t* suffix = set == IBaseView::SkinSet::k1_5x ? L"@1.5x" : set == IBaseView::SkinSet::k2x ? L"@2x" : L"";
  const size_t dot = name.rfind(L'.');
  if (!*suffix) return name;
  if (dot == std::wstring::npos) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

LRESULT IBaseView::OnPaint() {
  PAINTSTRUCT paint{};
  HDC paintDc = ::BeginPaint(window_, &paint);
  const LONG exStyle = ::GetWindowLongW(window_, GWL_EXSTYLE);
  // The XOR runs only when the style is missing, so it always adds WS_EX_LAYERED.
  if (!(exStyle & WS_EX_LAYERED)) ::SetWindowLongW(window_, GWL_EXSTYLE, exStyle ^ WS_EX_LAYERED);
  RECT windowRect{};
  ::GetWindowRect(window_, &windowRect);
  // The surface covers the whole window rectangle, not only the client area, and matches the size
  // that UpdateLayeredWindow is given.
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
    // A row is (width*32+31)/8 bytes rounded down to a multiple of 4; width 100 gives 400 bytes
    // per row.
    info.bmiHeader.biSizeImage = static_cast<DWORD>((((width * 32 + 31) >> 3) & ~3) * height);
    void* bits = nullptr;
    // A new DIB section starts all zero: fully transparent wherever no element draws.
    UniqueGdiObject surface(::CreateDIBSection(memoryDc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (surface) {
      HGDIOBJ previous = ::SelectObject(memoryDc.get(), surface.get());
      // Elements draw at device size, and the alpha they write reaches the screen through
      // ULW_ALPHA with constant alpha 255.
      Render(memoryDc.get(), Scale());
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

// Raising, focusing and optionally pinning the window are done in sequence; the result is always
// 0.
LRESULT IBaseView::ShowOnTop(HWND window, bool topmost) {
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::SetWindowPos(window, topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  ::SetForegroundWindow(window);
  ::SetFocus(window);
  return 0;
}

// The cases must stay in step with IsCommonMessage, which callers use to decide whether to route a
// message here.
LRESULT IBaseView::HandleCommonMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: return OnPaint();
    case WM_MOUSEMOVE: return OnMouseMove(wParam, lParam);
    case WM_LBUTTONDOWN: return OnLButtonDown(wParam, lParam);
    case WM_LBUTTONUP: return OnLButtonUp(wParam, lParam);
    case UM_ELEMENT_CLICK: return OnElementClickMessage(wParam, lParam);
    case WM_KEYDOWN: return OnKeyDown(wParam, lParam);
    case WM_SETCURSOR: return OnSetCursor(wParam, lParam);
    default: return ::DefWindowProcW(window_, message, wParam, lParam);
  }
}

bool IBaseView::IsCommonMessage(UINT message) {
  switch (message) {
    case WM_PAINT:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case UM_ELEMENT_CLICK:
    case WM_KEYDOWN:
    case WM_SETCURSOR:
      return true;
    default:
      return false;
  }
}

// Only focusable elements from index 1 up are included, first in order of their top edge.
std::vector<int> IBaseView::FocusOrder() const {
  std::vector<int> order;
  for (int index = 1; index < ElementCount(); ++index) {
    if (IsFocusable(index)) order.push_back(index);
  }
  std::stable_sort(order.begin(), order.end(), [this](int a, int b) {
    return elements_[static_cast<size_t>(a)]->Rect().top < elements_[static_cast<size_t>(b)]->Rect().top;
  });
  // Rows: an element that starts above the bottom of the row so far belongs to it (a link and
  // the checkbox beside it sit a few pixels apart); each row reads left to right.
  auto rowBegin = order.begin();
  while (rowBegin != order.end()) {
    LONG rowBottom = elements_[static_cast<size_t>(*rowBegin)]->Rect().bottom;
    auto rowEnd = rowBegin + 1;
    // A link spanning 100..114 and a checkbox spanning 104..120 form one row, because 104 < 114;
    // the row's bottom then grows to 120.
    while (rowEnd != order.end() && elements_[static_cast<size_t>(*rowEnd)]->Rect().top < rowBottom) {
      rowBottom = std::max(rowBottom, elements_[static_cast<size_t>(*rowEnd)]->Rect().bottom);
      ++rowEnd;
    }
    // The stable sort keeps elements with equal left edges in their order by top.
    std::stable_sort(rowBegin, rowEnd, [this](int a, int b) {
      return elements_[static_cast<size_t>(a)]->Rect().left < elements_[static_cast<size_t>(b)]->Rect().left;
    });
    rowBegin = rowEnd;
  }
  return order;
}

void IBaseView::MoveFocus(bool forward) {
  const std::vector<int> order = FocusOrder();
  focusRingShown_ = true;
  // With nothing focusable the ring is still marked shown, but Render skips it because the index
  // is -1.
  if (order.empty()) {
    focusIndex_ = -1;
  } else {
    auto at = std::find(order.begin(), order.end(), focusIndex_);
    if (at == order.end()) {
      // From nowhere (or from an element that stopped being focusable): the first or the last.
      focusIndex_ = forward ? order.front() : order.back();
    } else if (forward) {
      // Focus wraps around: with order {3, 5, 7}, forward from 7 goes to 3, and backward from 3
      // goes to 7.
      focusIndex_ = ++at == order.end() ? order.front() : *at;
    } else {
      focusIndex_ = at == order.begin() ? order.back() : *--at;
    }
  }
  RequestRepaint();
}

bool IBaseView::ActivateElement(int index) {
  // Only enabled buttons pass IsClickable here, so disabled buttons and other kinds return false.
  if (!IsClickable(index)) return false;
  const RECT& rect = Element(index)->Rect();
  // The press and the release of a click over the element's centre: the press image, then the
  // click message a button-up would post. Positions in the message are device pixels, as the
  // mouse's are.
  const float scale = Scale();
  // The centre is found in layout pixels and then scaled: the rectangle {10, 20, 50, 40} at scale
  // 1.5 gives (30, 30), which becomes (45, 45).
  const LPARAM centre = MAKELPARAM(ScaleCoordinate((rect.left + rect.right) / 2, scale),
                                   ScaleCoordinate((rect.top + rect.bottom) / 2, scale));
  CButtonResource* button = ButtonAt(index);
  if (button && !button->IsDisabled() && ButtonUpdate(index, WM_LBUTTONDOWN)) RequestRepaint();
  // The click is posted like a mouse release, so OnElementClickMessage later returns the button to
  // normal.
  PostElementClick(index, centre);
  return true;
}

bool IBaseView::ActivateFocused() { return focusIndex_ >= 0 && ActivateElement(focusIndex_); }

bool IBaseView::ActivateEscape() {
  // A negative escape target means Escape does nothing.
  const int target = EscapeTarget();
  return target >= 0 && ActivateElement(target);
}

LRESULT IBaseView::OnKeyDown(WPARAM wParam, LPARAM lParam) {
  // A held key repeats its WM_KEYDOWN; only Tab may act on the repeats.
  const bool repeat = (lParam & (1L << 30)) != 0;
  switch (wParam) {
    case VK_TAB:
      // Shift held means backward. Tab is handled even on repeats, so holding it keeps stepping.
      MoveFocus((::GetKeyState(VK_SHIFT) & 0x8000) == 0);
      return 0;
    case VK_RETURN:
    case VK_SPACE:
      if (!repeat) {
        // Enter or Space shows the ring once an element has focus, even when the focus came from
        // something other than Tab.
        focusRingShown_ = focusRingShown_ || focusIndex_ >= 0;
        ActivateFocused();
      }
      return 0;
    case VK_ESCAPE:
      if (!repeat) ActivateEscape();
      return 0;
    default:
      return ::DefWindowProcW(window_, WM_KEYDOWN, wParam, lParam);
  }
}

LRESULT IBaseView::OnSetCursor(WPARAM wParam, LPARAM lParam) {
  if (LOWORD(lParam) == HTCLIENT) {
    POINT cursor{};
    // Negative client coordinates are skipped, because MAKELPARAM would wrap them into large
    // positive values.
    if (::GetCursorPos(&cursor) && ::ScreenToClient(window_, &cursor) && cursor.x >= 0 && cursor.y >= 0) {
      if (IsClickable(HitTest(MAKELPARAM(cursor.x, cursor.y)))) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
    }
  }
  return ::DefWindowProcW(window_, WM_SETCURSOR, wParam, lParam);
}

LRESULT IBaseView::OnMouseMove(WPARAM wParam, LPARAM lParam) {
  // The default handling runs first and its result is returned, whatever the view changes.
  const LRESULT result = ::DefWindowProcW(window_, WM_MOUSEMOVE, wParam, lParam);
  const int index = HitTest(lParam);
  // Moves within one element change nothing and cost no repaint.
  if (index == hoverIndex_) return result;
  bool changed = false;
  // Moving onto a button makes that button hover and sets every other button back to normal.
  if (ButtonAt(index)) {
    changed = ButtonUpdate(index, WM_MOUSEMOVE);
  } else if (Element(index) && MoveResetsButtons(index) && hoverIndex_ != -1) {
    changed = ButtonUpdate(0, WM_MOUSEMOVE);
  }
  if (changed) RequestRepaint();
  // Updated on every move that changes element, including moves onto nothing (0).
  hoverIndex_ = index;
  return result;
}

LRESULT IBaseView::OnLButtonDown(WPARAM wParam, LPARAM lParam) {
  const LRESULT result = ::DefWindowProcW(window_, WM_LBUTTONDOWN, wParam, lParam);
  const int index = HitTest(lParam);
  CButtonResource* button = ButtonAt(index);
  // A disabled button is treated like a press outside any button.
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
  // The index travels in wParam and the device position in lParam.
  if (IsClickable(index)) PostElementClick(index, lParam);
  return result;
}

LRESULT IBaseView::OnElementClickMessage(WPARAM wParam, LPARAM lParam) {
  const int index = static_cast<int>(wParam);
  // The button goes back to normal only when the handler reports the click handled.
  if (OnElementClick(index, lParam) && ButtonUpdate(index, UM_ELEMENT_CLICK)) RequestRepaint();
  return 0;
}

// Releasing any mouse capture first lets the system's caption drag, started by the fake
// WM_NCLBUTTONDOWN, take over moving the window.
void IBaseView::DragWindow() {
  ::ReleaseCapture();
  ::SendMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

void IBaseView::PostElementClick(int index, LPARAM lParam) {
  ::PostMessageW(window_, UM_ELEMENT_CLICK, static_cast<WPARAM>(index), lParam);
}

// Only plain images reset the buttons on hover; checkboxes and text leave button states as they
// are.
bool IBaseView::MoveResetsButtons(int index) const {
  const IBaseResource* element = Element(index);
  return element && element->Kind() == kResourceImage;
}

bool IBaseView::IsClickable(int index) const {
  const CButtonResource* button = ButtonAt(index);
  return button && !button->IsDisabled();
}

void IBaseView::OnPressOutsideButton(int index) { ::ReleaseCapture(); }
