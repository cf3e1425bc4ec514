// Drives Snq.dll the way the installer does, knowing only its exports.
//   records  DLL HOST PORT DIR   commit one record of each kind (files from DIR), snqFree
//   burst    DLL HOST PORT N     commit N records, printing each index once its commit returned
//   burst-kill DLL HOST PORT N K run `burst` as a child, TerminateProcess it after K indexes,
//                                print every index it printed
//   hold     DLL HOST PORT MS    commit two records, stay MS milliseconds, snqFree
//   handoff  DLL HOST PORT       commit three records, snqFree, print how long snqFree took
//   exit     DLL HOST PORT       commit three records and exit without snqFree
//   local    DLL N               commit N records with no host set, snqFree
//   mid      DLL                 print snqMid
//   crash    DLL [HOST PORT]     enable crash reports, print the dump path given to the callback
//                                (with a host, also commit a kind-4 record attaching it), fault
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scenario.h"
#include "snq_abi.h"

namespace {

SnqApi api;

std::wstring Widen(const char* s) {
  int n = ::MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_ACP, 0, s, -1, &out[0], n);
  out.resize(static_cast<size_t>(n > 0 ? n - 1 : 0));
  return out;
}

[[noreturn]] void Fail(const char* what, int code = -1) {
  std::fprintf(stderr, "snq_probe: %s failed (%d)\n", what, code);
  std::exit(3);
}

void Check(int result, const char* what) {
  if (result != 0) Fail(what, result);
}

uint32_t StartService(const char* host, int port) {
  Check(api.SetApplyKey(kAppId, kAppKey), "snqSetApplyKey");
  Check(api.SetAppInfo(kAppName, 0, 0), "snqSetAppInfo");
  uint32_t service = 0;
  Check(api.Create(&service), "snqCreate");
  if (service == 0) Fail("snqCreate handle");
  if (host) Check(api.SetHostInfo(host, port), "snqSetHostInfo");
  return service;
}

void Commit(uint32_t service, const scenario::RecordPlan& plan, const std::vector<std::string>& files = {}) {
  uint32_t record = 0;
  Check(api.CLTCreate(service, plan.kind, &record), "snqCLTCreate");
  for (const auto& i : plan.ints) Check(api.CLTWriteInt(record, i.first, i.second), "snqCLTWriteInt");
  for (const auto& f : plan.fields)
    Check(api.CLTWriteData(record, f.first, f.second.data(), static_cast<uint32_t>(f.second.size())),
          "snqCLTWriteData");
  for (const auto& path : files)
    Check(api.CLTWriteData(record, 55, path.c_str(), static_cast<uint32_t>(path.size())), "snqCLTWriteData 55");
  Check(api.CLTCommit(record), "snqCLTCommit");
  Check(api.CLTFree(record), "snqCLTFree");
}

scenario::RecordPlan BurstPlan(int index) { return {2, {{1, index}}, {{2, scenario::BurstText(index)}}}; }

int BurstAndKill(const char* dll, const char* host, const char* port, int count, int killAfter) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" burst \"" + Widen(dll) + L"\" " + Widen(host) + L" " +
                             Widen(port) + L" " + std::to_wstring(count);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) Fail("CreatePipe");
  ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = writeEnd;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child))
    Fail("CreateProcessW");
  ::CloseHandle(writeEnd);
  std::string received;
  int lines = 0;
  bool killed = false;
  char chunk[256];
  DWORD n = 0;
  while (::ReadFile(readEnd, chunk, sizeof chunk, &n, nullptr) && n > 0) {
    received.append(chunk, n);
    for (DWORD i = 0; i < n; ++i) lines += chunk[i] == '\n';
    if (!killed && lines >= killAfter) {
      // Mid-burst: the child is somewhere inside the next commit.
      ::TerminateProcess(child.hProcess, 9);
      killed = true;
    }
  }
  ::WaitForSingleObject(child.hProcess, INFINITE);
  ::CloseHandle(readEnd);
  ::CloseHandle(child.hProcess);
  ::CloseHandle(child.hThread);
  // Only whole lines: a commit that had returned.
  received.resize(received.rfind('\n') + 1);
  std::fputs(received.c_str(), stdout);
  return killed ? 0 : 4;
}

