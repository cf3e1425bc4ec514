// Snq.exe: sends what the spool in its own folder holds, then exits. Started detached by Snq.dll
// when its host process lets go with records still unsent:
//   Snq.exe --send --host HOST --port PORT
// Exit code: 0 spool empty, 1 records left for a later run (or another instance is sending),
// 2 bad command line.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "common/handles.h"
#include "args.h"
#include "sender.h"
#include "spool.h"
#include "system.h"

namespace {

// Long enough for the server to come back from a short outage, short enough not to linger.
constexpr DWORD kGiveUpAfterMs = 60000;

bool ParseCommandLine(snq::Endpoint* endpoint) {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return false;
  bool send = false;
  std::string host, port;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    if (arg == L"--send") {
      send = true;
    } else if ((arg == L"--host" || arg == L"--port") && i + 1 < argc) {
      std::string value = snq::WideToUtf8(argv[++i]);
      (arg == L"--host" ? host : port) = value;
    } else {
      ::LocalFree(argv);
      return false;
    }
  }
  ::LocalFree(argv);
  if (!send || !snq::IsValidHost(host.c_str()) || port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  endpoint->host = host;
  endpoint->port = std::stoi(port);
  return snq::IsValidPort(endpoint->port);
}

int Run() {
  snq::Endpoint endpoint;
  if (!ParseCommandLine(&endpoint)) return 2;
  const std::wstring folder = snq::ModuleFolder();
  if (folder.empty()) return 1;
  UniqueHandle instance(::CreateMutexW(nullptr, FALSE, snq::FolderObjectName(L"Local\\VelmorSnqSender", folder).c_str()));
  if (!instance || ::GetLastError() == ERROR_ALREADY_EXISTS) return 1;

  snq::Spool spool(folder);
  snq::BatchSender sender(spool, snq::BatchMachineId());
  snq::SendLoopControl control;
  control.endpoint = [&](snq::Endpoint* out) {
    *out = endpoint;
    return true;
  };
  control.deadline = ::GetTickCount64() + kGiveUpAfterMs;
  return snq::RunSendLoop(sender, control) ? 0 : 1;
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  try {
    return Run();
  } catch (...) {
    return 1;  // what is unsent stays in the spool for a later run
  }
}
