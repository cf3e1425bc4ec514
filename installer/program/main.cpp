// The installer's entry point: one instance per desktop, start and exit events, the main window
// and its message loop.
#include <winsock2.h>
#include <windows.h>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "common/handles.h"
#include "program/main_window.h"
#include "service/logger_server.h"
#include "service/pkg_info.h"
#include "service/service_ports.h"
#include "ui/messages.h"
#include "ui/resource_mgr.h"

namespace {

constexpr wchar_t kInstanceMutex[] = L"VelmorPkg-3D4A0B68-1428-46af-9DAE-800DDF701870";

UniqueHandle g_instanceMutex;

// How long the exit waits for a service library that is still loading.
constexpr DWORD kLoggerServerExitWaitMs = 10000;

BOOL CALLBACK FindFirstInstance(HWND window, LPARAM found) {
  wchar_t className[260] = {};
  ::GetClassNameW(window, className, 259);
  if (wcscmp(className, MainWindow::kClassName) == 0) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

void CloseInstanceMutex() { g_instanceMutex.reset(); }

// The installer usually runs from a Downloads folder, where planted DLLs wait: libraries come from
// the system folder, or by full path.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
  if (setDefault) setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
}

// The start records, written before any other as soon as the service library is loaded.
void AnnounceStart(ILoggerServer* logger) {
  if (!logger) return;
  logger->ReportActive(kActiveStarted, "", "", "");
  logger->ReportLog(kLogStart.level, kLogStart.area, kLogStart.event, "", "", {});
}

void RunInstaller() {
  // The skin's files are unpacked, and the begin page's pictures decoded, while the window is made.
  StartPreparingSkin({L"main_", L"global_btn_close_"});
  // Unpacking and loading the service library runs beside the window's construction; reports made
  // meanwhile follow the start records in order.
  StartLoggerServer(&AnnounceStart);
  WSADATA data;
  ::WSAStartup(MAKEWORD(1, 1), &data);
  if (!PkgInfoInstance()) throw "Get package information error";
  try {
    CreateFolderChain(GetCacheFolder() + L"TALVO\\");
  } catch (...) {
  }
  MainWindow window;
  if (window.Handle() && ::IsWindow(window.Handle())) {
    ::ShowWindow(window.Handle(), SW_SHOW);
    ::UpdateWindow(window.Handle());
  }
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  RestrictDllSearch();
  // The composition root: the layers below report and size through ports; here the service is
  // plugged into them.
  ConnectEventReportsToBinding();
  ConnectOriginSizeToPackageInfo();
  g_instanceMutex.reset(::CreateMutexW(nullptr, TRUE, kInstanceMutex));
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseInstanceMutex();
    HWND first = nullptr;
    ::EnumWindows(&FindFirstInstance, reinterpret_cast<LPARAM>(&first));
    if (first) ::PostMessageW(first, UM_BRING_TO_FRONT, 0, 0);
    exit(0);
  }
  try {
    RunInstaller();
  } catch (...) {
    // Whatever ended the run, the exit is still reported.
  }
  try {
    // A start-up that ends this early still reports the start first, then the exit.
    WaitForLoggerServer(kLoggerServerExitWaitMs);
    ReportLogEvent(kLogExit);
  } catch (...) {
  }
  CloseInstanceMutex();
  return 0;
}
