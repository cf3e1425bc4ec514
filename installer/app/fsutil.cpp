/*
 * Windows file-system helpers for the installer: conversion between wide text, the ANSI code page
 * and UTF-8, file and folder checks, folder creation, tree removal that deletes links instead of
 * entering them, free-space lookup and the choice of a writable drive. GetDriveWithMostSpace
 * probes each mount, falls back to GetCacheFolder and then to the Windows drive, and
 * GetDefaultInstallPath and the work folder both build on it. The work folder is made during
 * static initialisation and removed with RemoveFolderTree at exit; GetCacheFolder keeps its first
 * success under a lock.
 */
#include "common/win_sync.h"
#include "fsutil.h"

#include <shlobj.h>
#include <sys/stat.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "event_ports.h"
#include "strutil.h"

namespace {

// Two passes: the first sizes the result, the second fills it. Empty input and a failed conversion
// both give an empty string, so callers cannot tell them apart.
std::wstring MultiByteToWide(UINT codePage, const std::string& text) {
  if (text.empty()) return std::wstring();
  int count = ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (count <= 0) return std::wstring();
  std::wstring result(static_cast<size_t>(count), L'\0');
  ::MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), &result[0], count);
  return result;
}

std::string WideToMultiByte(UINT codePage, const std::wstring& text) {
  if (text.empty()) return std::string();
  int count = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (count <= 0) return std::string();
  std::string result(static_cast<size_t>(count), '\0');
  ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &result[0], count, nullptr,
                        nullptr);
  return result;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Creates a folder that must not exist yet under `parent`; retries with a counter on a name
// clash. Returns the created path, or empty.
std::wstring CreateUniqueFolder(const std::wstring& parent, const std::wstring& stem) {
  const std::wstring base = EnsureTrailingSeparator(parent) + stem;
  // Tries the stem, then stem.1 up to stem.99, e.g. D:\x\stem.1; any error other than a name clash
  // stops at once, since another name would fail the same way.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring candidate = attempt == 0 ? base : base + L"." + FormatInt64Wide(attempt);
    if (::CreateDirectoryW(candidate.c_str(), nullptr)) return candidate;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::wstring();
  }
  return std::wstring();
}

// A drive counts as writable when a folder of our own, made new for the purpose, can be created
// in its root. Only that folder is removed again.
bool CanCreateFolderIn(const std::wstring& root) {
  // The process id and tick count make a clash unlikely, and CreateUniqueFolder only returns a
  // folder it created, so a folder that existed before is never the one removed.
  std::wstring probe = CreateUniqueFolder(
      root, L"VelmorPkg.probe." + FormatInt64Wide(::GetCurrentProcessId()) + L"." +
                FormatInt64Wide(::GetTickCount()));
  if (probe.empty()) return false;
  ::RemoveDirectoryW(probe.c_str());
  return true;
}

void AppendMountPaths(const std::wstring& volume, std::vector<std::wstring>& mounts) {
  std::vector<wchar_t> buffer(261, L'\0');
  DWORD needed = 0;
  BOOL ok = ::GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(),
                                               static_cast<DWORD>(buffer.size()), &needed);
  // The answer is a list of null-terminated paths ended by an empty one; on ERROR_MORE_DATA the
  // call reports the length it needs.
  if (!ok && ::GetLastError() == ERROR_MORE_DATA && needed > buffer.size()) {
    // Once, with the size the call asked for; a volume that still does not fit is passed over.
    buffer.assign(needed, L'\0');
    ok = ::GetVolumePathNamesForVolumeNameW(volume.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                            &needed);
  }
  if (!ok) return;
  // Two extra nulls guarantee the walk below meets an empty string and stops.
  buffer.push_back(L'\0');
  buffer.push_back(L'\0');
  for (const wchar_t* p = buffer.data(); *p; p += wcslen(p) + 1) mounts.emplace_back(p);
}

std::vector<std::wstring> ListMountPaths() {
  std::vector<std::wstring> mounts;
  wchar_t name[260] = {};
  UniqueVolumeFind find(::FindFirstVolumeW(name, 260));
  if (!find) return mounts;
  do {
    std::wstring volume = name;
    if (volume.size() > 4 && volume.compare(0, 4, L"\\\\?\\") == 0 && volume.back() == L'\\') {
      AppendMountPaths(volume, mounts);
    }
  } while (::FindNextVolumeW(find.get(), name, 260));
  return mounts;
}

// Removes a link (junction or symbolic link) itself. The handle is opened on the link, not on
// what it points to, so nothing behind it can be touched.
bool RemoveLink(const std::wstring& path, DWORD attributes) {
  // Plain removal first: a folder link needs RemoveDirectoryW, a file link DeleteFileW.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(path.c_str()) : ::DeleteFileW(path.c_str())) {
    return true;
  }
  // Fallback: opens the link itself with delete access and marks it for deletion; the deletion
  // happens when UniqueFile closes the handle on return.
  UniqueFile link(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!link) return false;
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(link.get(), FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

}  // namespace

