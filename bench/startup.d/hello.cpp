// The start-up benchmark's baseline: a plain Win32 program that shows one window of the
// installer's size, paints a line of text and runs a message loop. Nothing else.
// With /hidden the window is never shown: the benchmark runs a copy that way to keep Wine's desktop
// (explorer.exe /desktop) alive while it measures, as a Windows session always has its shell.
#include <windows.h>

#include <cwchar>

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window, &paint);
      const wchar_t text[] = L"Hello, world";
      ::TextOutW(dc, 20, 20, text, static_cast<int>(wcslen(text)));
      ::EndPaint(window, &paint);
      return 0;
    }
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof(windowClass);
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"StartupBenchHello";
  if (!::RegisterClassExW(&windowClass)) return 1;
  HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"Hello", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 610, 410, nullptr, nullptr, instance, nullptr);
  if (!window) return 1;
  if (!std::wcsstr(::GetCommandLineW(), L"/hidden")) {
    ::ShowWindow(window, show == SW_HIDE ? SW_SHOW : show);
    ::UpdateWindow(window);
  }
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
