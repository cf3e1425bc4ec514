// A view: the ordered drawable elements of one page or dialog, painted with per-pixel alpha into
// the window they share, with the mouse handling every page and dialog follows.
//
// A page or dialog derives from IBaseView, adds its elements in index order in its constructor
// (the background first; the index is the element's id) and implements HandleMessage, usually as
// its own messages plus HandleCommonMessage for the rest. A click reaches it as UM_ELEMENT_CLICK,
// which HandleCommonMessage hands to OnElementClick. What differs between views in the mouse
// handling is in the protected hooks; their defaults are the dialogs' rules.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ui/base_resource.h"
#include "ui/messages.h"
#include "ui/resource_mgr.h"

class IBaseView {
 public:
  // Nothing is owned but the elements: the window and the resource manager outlive the view.
  IBaseView(HWND window, IResourceMgr* resources);
  // Deletes the elements in index order and gives their pictures back to the manager.
  virtual ~IBaseView();
  IBaseView(const IBaseView&) = delete;
  IBaseView& operator=(const IBaseView&) = delete;

  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  // Repaints the whole window from the elements into a fresh surface and makes the window a
  // per-pixel-alpha layered window on the way. Always 0.
  virtual LRESULT OnPaint();
  // Shows, raises (topmost or not) and focuses any window, such as a dialog the view opened. 0.
  virtual LRESULT ShowOnTop(HWND window, bool topmost);

  // A view that is not on screen gives its pictures back, so that the manager can free the decoded
  // pixels; everything else (element states, texts, focus) stays. It must be restored before it
  // draws or handles a message again; both are no-ops when there is nothing to do.
  void ReleasePictures();
  void RestorePictures();
  bool PicturesReleased() const { return picturesReleased_; }

  HWND Window() const { return window_; }
  IResourceMgr* Resources() const { return resources_; }
  int ElementCount() const { return static_cast<int>(elements_.size()); }
  // Null when the index is out of range or the element is of another kind.
  IBaseResource* Element(int index) const;
  CImageResource* ImageAt(int index) const;  // images, buttons and checkboxes
  CButtonResource* ButtonAt(int index) const;
  CCheckboxResource* CheckboxAt(int index) const;
  CTextResource* TextAt(int index) const;
  // The element under the cursor at the last mouse move; -1 before the first one.
  int HoverIndex() const { return hoverIndex_; }

  // Keyboard. The elements Tab visits, in reading order: rows from top to bottom (elements whose
  // rectangles share a band of height form one row), left to right within a row.
  std::vector<int> FocusOrder() const;
  // The element that Enter or Space would activate; -1 when none.
  int FocusIndex() const { return focusIndex_; }
  // Whether the focus ring is drawn: only once the keyboard has been used, as Windows does.
  bool FocusRingShown() const { return focusRingShown_; }
  // Tab (forward) or Shift+Tab: the next focusable element, wrapping; shows the ring.
  void MoveFocus(bool forward);
  // Enter or Space: the focused element is clicked exactly as the mouse clicks it (the press
  // image, then UM_ELEMENT_CLICK with the element's centre). False when nothing was clickable.
  bool ActivateFocused();
  // Escape: the view's close or cancel element, clicked the same way. False when it has none.
  bool ActivateEscape();
  // Clicks a clickable element as the mouse would; false for anything else.
  bool ActivateElement(int index);

  // The skin's picture sets: the 1x pictures and the same pictures drawn at 1.5x and 2x, named
  // "name@1.5x.png" and "name@2x.png".
  enum class SkinSet { k1x, k1_5x, k2x };
  static SkinSet SkinSetForScale(float scale);

  // Pixels per layout pixel of the view's window (its monitor's DPI / 96). Positions and sizes of
  // elements stay in layout pixels; the surface, the hit test and the drawing scale by this.
  float Scale() const;

  // The first element from index 1 up whose rectangle holds the point of a mouse message's
  // lParam, visible or not; 0 (the background) when none does.
  int HitTest(LPARAM lParam) const;
  // Every button returns to normal except the target, which takes the state the message asks for:
  // hover on WM_MOUSEMOVE, click on WM_LBUTTONDOWN, normal on UM_ELEMENT_CLICK. True when any
  // transition was attempted, whether or not the button had an image for it.
  bool GenericButtonUpdate(int target, UINT message);
  // That rule for one button, for views whose update treats some buttons differently.
  static bool ApplyButtonRule(CButtonResource& button, bool isTarget, UINT message);
  // Invalidates the client area; the WM_PAINT that follows reaches OnPaint.
  void RequestRepaint();
  // Draws every element, index 0 first, onto the device context, then the focus ring.
  void Render(HDC dc);
  // The same at a scale: the surface is `scale` times the layout, the skin set nearest to the
  // scale is drawn where the skin has one.
  void Render(HDC dc, float scale);

