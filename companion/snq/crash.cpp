/*
 * Installs an unhandled-exception filter that writes a minidump into a folder fixed at install
 * time. It then passes the dump's path to the host's callback and runs the after-report hook. The
 * globals are set before the filter is registered and are only read by it afterwards. g_crashing
 * lets only the first fault report. The dump is written by a helper thread that loads dbghelp.dll
 * from the system directory.
 */
#include "crash.h"

#include <windows.h>
#include <dbghelp.h>

#include <cstdio>
#include <string>

#include "common/handles.h"
#include "system.h"

namespace snq {

namespace {

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                          PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

CrashCallback g_callback = nullptr;
void* g_ctx = nullptr;
void (*g_afterReport)() = nullptr;
// Starts at 0; the first fault swaps in 1, and any later fault sees 1 and skips reporting.
LONG g_crashing = 0;
// Where dumps go, fixed at installation: the filter should not have to work it out in a broken process.
wchar_t g_folder[MAX_PATH];

// Passed by pointer to the worker thread; the worker sets `written`.
struct DumpJob {
  EXCEPTION_POINTERS* exception;
  DWORD threadId;
  const wchar_t* path;
  bool written;
};

DWORD WINAPI WriteDump(void* param) {
  auto* job = static_cast<DumpJob*>(param);
  wchar_t system[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
  // Rejects a failed call, and leaves room to append "\dbghelp.dll" and its terminator.
  if (n == 0 || n >= MAX_PATH - 16) return 1;
  // The full system-directory path is used, so the DLL is not looked up anywhere else.
  UniqueModule dbghelp(::LoadLibraryW((std::wstring(system) + L"\\dbghelp.dll").c_str()));
  if (!dbghelp) return 1;
  auto write = reinterpret_cast<MiniDumpWriteDumpFn>(::GetProcAddress(dbghelp.get(), "MiniDumpWriteDump"));
  if (!write) return 1;
  UniqueFile file(::CreateFileW(job->path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return 1;
  MINIDUMP_EXCEPTION_INFORMATION info{job->threadId, job->exception, FALSE};
  job->written = write(::GetCurrentProcess(), ::GetCurrentProcessId(), file.get(),
                       static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo), &info, nullptr, nullptr) != FALSE;
  file.reset();
  // A failed write deletes the partial file, and the filter then skips the callback.
  if (!job->written) ::DeleteFileW(job->path);
  return 0;
}

LONG WINAPI CrashFilter(EXCEPTION_POINTERS* exception) {
  // A second fault while reporting the first ends the process plainly.
  if (::InterlockedExchange(&g_crashing, 1) != 0) return EXCEPTION_EXECUTE_HANDLER;
  SYSTEMTIME t;
  ::GetSystemTime(&t);
  wchar_t path[MAX_PATH + 64];
  // The name uses the UTC time from GetSystemTime and the process id, so separate processes
  // crashing in the same second get different files.
  _snwprintf(path, sizeof path / sizeof path[0], L"%lscrash-%04u%02u%02u-%02u%02u%02u-%lu.dmp", g_folder, t.wYear,
             t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, ::GetCurrentProcessId());
  // _snwprintf leaves no terminator when it truncates, so one is written explicitly.
  path[sizeof path / sizeof path[0] - 1] = L'\0';
  // Written from another thread: the faulting one may be short of stack (an overflow) and the
  // dump then shows its real state.
  DumpJob job{exception, ::GetCurrentThreadId(), path, false};
  // A fresh 256 KiB stack for the writer. If the thread cannot be created, `written` stays false
  // and only the after-report hook runs.
  HANDLE worker = ::CreateThread(nullptr, 256 * 1024, WriteDump, &job, 0, nullptr);
  if (worker) {
    ::WaitForSingleObject(worker, 60000);
    ::CloseHandle(worker);
  }
  // The callback runs only when a dump file exists.
  if (job.written && g_callback) g_callback(g_ctx, path);
  if (g_afterReport) g_afterReport();
  // Returning EXCEPTION_EXECUTE_HANDLER ends the process.
  return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashReport(CrashCallback callback, void* ctx, void (*afterReport)()) {
  std::wstring folder = ModuleFolder();
  // A folder of MAX_PATH characters or more leaves g_folder as it was.
  if (folder.size() < MAX_PATH) {
    folder.copy(g_folder, folder.size());
    g_folder[folder.size()] = L'\0';
  }
  g_ctx = ctx;
  g_callback = callback;
  g_afterReport = afterReport;
  ::SetUnhandledExceptionFilter(CrashFilter);
}

}  // namespace snq
