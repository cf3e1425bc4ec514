#include "ui/base_window.h"

namespace {

bool EnsureClassRegistered(const wchar_t* className, HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  if (::GetClassInfoExW(nullptr, className, &wc)) return true;
  wc = WNDCLASSEXW{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = &IBaseWindow::SharedWindowProc;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = className;
  // One class per name for the whole run; a second window of the same name just reuses it.
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);

GetDpiForWindowFn DpiForWindowFunction() {
  // Looked up at run time: older systems lack it, and the program must still start there.
  static const GetDpiForWindowFn function = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  return function;
}

UINT SystemDpi() {
  HDC screen = ::GetDC(nullptr);
  if (!screen) return kLayoutDpi;
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kLayoutDpi;
}

}  // namespace

UINT WindowDpi(HWND window) {
  if (GetDpiForWindowFn function = DpiForWindowFunction()) {
    if (const UINT dpi = function(window)) return dpi;
  }
  return SystemDpi();
}

SIZE WindowSizeForDpi(UINT dpi) {
  if (dpi == 0) dpi = kLayoutDpi;
  return SIZE{static_cast<LONG>(::MulDiv(kWindowWidth, static_cast<int>(dpi), kLayoutDpi)),
              static_cast<LONG>(::MulDiv(kWindowHeight, static_cast<int>(dpi), kLayoutDpi))};
}

static_assert(sizeof(WNDCLASSEXW) == 48, "32-bit build");

POINT FirstWindowPosition(const RECT* workArea) { return FirstWindowPosition(workArea, SIZE{kWindowWidth, kWindowHeight}); }

POINT FirstWindowPosition(const RECT* workArea, SIZE window) {
  if (!workArea) return POINT{0, 0};
  return POINT{workArea->right / 2 - window.cx / 2, workArea->bottom / 2 - window.cy / 2};
}

IBaseWindow::IBaseWindow(const wchar_t* className, HWND owner) {
  hwnd_ = nullptr;
  workArea_ = RECT{};
  HINSTANCE instance = owner ? reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(owner, GWLP_HINSTANCE))
                             : ::GetModuleHandleW(nullptr);
  POINT position{0, 0};
  if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea_, 0)) {
    position = FirstWindowPosition(&workArea_);
  } else {
    workArea_ = RECT{};
  }
  if (!className || !EnsureClassRegistered(className, instance)) throw "create window error";

  const DWORD exStyle = owner ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
  HWND hwnd = ::CreateWindowExW(exStyle, className, className, WS_POPUP, position.x, position.y, kWindowWidth,
                                kWindowHeight, owner, nullptr, instance, nullptr);
  if (!hwnd) throw "create window error";
  // Messages sent during creation found no property and went to DefWindowProcW; from here on
  // everything reaches WindowProc.
  if (!::SetPropW(hwnd, kWindowObjectProperty, this)) {
    ::DestroyWindow(hwnd);
    throw "create window error";
  }
  hwnd_ = hwnd;
  // The window now knows its monitor; on one that is not at the layout's DPI it takes the layout's
  // size at that DPI, centred the same way.
  const UINT dpi = WindowDpi(hwnd);
  if (dpi != kLayoutDpi) {
    const SIZE size = WindowSizeForDpi(dpi);
    const POINT scaled = ::IsRectEmpty(&workArea_) ? POINT{0, 0} : FirstWindowPosition(&workArea_, size);
    ::SetWindowPos(hwnd, nullptr, scaled.x, scaled.y, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

IBaseWindow::~IBaseWindow() { RetireWindow(); }

void IBaseWindow::RetireWindow() {
  // A handle whose property is not ours any more belongs to a newer window that reused the value.
  if (hwnd_ && ::IsWindow(hwnd_) && ::GetPropW(hwnd_, kWindowObjectProperty) == this) {
    ::RemovePropW(hwnd_, kWindowObjectProperty);
    ::DestroyWindow(hwnd_);
  }
}

LRESULT CALLBACK IBaseWindow::SharedWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* window = static_cast<IBaseWindow*>(::GetPropW(hwnd, kWindowObjectProperty));
  if (!window) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  if (message == WM_DPICHANGED) {
    // Moved to a monitor of another DPI: the layout's size there, where the system suggests, and
    // a new surface at the new scale (the views read the scale at every paint).
    const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
    const SIZE size = WindowSizeForDpi(HIWORD(wParam));
    ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, size.cx, size.cy, SWP_NOZORDER | SWP_NOACTIVATE);
    ::InvalidateRect(hwnd, nullptr, TRUE);
    return 0;
  }
  LRESULT result = 0;
  try {
    result = window->WindowProc(message, wParam, lParam);
  } catch (...) {
    // An exception must not unwind through the system's frames; the default handling at least
    // validates a paint and answers the message.
    result = ::DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // The handle is gone after this message; a later window may get the same value.
  if (message == WM_NCDESTROY) ::RemovePropW(hwnd, kWindowObjectProperty);
  return result;
}