 protected:
  // Building, in index order. A name the skin lacks gives an element with an empty rectangle that
  // draws nothing; the resource manager logs the miss.
  CImageResource* AddImage(int left, int top, const wchar_t* name);
  CButtonResource* AddButton(int left, int top, const wchar_t* normal, const wchar_t* hover, const wchar_t* click,
                             const wchar_t* disable);
  CCheckboxResource* AddCheckbox(int left, int top, const wchar_t* select, const wchar_t* deselect);
  CTextResource* AddText(const RECT& rect, const std::wstring& text, int fontSize, ARGB colour,
                         const wchar_t* family);
  GpImage* Image(const wchar_t* name);

  // WM_PAINT, the three mouse messages, UM_ELEMENT_CLICK, the keys and the cursor as below; the
  // rest to DefWindowProcW.
  LRESULT HandleCommonMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // Whether HandleCommonMessage has something of its own for the message (views that answer
  // most messages themselves route these to it).
  static bool IsCommonMessage(UINT message);
  // Tab, Shift+Tab, Enter, Space and Escape; other keys to DefWindowProcW.
  LRESULT OnKeyDown(WPARAM wParam, LPARAM lParam);
  // The hand over what a click would act on; the class's arrow elsewhere.
  LRESULT OnSetCursor(WPARAM wParam, LPARAM lParam);
  // Each mouse step passes the message to DefWindowProcW first and returns its result.
  LRESULT OnMouseMove(WPARAM wParam, LPARAM lParam);
  LRESULT OnLButtonDown(WPARAM wParam, LPARAM lParam);
  LRESULT OnLButtonUp(WPARAM wParam, LPARAM lParam);
  // Runs OnElementClick, then, for a view that stays, returns the clicked button to normal.
  LRESULT OnElementClickMessage(WPARAM wParam, LPARAM lParam);
  // Lets the user move the window by the pressed point.
  void DragWindow();
  void PostElementClick(int index, LPARAM lParam);

  // The view's button update; GenericButtonUpdate unless the view disables buttons.
  virtual bool ButtonUpdate(int target, UINT message) { return GenericButtonUpdate(target, message); }
  // Whether moving onto this element (not a button) returns the buttons to normal: images do.
  virtual bool MoveResetsButtons(int index) const;
  // Whether a button-up over this element clicks it: enabled buttons are.
  virtual bool IsClickable(int index) const;
  // A press that is not on an enabled button: dialogs only release the capture; pages drag.
  virtual void OnPressOutsideButton(int index);
  // Whether Tab stops at this element: what a click acts on, unless the view says otherwise.
  virtual bool IsFocusable(int index) const { return IsClickable(index); }
  // The element Escape clicks (the close or cancel button); -1 for none.
  virtual int EscapeTarget() const { return -1; }
  // The view's action for a click. True when the view stays on screen, so that the clicked button
  // returns to normal; false when it closes.
  virtual bool OnElementClick(int index, LPARAM lParam) { return true; }

  template <typename T>
  T* AddElement(std::unique_ptr<T> element) {
    T* added = element.get();
    elements_.push_back(std::move(element));
    return added;
  }

  HWND window_;
  IResourceMgr* resources_;
  std::vector<std::unique_ptr<IBaseResource>> elements_;
  int hoverIndex_ = -1;
  int focusIndex_ = -1;
  bool focusRingShown_ = false;

 private:
  void DrawFocusRing(HDC dc, float scale);
  // The picture of the set for a 1x picture of this view; null when the skin lacks it.
  GpImage* PictureForSet(GpImage* image, SkinSet set);
  std::map<GpImage*, std::wstring> pictureNames_;
  std::map<std::pair<GpImage*, SkinSet>, GpImage*> setPictures_;
  std::vector<std::wstring> held_;  // one name per picture taken from the manager and not given back
  bool picturesReleased_ = false;
};

// "main_bg.png" in a set: "main_bg@2x.png".
std::wstring SkinSetName(const std::wstring& name, IBaseView::SkinSet set);

// The focus ring's look: a rounded outline in the theme blue, this far outside the element.
constexpr ARGB kFocusRingColour = 0xFF4197FF;
constexpr float kFocusRingWidth = 2.0f;
constexpr int kFocusRingGap = 2;
// The outline around a rectangle (layout pixels).
RECT FocusRingRect(const RECT& element);
