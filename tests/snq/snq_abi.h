// The exports of Snq.dll and Lorvex.dll as a caller that has only the DLLs sees them: looked up
// by name into a table of typed pointers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <type_traits>

struct SnqApi {
  int(__cdecl* Create)(uint32_t* handle);
  int(__cdecl* SetApplyKey)(const char* appId, const char* appKey);
  int(__cdecl* SetAppInfo)(const char* appName, int, int);
  int(__cdecl* SetPubCertificate)(const char* base64);
  int(__cdecl* SetPriCcertificate)(const char* base64);
  int(__cdecl* EnableSandbox)(int);
  int(__cdecl* EnableCrashReport)(void(__cdecl* callback)(void* ctx, const wchar_t* path), void* ctx);
  int(__cdecl* Free)(uint32_t handle);
  int(__cdecl* SetHostInfo)(const char* host, int port);
  int(__cdecl* SetNetProtocol)(int);
  int(__cdecl* SetURLVersion)(const char*);
  int(__cdecl* CLTCreate)(uint32_t handle, int kind, uint32_t* record);
  int(__cdecl* CLTWriteInt)(uint32_t record, int key, int32_t value);
  int(__cdecl* CLTWriteData)(uint32_t record, int key, const void* bytes, uint32_t len);
  int(__cdecl* CLTCommit)(uint32_t record);
  int(__cdecl* CLTFree)(uint32_t record);
  void*(__cdecl* BuildHttpData)(const char* path, const void* body, uint32_t len, uint32_t* outLen, int, int);
  void*(__cdecl* DecryptData)(const void* data, uint32_t len, uint32_t* outLen);
  void(__cdecl* DataFree)(void* buffer);
  const char*(__cdecl* Mid)(void);
  int(__cdecl* OpenUrl)(const char* url);

  HMODULE module = nullptr;

  // Loads the DLL by full path and binds every export; false if any is missing.
  bool Load(const std::wstring& dllPath);
};

using ShellExecAsUserFn = int(__cdecl*)(const char* op, const char* file, int, int, int);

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
