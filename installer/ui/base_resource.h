// The drawable elements of a view: images, four-state image buttons, two-state checkboxes and
// text lines. Images belong to the resource manager; an element never frees one.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>

#include "ui/gdi_owners.h"

enum ResourceKind : int32_t {
  kResourceImage = 0,
  kResourceButton = 1,
  kResourceCheckbox = 2,
  kResourceText = 4,
};

enum ButtonState : int32_t {
  kButtonNormal = 0,
  kButtonHover = 1,
  kButtonClick = 2,  // pressed
  kButtonDisabled = 3,
};

class IBaseResource {
 public:
  virtual ~IBaseResource() = default;
  IBaseResource(const IBaseResource&) = delete;
  IBaseResource& operator=(const IBaseResource&) = delete;

  // Draws onto the device context; an invisible element draws nothing and reports success.
  virtual bool Draw(HDC dc) = 0;
  // Chooses the picture drawn for an image at a scale (the skin's set for that scale); when
  // empty, or when it answers null, the element's own picture is drawn.
  using PicturePicker = std::function<GpImage*(GpImage*)>;
  // The same on a surface `scale` times the layout: the rectangle, the picture and the text
  // size scale, the layout does not. Draw is DrawScaled at 1.
  virtual bool DrawScaled(HDC dc, float scale, const PicturePicker& pick) = 0;

  int32_t Kind() const { return kind_; }
  int32_t Id() const { return id_; }
  // Client pixels; right and bottom are exclusive.
  const RECT& Rect() const { return rect_; }
  void SetRect(const RECT& rect) { rect_ = rect; }
  bool IsVisible() const { return visible_ != 0; }
  void SetVisible(bool visible) { visible_ = visible ? 1 : 0; }
  bool Contains(POINT point) const { return ::PtInRect(&rect_, point) != 0; }

 protected:
  IBaseResource(int32_t kind, int32_t id, const RECT& rect) : kind_(kind), id_(id), rect_(rect) {}

  int32_t kind_;
  int32_t id_;
  RECT rect_;
  uint8_t visible_ = 1;  // hidden elements are still hit-tested
};

class CImageResource : public IBaseResource {
 public:
  // The rectangle is the image's size at (left, top); empty when there is no image.
  CImageResource(int32_t kind, int32_t id, int left, int top, GpImage* image);

  // Draws the current image scaled into the rectangle; false without an image.
  bool Draw(HDC dc) override { return DrawScaled(dc, 1.0f, PicturePicker()); }
  bool DrawScaled(HDC dc, float scale, const PicturePicker& pick) override;
  GpImage* CurrentImage() const { return current_; }
  // Replaces every picture the element holds by map(picture), for a view whose pictures were
  // freed and decoded again; the state (which picture is current) stays.
  using PictureMap = std::function<GpImage*(GpImage*)>;
  virtual void RemapPictures(const PictureMap& map) { current_ = map(current_); }

 protected:
  GpImage* current_;
};

class CButtonResource : public CImageResource {
 public:
  // Any image may be null; a state without an image is never entered.
  CButtonResource(int32_t id, int left, int top, GpImage* normal, GpImage* hover, GpImage* click, GpImage* disable);

  int32_t State() const { return state_; }
  bool IsDisabled() const { return state_ == kButtonDisabled; }
  GpImage* StateImage(int32_t state) const;
  // Enters the state and shows its image, unless that image is null: then nothing changes.
  void SwitchTo(int32_t state);
  void RemapPictures(const PictureMap& map) override;

 private:
  GpImage* normal_;
  GpImage* hover_;
  GpImage* click_;
  GpImage* disable_;
  int32_t state_ = kButtonNormal;
};

class CCheckboxResource : public CImageResource {
 public:
  // Starts selected; the rectangle comes from the select image.
  CCheckboxResource(int32_t id, int left, int top, GpImage* select, GpImage* deselect);

  bool IsSelected() const { return selected_ != 0; }
  void SetSelected(bool selected);
  void Toggle() { SetSelected(!IsSelected()); }
  void RemapPictures(const PictureMap& map) override;

 private:
  GpImage* select_;
  GpImage* deselect_;
  int32_t selected_ = 1;
};

class CTextResource : public IBaseResource {
 public:
  // One line, vertically centred in the rectangle and cut with an ellipsis where it does not fit.
  CTextResource(const RECT& rect, const std::wstring& text, int32_t id, int fontSize, ARGB colour,
                const wchar_t* family);

  // Size in pixels (0 means 10); colour ARGB (0 means opaque black). A family GDI+ does not know
  // falls back to its sans-serif family, then to "Arial".
  void SetText(const std::wstring& text, int fontSize, ARGB colour, const wchar_t* family);
  bool Draw(HDC dc) override { return DrawScaled(dc, 1.0f, PicturePicker()); }
  bool DrawScaled(HDC dc, float scale, const PicturePicker& pick) override;

  const std::wstring& Text() const { return text_; }
  GpFont* Font() const { return font_.get(); }
  GpSolidFill* Brush() const { return brush_.get(); }
  GpStringFormat* Format() const { return format_.get(); }
  Gdiplus::RectF Layout() const;

 private:
  std::wstring text_;
  UniqueFont font_;
  UniqueSolidFill brush_;
  UniqueStringFormat format_;
};

// A layout coordinate on a surface `scale` times larger, rounded to the nearest pixel.
inline LONG ScaleCoordinate(LONG value, float scale) {
  return static_cast<LONG>(static_cast<float>(value) * scale + (value >= 0 ? 0.5f : -0.5f));
}
inline RECT ScaleRect(const RECT& rect, float scale) {
  return RECT{ScaleCoordinate(rect.left, scale), ScaleCoordinate(rect.top, scale), ScaleCoordinate(rect.right, scale),
              ScaleCoordinate(rect.bottom, scale)};
}