std::wstring AnsiToWide(const std::string& text) { return MultiByteToWide(CP_ACP, text); }
std::string WideToAnsi(const std::wstring& text) { return WideToMultiByte(CP_ACP, text); }
std::string WideToUtf8(const std::wstring& text) { return WideToMultiByte(CP_UTF8, text); }
std::wstring Utf8ToWide(const std::string& text) { return MultiByteToWide(CP_UTF8, text); }

// Returns the ANSI text when it converts back to the same wide path; otherwise the short path name
// is tried, and when none can be had the lossy ANSI text is returned.
std::string AnsiPathForLaunch(const std::wstring& path) {
  if (path.empty()) return std::string();
  const std::string ansi = WideToAnsi(path);
  if (AnsiToWide(ansi) == path) return ansi;
  wchar_t shortPath[MAX_PATH * 2] = {};
  const DWORD length = ::GetShortPathNameW(path.c_str(), shortPath, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return ansi;
  return WideToAnsi(shortPath);
}

bool IsFileExist(const std::wstring& path) {
  struct _stat64 info;
  if (path.empty() || _wstat64(path.c_str(), &info) != 0) return false;
  // A folder counts as not existing here; IsFolderExist answers for folders.
  return (info.st_mode & _S_IFDIR) == 0;
}

bool IsFolderExist(const std::wstring& path) {
  std::wstring probe = path;
  // Only a path-not-found or invalid-name error from the open ends the check; any other failure,
  // and success, fall through to the attribute test, which alone decides.
  if (probe.empty() || !IsSeparator(probe.back())) probe += L"/";
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    if (error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) return false;
  } else {
    ::CloseHandle(h);
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExW(probe.c_str(), GetFileExInfoStandard, &data)) return false;
  return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

uint64_t GetFileSize64(const std::wstring& path) {
  struct _stat64 info;
  if (path.empty() || _wstat64(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

// Failures on single steps, such as a folder already there, are ignored; a path-not-found or
// invalid-name error stops the loop, since deeper steps cannot succeed. The answer is whether the
// whole path exists afterwards, so a folder that already existed counts as success.
bool CreateFolderChain(const std::wstring& path) {
  for (const std::wstring& step : FolderChainSteps(path)) {
    if (!::CreateDirectoryW(step.c_str(), nullptr)) {
      DWORD error = ::GetLastError();
      if (error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME) break;
    }
  }
  return IsFolderExist(path);
}

bool DeleteFilePath(const std::wstring& path) { return ::DeleteFileW(path.c_str()) != 0; }

bool RemoveFolderTree(const std::wstring& path) {
  if (path.empty()) return false;
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A link at the top is removed as a link and its target is never entered; the same holds for
  // each link met inside.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return RemoveLink(path, attributes);
  }
  const std::wstring folder = EnsureTrailingSeparator(path);
  CFindFile find;
  // The folder cannot be listed: an existing folder is removed directly, which works only if it is
  // empty, a plain file is deleted, and true is returned.
  if (!find.First(folder, L"*")) {
    if (IsFolderExist(path)) return ::RemoveDirectoryW(path.c_str()) != 0;
    if (IsFileExist(path)) ::DeleteFileW(path.c_str());
    return true;
  }
  do {
    const std::wstring child = folder + find.Name();
    const DWORD childAttributes = find.Entry().dwFileAttributes;
    if (childAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // Failures on single children are not reported; the final RemoveDirectoryW fails while
      // anything is left, so its result reports whether the whole tree went.
      RemoveLink(child, childAttributes);
    } else if (find.IsFolder()) {
      RemoveFolderTree(child);
    } else {
      ::DeleteFileW(child.c_str());
    }
  } while (find.Next());
  // Closed first so the open search does not keep the folder in use when it is removed.
  find.Close();
  return ::RemoveDirectoryW(path.c_str()) != 0;
}

bool CFindFile::First(const std::wstring& folder, const std::wstring& pattern) {
  handle_.reset(::FindFirstFileW((EnsureTrailingSeparator(folder) + pattern).c_str(), &data_));
  if (!handle_) return false;
  return SkipDots();
}

bool CFindFile::Next() {
  if (!handle_) return false;
  if (!::FindNextFileW(handle_.get(), &data_)) return false;
  return SkipDots();
}

// Skips both dot entries whatever their order; running out of entries returns false, the same as
// an empty folder.
bool CFindFile::SkipDots() {
  while (wcscmp(data_.cFileName, L".") == 0 || wcscmp(data_.cFileName, L"..") == 0) {
    if (!::FindNextFileW(handle_.get(), &data_)) return false;
  }
  return true;
}

namespace {

// Full path of `path` and the index where its file-name part starts (its length when none).
bool FullPath(const std::wstring& path, std::wstring& full, size_t& namePart) {
  if (path.empty()) return false;
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) return false;
  std::vector<wchar_t> buffer(size + 1, L'\0');
  wchar_t* filePart = nullptr;
  DWORD written = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), &filePart);
  if (written == 0 || written >= buffer.size()) return false;
  full.assign(buffer.data(), written);
  namePart = filePart ? static_cast<size_t>(filePart - buffer.data()) : full.size();
  return true;
}

}  // namespace

