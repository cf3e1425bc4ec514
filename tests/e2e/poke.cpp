// Posts one message to the installer's main window, as another program or the system would:
//   poke.exe [--to CLASS] MESSAGE [WPARAM [LPARAM]]    (numbers, decimal or 0x hex)
// posts to the window of class CLASS instead (a dialog). Exit code 0 when the window was found
// and the message posted, 1 otherwise.
//   poke.exe --run "COMMAND LINE"
// runs a command line exactly as given and returns its exit code (the shell cannot pass quotes
// inside an argument through Wine unchanged).
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>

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
  const wchar_t* className = L"VelmorPkg-F62D2A3E-2535-4736-AAF1-0F2F53F5D20F";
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
