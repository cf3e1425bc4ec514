// Posts one message to the installer's main window, as another program or the system would:
//   poke.exe MESSAGE [WPARAM [LPARAM]]    (numbers, decimal or 0x hex)
// Exit code 0 when the window was found and the message posted, 1 otherwise.
#include <windows.h>

#include <cstdlib>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HWND window = ::FindWindowW(L"VelmorPkg-F62D2A3E-2535-4736-AAF1-0F2F53F5D20F", nullptr);
  if (!window) return 1;
  const UINT message = static_cast<UINT>(wcstoul(argv[1], nullptr, 0));
  const WPARAM wParam = argc > 2 ? static_cast<WPARAM>(wcstoul(argv[2], nullptr, 0)) : 0;
  const LPARAM lParam = argc > 3 ? static_cast<LPARAM>(wcstol(argv[3], nullptr, 0)) : 0;
  return ::PostMessageW(window, message, wParam, lParam) ? 0 : 1;
}
