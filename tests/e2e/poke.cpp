// Posts one message to the installer's main window, as another program or the system would:
//   poke.exe [--to CLASS] MESSAGE [WPARAM [LPARAM]]    (numbers, decimal or 0x hex)
// posts to the window of class CLASS instead (a dialog). Exit code 0 when the window was found
// and the message posted, 1 otherwise.
//   poke.exe --run "COMMAND LINE"
// runs a command line exactly as given and returns its exit code (the shell cannot pass quotes
// inside an argument through Wine unchanged).
//   poke.exe --show N
// calls ShowWindow(main window, N) from outside (0 hides it).
//   poke.exe --decoys SECONDS
// puts hidden windows whose class names nearly match the main window's (one character longer,
// one shorter) above it in the Z order; prints "order ok" when they lie before it in
// EnumWindows' order (else "order bad"), then "ready", then "got CLASS MESSAGE" for each message
// of WM_APP or above that reaches one of them, for SECONDS seconds.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kMainClass[] = L"VelmorPkg-F62D2A3E-2535-4736-AAF1-0F2F53F5D20F";

LRESULT CALLBACK DecoyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message >= WM_APP) {
    wchar_t name[256] = {};
    ::GetClassNameW(window, name, 255);
    std::printf("got %ls 0x%X\n", name, message);
    std::fflush(stdout);
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

struct Order {
  HWND main;
  std::vector<HWND> decoys;
  bool mainSeen = false;
  bool ok = true;
};

BOOL CALLBACK CheckOrder(HWND window, LPARAM param) {
  auto* order = reinterpret_cast<Order*>(param);
  if (window == order->main) order->mainSeen = true;
  for (HWND decoy : order->decoys) {
    if (window == decoy && order->mainSeen) order->ok = false;
  }
  return TRUE;
}

int Decoys(int seconds) {
  const HWND main = ::FindWindowW(kMainClass, nullptr);
  if (!main) return 1;
  // No variant in another case: class names are atoms, which ignore case, so the system itself
  // gives such a window the first spelling's name.
  const std::wstring names[] = {std::wstring(kMainClass) + L"0", std::wstring(kMainClass).substr(0, wcslen(kMainClass) - 1)};
  Order order{main, {}};
  for (const std::wstring& name : names) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DecoyProc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = name.c_str();
    ::RegisterClassExW(&wc);
    // Topmost, as the first window may be: a window found first in the Z order is the one raised.
    HWND decoy = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, name.c_str(), name.c_str(), WS_POPUP, 0, 0, 10,
                                   10, nullptr, nullptr, wc.hInstance, nullptr);
    if (!decoy) return 1;
    order.decoys.push_back(decoy);
  }
  ::EnumWindows(&CheckOrder, reinterpret_cast<LPARAM>(&order));
  std::printf(order.ok && order.mainSeen ? "order ok\nready\n" : "order bad\nready\n");
  std::fflush(stdout);
  const DWORD end = ::GetTickCount() + static_cast<DWORD>(seconds) * 1000;
  for (DWORD now = ::GetTickCount(); now < end; now = ::GetTickCount()) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, end - now, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&message);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  if (wcscmp(argv[1], L"--run") == 0 && argc == 3) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring line = argv[2];
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return 3;
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(info.hProcess, &code);
    return static_cast<int>(code);
  }
  if (wcscmp(argv[1], L"--decoys") == 0 && argc == 3) return Decoys(_wtoi(argv[2]));
  if (wcscmp(argv[1], L"--show") == 0 && argc == 3) {
    HWND window = ::FindWindowW(kMainClass, nullptr);
    if (!window) return 1;
    ::ShowWindow(window, _wtoi(argv[2]));
    return 0;
  }
  const wchar_t* className = kMainClass;
  if (wcscmp(argv[1], L"--to") == 0 && argc >= 4) {
    className = argv[2];
    argv += 2;
    argc -= 2;
  }
  HWND window = ::FindWindowW(className, nullptr);
  if (!window) return 1;
  const UINT message = static_cast<UINT>(wcstoul(argv[1], nullptr, 0));
  const WPARAM wParam = argc > 2 ? static_cast<WPARAM>(wcstoul(argv[2], nullptr, 0)) : 0;
  const LPARAM lParam = argc > 3 ? static_cast<LPARAM>(wcstol(argv[3], nullptr, 0)) : 0;
  return ::PostMessageW(window, message, wParam, lParam) ? 0 : 1;
}