uint32_t g_crashService = 0;

// What the installer does with a crash: report the dump in a kind-4 record that attaches it.
void __cdecl OnCrash(void* ctx, const wchar_t* path) {
  char utf8[1024];
  ::WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr);
  std::printf("%s dump %s\n", static_cast<const char*>(ctx), utf8);
  std::fflush(stdout);
  if (!g_crashService) return;
  char ansi[1024];
  ::WideCharToMultiByte(CP_ACP, 0, path, -1, ansi, sizeof ansi, nullptr, nullptr);
  Commit(g_crashService, {4, {{50, 4}}, {{55, ansi}}});
}

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // "\n", not "\r\n", for the scripts that read it
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const char* dll = argv[2];
  if (mode == "burst-kill" && argc == 7) return BurstAndKill(dll, argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]));
  if (!api.Load(Widen(dll))) Fail("loading the DLL", static_cast<int>(::GetLastError()));

  if (mode == "records" && argc == 6) {
    uint32_t service = StartService(argv[3], std::atoi(argv[4]));
    const std::string dir = argv[5];
    for (const auto& plan : scenario::KindsPlan()) {
      std::vector<std::string> files;
      if (plan.kind == 4) files = {dir + "\\" + scenario::kSmallFile, dir + "\\" + scenario::kLargeFile};
      Commit(service, plan, files);
    }
    Check(api.Free(service), "snqFree");
    std::printf("committed %zu\n", scenario::KindsPlan().size());
    return 0;
  }
  if (mode == "burst" && argc == 6) {
    uint32_t service = StartService(argv[3], std::atoi(argv[4]));
    for (int i = 0, n = std::atoi(argv[5]); i < n; ++i) {
      Commit(service, BurstPlan(i));
      std::printf("%d\n", i);
      std::fflush(stdout);
    }
    Check(api.Free(service), "snqFree");
    return 0;
  }
  if (mode == "hold" && argc == 6) {
    uint32_t service = StartService(argv[3], std::atoi(argv[4]));
    Commit(service, BurstPlan(0));
    Commit(service, BurstPlan(1));
    std::printf("committed 2\n");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::atoi(argv[5])));
    Check(api.Free(service), "snqFree");
    return 0;
  }
  if (mode == "handoff" && argc == 5) {
    uint32_t service = StartService(argv[3], std::atoi(argv[4]));
    for (int i = 0; i < 3; ++i) Commit(service, BurstPlan(i));
    ULONGLONG start = ::GetTickCount64();
    Check(api.Free(service), "snqFree");
    std::printf("free_ms %llu\n", ::GetTickCount64() - start);
    return 0;
  }
  if (mode == "exit" && argc == 5) {
    uint32_t service = StartService(argv[3], std::atoi(argv[4]));
    for (int i = 0; i < 3; ++i) Commit(service, BurstPlan(i));
    std::exit(0);  // no snqFree: the library sees only the process ending
  }
  if (mode == "local" && argc == 4) {
    uint32_t service = StartService(nullptr, 0);
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) Commit(service, BurstPlan(i));
    Check(api.Free(service), "snqFree");
    return 0;
  }
  if (mode == "mid" && argc == 3) {
    const char* mid = api.Mid();
    std::printf("%s\n", mid ? mid : "(null)");
    return 0;
  }
  if (mode == "crash" && (argc == 3 || argc == 5)) {
    if (argc == 5) g_crashService = StartService(argv[3], std::atoi(argv[4]));
    static char tag[] = "callback";
    Check(api.EnableCrashReport(OnCrash, tag), "snqEnableCrashReport");
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
  }
  return 2;
}
