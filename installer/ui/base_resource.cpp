/*
 * Holds the drawable elements of a view and draws them with GDI+: images, four-state buttons,
 * two-state checkboxes and one-line text. An image element's rectangle is taken from its picture's
 * size. It draws either its current picture or one chosen by the caller's picker, placed at device
 * pixels computed from the scale. Buttons and checkboxes only repoint current_ at one of the
 * pictures they hold. Text elements own their font, brush and format, and scale through the world
 * transform instead.
 */
#include "ui/base_resource.h"

#include <cwchar>

using namespace Gdiplus::DllExports;

namespace {

// A null image gives an empty rectangle at (left, top); a 120x40 image at (10, 20) gives {10, 20,
// 130, 60}.
RECT ImageRect(int left, int top, GpImage* image) {
  UINT width = 0, height = 0;
  if (image) {
    GdipGetImageWidth(image, &width);
    GdipGetImageHeight(image, &height);
  }
  return RECT{left, top, left + static_cast<LONG>(width), top + static_cast<LONG>(height)};
}

// Uses the named family when GDI+ finds it, otherwise the generic sans-serif one. The size is in
// pixels (UnitPixel). Returns null when no family or no font could be made, so the caller can try
// another family.
GpFont* CreatePixelFont(const wchar_t* family, float size) {
  UniqueFontFamily fontFamily;
  Gdiplus::GpFontFamily* found = nullptr;
  if (family && GdipCreateFontFamilyFromName(family, nullptr, &found) == Gdiplus::Ok) {
    fontFamily.reset(found);
  } else if (GdipGetGenericFontFamilySansSerif(&found) == Gdiplus::Ok) {
    fontFamily.reset(found);
  }
  GpFont* font = nullptr;
  if (fontFamily && GdipCreateFont(fontFamily.get(), size, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel, &font) ==
                        Gdiplus::Ok) {
    return font;
  }
  return nullptr;
}

}  // namespace

CImageResource::CImageResource(int32_t kind, int32_t id, int left, int top, GpImage* image)
    : IBaseResource(kind, id, ImageRect(left, top, image)), current_(image) {}

// A hidden element reports success without drawing. An element without a picture fails. A picker
// that answers null falls back to current_.
bool CImageResource::DrawScaled(HDC dc, float scale, const PicturePicker& pick) {
  if (!IsVisible()) return true;
  if (!current_) return false;
  GpImage* picture = pick ? pick(current_) : nullptr;
  if (!picture) picture = current_;
  GpGraphics* created = nullptr;
  if (GdipCreateFromHDC(dc, &created) != Gdiplus::Ok) return false;
  UniqueGraphics graphics(created);
  // Device pixels are computed here rather than through a world transform, so that a picture of
  // the surface's own resolution lands pixel for pixel; only the fallback (another set, stretched)
  // asks for the smooth filter.
  const RECT device = scale == 1.0f ? rect_ : ScaleRect(rect_, scale);
  // Any scaled draw, or a picture other than the element's own, gets the bicubic filter; a plain
  // 1x draw of its own picture keeps the GDI+ defaults.
  if (picture != current_ || scale != 1.0f) {
    GdipSetInterpolationMode(graphics.get(), Gdiplus::InterpolationModeHighQualityBicubic);
    GdipSetPixelOffsetMode(graphics.get(), Gdiplus::PixelOffsetModeHighQuality);
  }
  // At scale 1.5 a rectangle {10, 20, 130, 60} is drawn at {15, 30, 195, 90}, that is 180x60
  // device pixels.
  return GdipDrawImageRectI(graphics.get(), picture, device.left, device.top, device.right - device.left,
                            device.bottom - device.top) == Gdiplus::Ok;
}

CButtonResource::CButtonResource(int32_t id, int left, int top, GpImage* normal, GpImage* hover, GpImage* click,
                                 GpImage* disable)
    : CImageResource(kResourceButton, id, left, top, normal),
      normal_(normal),
      hover_(hover),
      click_(click),
      disable_(disable) {}

// Any value outside the four states gives null, which SwitchTo treats as a state it cannot enter.
GpImage* CButtonResource::StateImage(int32_t state) const {
  switch (state) {
    case kButtonNormal: return normal_;
    case kButtonHover: return hover_;
    case kButtonClick: return click_;
    case kButtonDisabled: return disable_;
    default: return nullptr;
  }
}

