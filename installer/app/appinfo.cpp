/*
 * Reads the product's registered icon path from its uninstall key and keeps it only when that file
 * exists, then takes the product version from that file's version resource. The constructor calls
 * Load, so a fresh instance already holds both values. AppInfoInstance makes one instance per
 * process on first use and hands out the same pointer afterwards.
 */
#include "appinfo.h"

#include <windows.h>

#include <memory>
#include <vector>

#include "fsutil.h"
#include "common/handles.h"

// Both fields are cleared first, so a repeated or failed load never leaves values from an earlier
// one; any exception turns into false.
bool CAppInfo::Load() {
  try {
    installedPath_.clear();
    productVersion_.clear();
    installedPath_ = RegisteredIconPath();
    if (!installedPath_.empty() && !IsFileExist(installedPath_)) installedPath_.clear();
    // The installed path must be non-empty here, because an empty path would make
    // GetProductVersion read this program's own version instead.
    if (!installedPath_.empty()) productVersion_ = GetProductVersion(installedPath_);
    return true;
  } catch (...) {
    return false;
  }
}

std::wstring CAppInfo::RegisteredIconPath() {
  HKEY raw = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &raw) != ERROR_SUCCESS) {
    return std::wstring();
  }
  UniqueRegKey key(raw);
  // A value that does not fit leaves the buffer zeroed, so it reads as "not installed".
  std::vector<wchar_t> buffer(1024, L'\0');
  DWORD size = 1023;
  ::RegQueryValueExW(key.get(), L"DisplayIcon", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size);
  // Forces a terminator even when the value filled the buffer without one.
  buffer.back() = L'\0';
  std::wstring path(buffer.data());
  if (!path.empty() && !IsFileExist(path)) path.clear();
  return path;
}

std::wstring CAppInfo::GetProductVersion(const std::wstring& path) {
  std::wstring file = path;
  // An empty path means this process's own executable, found through the module path.
  if (file.empty()) {
    wchar_t self[1024] = {};
    ::GetModuleFileNameW(nullptr, self, 1023);
    file = self;
  }
  DWORD handle = 0;
  DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &handle);
  if (size == 0) return std::wstring();
  std::vector<BYTE> block(size * 2 + 2, 0);
  if (!::GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return std::wstring();

  struct Translation {
    WORD language;
    WORD codePage;
  };
  Translation* translation = nullptr;
  UINT length = 0;
  // The first translation entry picks the string table to query; for example language 0x0409 with
  // code page 0x04b0 formats as \StringFileInfo\040904b0\ProductVersion.
  if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &length) ||
      !translation || length < sizeof(Translation)) {
    return std::wstring();
  }
  wchar_t name[1024] = {};
  wsprintfW(name, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->codePage,
            L"ProductVersion");
  wchar_t* value = nullptr;
  UINT valueLength = 0;
  if (!::VerQueryValueW(block.data(), name, reinterpret_cast<void**>(&value), &valueLength) || !value) {
    return std::wstring();
  }
  return std::wstring(value);
}

IAppInfo* AppInfoInstance() {
  // Built once on the first call; when construction throws, the instance stays null for the rest
  // of the process.
  static std::unique_ptr<CAppInfo> instance = []() -> std::unique_ptr<CAppInfo> {
    try {
      return std::unique_ptr<CAppInfo>(new CAppInfo());
    } catch (...) {
      return nullptr;
    }
  }();
  return instance.get();
}
