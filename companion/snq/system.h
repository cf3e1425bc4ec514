// Thin wrappers over the system calls the library needs: where it lives, randomness, time, the
// machine id, text conversions and reading attached files.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "record.h"

namespace snq {

// Folder of the module that holds this code (Snq.dll, or Snq.exe), with a trailing separator.
std::wstring ModuleFolder();

// A per-folder name, so that copies of the library in different folders keep separate spools.
std::wstring FolderObjectName(const wchar_t* prefix, const std::wstring& folder);

bool RandomBytes(void* buffer, size_t size);
uint32_t RandomU32();
// 32 lower-case hex digits from the system's generator; empty when it fails.
std::string NewRecordId();

int64_t UnixNow();

// SHA-256 of the machine's MachineGuid, first 32 lower-case hex digits; computed once; null when
// the value cannot be read.
const char* MachineId();

std::wstring AnsiToWide(const std::string& text);
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const std::wstring& text);

// Reads the file a key-55 field names (path bytes in the ANSI code page). False when the field
// names no existing regular file. At most `maxBytes` of the content are kept.
bool ReadAttachedFile(const std::string& pathBytes, size_t maxBytes, AttachedFile* file);

}  // namespace snq
