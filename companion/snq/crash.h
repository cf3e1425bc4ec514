// Crash reports: an unhandled-exception filter that writes a minidump beside the library and
// tells the host process where it is.
#pragma once

namespace snq {

using CrashCallback = void(__cdecl*)(void* ctx, const wchar_t* dumpPath);

// `afterReport` runs once the callback has returned (it typically commits a record naming the
// dump), just before the process ends.
void InstallCrashReport(CrashCallback callback, void* ctx, void (*afterReport)());

}  // namespace snq
