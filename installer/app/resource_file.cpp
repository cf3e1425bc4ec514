/*
 * Copies a module resource, found by numeric id and type, into a file: find, size, load and lock
 * it, then create or truncate the file and write every byte, each failing step giving its own
 * result.
 */
#include "app/resource_file.h"

#include "common/handles.h"

ResourceFileResult WriteResourceToFile(HMODULE module, int id, const wchar_t* type, const std::wstring& path) {
  HRSRC resource = ::FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (!resource) return ResourceFileResult::kNotFound;
  const DWORD size = ::SizeofResource(module, resource);
  if (size == 0) return ResourceFileResult::kEmpty;
  HGLOBAL loaded = ::LoadResource(module, resource);
  if (!loaded) return ResourceFileResult::kNotLoaded;
  const void* bytes = ::LockResource(loaded);
  if (!bytes) return ResourceFileResult::kNotLocked;
  // The path is checked only after the resource is locked, so an empty path reports kNotWritten
  // rather than an earlier code.
  if (path.empty()) return ResourceFileResult::kNotWritten;
  UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return ResourceFileResult::kNotWritten;
  DWORD written = 0;
  if (!::WriteFile(file.get(), bytes, size, &written, nullptr) || written != size) {
    return ResourceFileResult::kNotWritten;
  }
  return ResourceFileResult::kWritten;
}
