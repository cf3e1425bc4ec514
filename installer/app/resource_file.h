// Copies one of a module's resources into a file: how the skin and the service library archives
// leave the executable.
#pragma once

#include <windows.h>

#include <string>

enum class ResourceFileResult {
  kWritten,
  kNotFound,    // FindResourceW found nothing
  kEmpty,       // the resource has no bytes
  kNotLoaded,   // LoadResource failed
  kNotLocked,   // LockResource gave no bytes
  kNotWritten,  // the file could not be made or written in full (an empty path never is)
};

// Resources of this type hold the archives.
constexpr wchar_t kArchiveResourceType[] = L"BinarySystem";

// Creates or empties the file at `path` and writes the resource's bytes into it.
ResourceFileResult WriteResourceToFile(HMODULE module, int id, const wchar_t* type, const std::wstring& path);
