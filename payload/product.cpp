// The stand-in product: a small window that shows its name and version.
#include <windows.h>

#include <string>

// Two levels, so that a macro argument such as TALVO_PAYLOAD_VERSION is expanded to its string
// literal before L is prefixed to it.
#define WIDEN_(text) L##text
#define WIDEN(text) WIDEN_(text)

namespace {

const wchar_t kTitle[] = L"TalvoPDF\u8f6c\u6362\u5668";

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(window, &paint);
      RECT area;
      ::GetClientRect(window, &area);
      // The "\n" splits the text into two lines, because DrawTextW is called without
      // DT_SINGLELINE.
      const std::wstring text = std::wstring(kTitle) + L"\n\u7248\u672c " + WIDEN(TALVO_PAYLOAD_VERSION);
      // A CJK face, so that the product's name shows on systems whose UI font lacks it.
      HFONT font = ::CreateFontW(-20, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"\u5b8b\u4f53");
      // The previous font is kept so that it can be selected back before the new font is deleted;
      // a font still selected in the DC is not deleted.
      HGDIOBJ old = ::SelectObject(dc, font);
      // The text starts 60 pixels below the top of the client area.
      area.top += 60;
      ::DrawTextW(dc, text.c_str(), -1, &area, DT_CENTER | DT_WORDBREAK);
      ::SelectObject(dc, old);
      ::DeleteObject(font);
      ::EndPaint(window, &paint);
      return 0;
    }
    // The quit message makes GetMessageW return 0, which ends the loop in wWinMain.
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"TalvoProductWindow";
  ::RegisterClassW(&windowClass);
  // The class name must match the one just registered.
  HWND window = ::CreateWindowW(L"TalvoProductWindow", kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 420,
                                220, nullptr, nullptr, instance, nullptr);
  ::ShowWindow(window, show);
  MSG message;
  // "> 0" ends the loop both on WM_QUIT (0) and on an error (-1).
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