void CButtonResource::RemapPictures(const PictureMap& map) {
  // current_ is remapped first. It equals one of the state pictures, and the view's map answers
  // the same new pointer for the same old one, so current_ still matches the state.
  CImageResource::RemapPictures(map);
  normal_ = map(normal_);
  hover_ = map(hover_);
  click_ = map(click_);
  disable_ = map(disable_);
}

void CButtonResource::SwitchTo(int32_t state) {
  GpImage* image = StateImage(state);
  if (!image) return;
  state_ = state;
  current_ = image;
}

CCheckboxResource::CCheckboxResource(int32_t id, int left, int top, GpImage* select, GpImage* deselect)
    : CImageResource(kResourceCheckbox, id, left, top, select), select_(select), deselect_(deselect) {}

void CCheckboxResource::RemapPictures(const PictureMap& map) {
  CImageResource::RemapPictures(map);
  select_ = map(select_);
  deselect_ = map(deselect_);
}

void CCheckboxResource::SetSelected(bool selected) {
  // The selection flag changes even when the matching picture is null; in that case the old
  // picture stays on screen.
  selected_ = selected ? 1 : 0;
  if (GpImage* image = selected ? select_ : deselect_) current_ = image;
}

CTextResource::CTextResource(const RECT& rect, const std::wstring& text, int32_t id, int fontSize, ARGB colour,
                             const wchar_t* family)
    : IBaseResource(kResourceText, id, rect) {
  // The format is built before SetText. If it cannot be created, format_ stays empty and drawing
  // uses GDI+ defaults.
  GpStringFormat* format = nullptr;
  if (GdipCreateStringFormat(0, LANG_NEUTRAL, &format) == Gdiplus::Ok) {
    format_.reset(format);
    GdipSetStringFormatFlags(format, Gdiplus::StringFormatFlagsNoWrap);
    GdipSetStringFormatAlign(format, Gdiplus::StringAlignmentNear);
    GdipSetStringFormatLineAlign(format, Gdiplus::StringAlignmentCenter);
    GdipSetStringFormatTrimming(format, Gdiplus::StringTrimmingEllipsisCharacter);
  }
  SetText(text, fontSize, colour, family);
}

void CTextResource::SetText(const std::wstring& text, int fontSize, ARGB colour, const wchar_t* family) {
  text_ = text;
  // The old font and brush are dropped first, so a failed creation leaves them empty rather than
  // stale.
  font_.reset();
  brush_.reset();
  // A fontSize of 0 becomes a 10-pixel font, and a colour of 0 becomes opaque black.
  const float size = static_cast<float>(fontSize == 0 ? 10 : fontSize);
  if (colour == 0) colour = 0xFF000000;
  GpFont* font = CreatePixelFont(family, size);
  // When the requested family and the sans-serif fallback both fail, Arial is tried; font_ may
  // still end up null.
  if (!font) font = CreatePixelFont(L"Arial", size);
  font_.reset(font);
  GpSolidFill* brush = nullptr;
  if (GdipCreateSolidFill(colour, &brush) == Gdiplus::Ok) brush_.reset(brush);
}

Gdiplus::RectF CTextResource::Layout() const {
  return Gdiplus::RectF(static_cast<float>(rect_.left), static_cast<float>(rect_.top),
                        static_cast<float>(rect_.right - rect_.left), static_cast<float>(rect_.bottom - rect_.top));
}

// The picker is ignored because text has no pictures. Unlike images, the layout rectangle and the
// font scale together through the world transform.
bool CTextResource::DrawScaled(HDC dc, float scale, const PicturePicker&) {
  if (!IsVisible()) return true;
  GpGraphics* created = nullptr;
  if (GdipCreateFromHDC(dc, &created) != Gdiplus::Ok) return false;
  UniqueGraphics graphics(created);
  // The glyphs are laid out in layout pixels and rasterised at the surface's size.
  if (scale != 1.0f) GdipScaleWorldTransform(graphics.get(), scale, scale, Gdiplus::MatrixOrderPrepend);
  const Gdiplus::RectF layout = Layout();
  // The length comes from wcslen, so the text is drawn only up to its first embedded null.
  return GdipDrawString(graphics.get(), text_.c_str(), static_cast<INT>(::wcslen(text_.c_str())), font_.get(), &layout,
                        format_.get(), reinterpret_cast<Gdiplus::GpBrush*>(brush_.get())) == Gdiplus::Ok;
}
