// The exports of Snq.dll and Lorvex.dll as a caller that has only the DLLs sees them: looked up
// by name into a table of pointers typed by the shared declarations.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/snq_exports.h"

struct SnqApi {
  PfnSnqCreate Create = nullptr;
  PfnSnqSetApplyKey SetApplyKey = nullptr;
  PfnSnqSetAppInfo SetAppInfo = nullptr;
  PfnSnqSetCertificate SetPubCertificate = nullptr;
  PfnSnqSetCertificate SetPriCcertificate = nullptr;
  PfnSnqEnableSandbox EnableSandbox = nullptr;
  PfnSnqEnableCrashReport EnableCrashReport = nullptr;
  PfnSnqFree Free = nullptr;
  PfnSnqSetHostInfo SetHostInfo = nullptr;
  PfnSnqSetNetProtocol SetNetProtocol = nullptr;
  PfnSnqSetURLVersion SetURLVersion = nullptr;
  PfnSnqCLTCreate CLTCreate = nullptr;
  PfnSnqCLTWriteInt CLTWriteInt = nullptr;
  PfnSnqCLTWriteData CLTWriteData = nullptr;
  PfnSnqCLTCommit CLTCommit = nullptr;
  PfnSnqCLTFree CLTFree = nullptr;
  PfnSnqBuildHttpData BuildHttpData = nullptr;
  PfnSnqDecryptData DecryptData = nullptr;
  PfnSnqDataFree DataFree = nullptr;
  PfnSnqMid Mid = nullptr;
  PfnSnqOpenUrl OpenUrl = nullptr;

  HMODULE module = nullptr;

  // Loads the DLL by full path and binds every export; false if any is missing.
  bool Load(const std::wstring& dllPath);
};

using ShellExecAsUserFn = PfnShellExecAsUser;

// Keys and identity the installer uses.
constexpr char kAppId[] = "83354750";
constexpr char kAppKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kAppName[] = "win_installer";

inline bool SnqApi::Load(const std::wstring& dllPath) {
  module = ::LoadLibraryExW(dllPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) return false;
  bool all = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(
        reinterpret_cast<void*>(::GetProcAddress(module, name)));
    all = all && fn != nullptr;
  };
  bind(Create, "snqCreate");
  bind(SetApplyKey, "snqSetApplyKey");
  bind(SetAppInfo, "snqSetAppInfo");
  bind(SetPubCertificate, "snqSetPubCertificate");
  bind(SetPriCcertificate, "snqSetPriCcertificate");
  bind(EnableSandbox, "snqEnableSandbox");
  bind(EnableCrashReport, "snqEnableCrashReport");
  bind(Free, "snqFree");
  bind(SetHostInfo, "snqSetHostInfo");
  bind(SetNetProtocol, "snqSetNetProtocol");
  bind(SetURLVersion, "snqSetURLVersion");
  bind(CLTCreate, "snqCLTCreate");
  bind(CLTWriteInt, "snqCLTWriteInt");
  bind(CLTWriteData, "snqCLTWriteData");
  bind(CLTCommit, "snqCLTCommit");
  bind(CLTFree, "snqCLTFree");
  bind(BuildHttpData, "snqBuildHttpData");
  bind(DecryptData, "snqDecryptData");
  bind(DataFree, "snqDataFree");
  bind(Mid, "snqMid");
  bind(OpenUrl, "snqOpenUrl");
  return all;
}
