// Borderless top-level window of fixed size whose messages reach its object through one shared
// window procedure. What it shows is painted by a view (base_view.h).
#pragma once

#include <windows.h>

constexpr int kWindowWidth = 610;
constexpr int kWindowHeight = 410;
// The window property that holds the IBaseWindow pointer.
constexpr wchar_t kWindowObjectProperty[] = L"WndClassPtr";

// Where a window first appears for a work area: the halves of its right and bottom edges (not the
// centre of the rectangle) less half the window; (0, 0) without a work area.
POINT FirstWindowPosition(const RECT* workArea);
// The same for a window of another size (the layout at a monitor's scale).
POINT FirstWindowPosition(const RECT* workArea, SIZE window);

// The DPI the layout is drawn for: at this DPI a layout pixel is a screen pixel.
constexpr UINT kLayoutDpi = 96;
// The DPI of the window's monitor where the system tells it per window (Windows 10 1607 and
// later, with the per-monitor awareness the manifest asks for); otherwise the system's DPI from
// the screen's LOGPIXELSX; kLayoutDpi when neither answers.
UINT WindowDpi(HWND window);
// The window's size at a DPI: the layout scaled and rounded (610 x 410 at 96, 915 x 615 at 144).
SIZE WindowSizeForDpi(UINT dpi);

class IBaseWindow {
 public:
  // Registers the class on first use and creates the hidden window, owned by `owner` when given.
  // Throws "create window error".
  IBaseWindow(const wchar_t* className, HWND owner);
  // Retires a handle that is still a window (see RetireWindow).
  virtual ~IBaseWindow();
  IBaseWindow(const IBaseWindow&) = delete;
  IBaseWindow& operator=(const IBaseWindow&) = delete;

  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) = 0;

  HWND Handle() const { return hwnd_; }
  // The primary monitor's work area at construction; all zero when it could not be read.
  const RECT& WorkArea() const { return workArea_; }

  // The class's window procedure: routes to the object named by the window's property.
  static LRESULT CALLBACK SharedWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // Detaches the object and destroys the window if it is still ours, so that no message can reach
  // an object that is being destroyed. Derived destructors call it first, before their own parts
  // go; calling it again does nothing.
  void RetireWindow();

  HWND hwnd_ = nullptr;
  RECT workArea_{};
};
