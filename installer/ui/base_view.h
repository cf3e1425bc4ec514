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

#include <memory>
#include <string>
#include <vector>

#include "ui/base_resource.h"
#include "ui/messages.h"
#include "ui/resource_mgr.h"

class IBaseView {
 public:
  // Nothing is owned but the elements: the window and the resource manager outlive the view.
  IBaseView(HWND window, IResourceMgr* resources);
  // Deletes the elements in index order.
  virtual ~IBaseView();
  IBaseView(const IBaseView&) = delete;
  IBaseView& operator=(const IBaseView&) = delete;

  virtual LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  // Repaints the whole window from the elements into a fresh surface and makes the window a
  // per-pixel-alpha layered window on the way. Always 0.
  virtual LRESULT OnPaint();
  // Shows, raises (topmost or not) and focuses any window, such as a dialog the view opened. 0.
  virtual LRESULT ShowOnTop(HWND window, bool topmost);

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
  // Draws every element, index 0 first, onto the device context.
  void Render(HDC dc);

 protected:
  // Building, in index order. A name the skin lacks gives an element with an empty rectangle that
  // draws nothing; the resource manager logs the miss.
  CImageResource* AddImage(int left, int top, const wchar_t* name);
  CButtonResource* AddButton(int left, int top, const wchar_t* normal, const wchar_t* hover, const wchar_t* click,
                             const wchar_t* disable);
  CCheckboxResource* AddCheckbox(int left, int top, const wchar_t* select, const wchar_t* deselect);
  CTextResource* AddText(const RECT& rect, const std::wstring& text, int fontSize, ARGB colour,
                         const wchar_t* family);
  GpImage* Image(const wchar_t* name) const { return resources_ ? resources_->GetImage(name) : nullptr; }

  // WM_PAINT, the three mouse messages and UM_ELEMENT_CLICK as below; the rest to DefWindowProcW.
  LRESULT HandleCommonMessage(UINT message, WPARAM wParam, LPARAM lParam);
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
};
