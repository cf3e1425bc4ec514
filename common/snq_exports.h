// The exports of Snq.dll and Lorvex.dll, as typed function pointers: what the installer binds by
// name, and what the libraries assert their definitions against.
#pragma once

#include <cstdint>

extern "C" {
using SnqCrashCallback = void(__cdecl*)(void* context, const wchar_t* dumpPath);

using PfnSnqCreate = int(__cdecl*)(uint32_t* handle);
using PfnSnqSetApplyKey = int(__cdecl*)(const char* appId, const char* appKey);
using PfnSnqSetAppInfo = int(__cdecl*)(const char* appName, int, int);
using PfnSnqSetCertificate = int(__cdecl*)(const char* base64Key);
using PfnSnqEnableSandbox = int(__cdecl*)(int);
using PfnSnqEnableCrashReport = int(__cdecl*)(SnqCrashCallback callback, void* context);
using PfnSnqFree = int(__cdecl*)(uint32_t handle);
using PfnSnqSetHostInfo = int(__cdecl*)(const char* host, int port);
using PfnSnqSetNetProtocol = int(__cdecl*)(int);
using PfnSnqSetURLVersion = int(__cdecl*)(const char*);

using PfnSnqCLTCreate = int(__cdecl*)(uint32_t handle, int kind, uint32_t* record);
using PfnSnqCLTWriteInt = int(__cdecl*)(uint32_t record, int key, int32_t value);
using PfnSnqCLTWriteData = int(__cdecl*)(uint32_t record, int key, const void* bytes, uint32_t length);
using PfnSnqCLTCommit = int(__cdecl*)(uint32_t record);
using PfnSnqCLTFree = int(__cdecl*)(uint32_t record);

using PfnSnqBuildHttpData = void*(__cdecl*)(const char* path, const void* body, uint32_t length, uint32_t* outLength,
                                           int, int);
using PfnSnqDecryptData = void*(__cdecl*)(const void* data, uint32_t length, uint32_t* outLength);
using PfnSnqDataFree = void(__cdecl*)(void* buffer);
using PfnSnqMid = const char*(__cdecl*)();
using PfnSnqOpenUrl = int(__cdecl*)(const char* url);

using PfnShellExecAsUser = int(__cdecl*)(const char* operation, const char* file, int, int, int);
}