std::wstring GetFolderOfPath(const std::wstring& path) {
  std::wstring full;
  size_t namePart = 0;
  if (!FullPath(path, full, namePart)) return std::wstring();
  return full.substr(0, namePart);
}

std::wstring GetFileNameOfPath(const std::wstring& path) {
  std::wstring full;
  size_t namePart = 0;
  if (!FullPath(path, full, namePart)) return std::wstring();
  return full.substr(namePart);
}

int64_t GetFreeSpace(const std::wstring& path) {
  std::vector<std::wstring> parts = SplitString(path, L"\\");
  if (parts.empty()) return 0;
  const std::wstring root = parts[0] + L"\\";
  // Only fixed drives count; any other drive type, or a failed query, gives 0, so such a path
  // never wins a free-space comparison. Example: D:\games\x gives the root D:\.
  if (::GetDriveTypeW(root.c_str()) != DRIVE_FIXED) return 0;
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(root.c_str(), &available, nullptr, nullptr)) return 0;
  return static_cast<int64_t>(available.QuadPart);
}

// Only a success is cached, so a failed lookup is tried again on the next call; the folder is
// cached even when creating it failed.
std::wstring GetCacheFolder() {
  static SrwMutex lock;
  static std::wstring cached;
  std::lock_guard<SrwMutex> guard(lock);
  if (!cached.empty()) return cached;
  wchar_t appData[MAX_PATH + 1] = {};
  if (!::SHGetSpecialFolderPathW(nullptr, appData, CSIDL_APPDATA, FALSE)) return std::wstring();
  std::wstring folder = EnsureTrailingSeparator(appData) + L"VelmorPkg\\";
  if (!IsFolderExist(folder)) CreateFolderChain(folder);
  cached = folder;
  return cached;
}

std::wstring GetDriveWithMostSpace() {
  int64_t best = 0;
  std::wstring result;
  for (const std::wstring& mount : ListMountPaths()) {
    int64_t free = GetFreeSpace(mount);
    // best starts at 0, so a mount reporting no free space is never chosen, and the probe runs
    // only for a mount that would beat the current best.
    if (free > best && CanCreateFolderIn(mount)) {
      best = free;
      result = mount;
    }
  }
  if (result.empty()) result = GetCacheFolder();
  if (result.empty()) {
    wchar_t windows[MAX_PATH] = {};
    if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_WINDOWS, nullptr, 0, windows))) {
      std::vector<std::wstring> parts = SplitString(std::wstring(windows), L"\\");
      if (!parts.empty()) result = parts[0] + L"\\";
    }
  }
  return result;
}

// Program Files (x86) wins when its free space exceeds the package size; then the best drive;
// otherwise the failure is reported with that drive as its step, and empty is returned.
std::wstring GetDefaultInstallPath() {
  const int64_t needed = CurrentOriginSize();
  wchar_t programFiles[MAX_PATH] = {};
  if (SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, programFiles)) &&
      GetFreeSpace(programFiles) > needed) {
    return programFiles;
  }
  const std::wstring drive = GetDriveWithMostSpace();
  if (GetFreeSpace(drive) > needed) return drive;
  ReportLogEvent(kLogNoCacheFolder, WideToAnsi(drive));
  return std::wstring();
}

namespace {

// The run's work folder: made during static initialisation, removed after the entry point returns.
// The process id in the name keeps two starts within one second apart, and only a folder this
// process created is ever removed.
class WorkFolder {
 public:
  WorkFolder() {
    const std::wstring base = GetDriveWithMostSpace();
    if (base.empty()) return;
    const std::wstring stem = L"VelmorPkg_" + FormatInt64Wide(static_cast<int64_t>(time(nullptr))) +
                              L"_" + FormatInt64Wide(::GetCurrentProcessId());
    // The base is created when missing; the folder name carries the start time in seconds and the
    // process id.
    if (!IsFolderExist(base) && !CreateFolderChain(base)) return;
    std::wstring made = CreateUniqueFolder(base, stem);
    if (made.empty()) return;
    path_ = EnsureTrailingSeparator(made);
  }
  ~WorkFolder() {
    // An empty path means creation failed, so nothing is removed; the trailing separator is
    // dropped before the path goes to RemoveFolderTree.
    if (!path_.empty()) RemoveFolderTree(path_.substr(0, path_.size() - 1));
    path_.clear();
  }
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

// A namespace-scope object, so it is built before the entry point runs and destroyed after it
// returns. The helpers its constructor reaches keep their state in function-local statics, which
// are set up on first use.
WorkFolder g_workFolder;

}  // namespace

// Empty when no work folder could be made; otherwise it ends with a separator.
const std::wstring& GetWorkFolder() { return g_workFolder.Path(); }
