// Text conversions, files, folders, free space, and the installer's cache and work folders.
// Every operation reports failure through its result; none throws on a system error.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "common/handles.h"

// winbase.h still defines a 16-bit GetFreeSpace macro; the name is ours.
#undef GetFreeSpace

std::wstring AnsiToWide(const std::string& text);
std::string WideToAnsi(const std::wstring& text);
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// The path in the system ANSI code page; when that code page cannot hold it, its short form, so
// that a program there can still be started through a narrow-text interface.
std::string AnsiPathForLaunch(const std::wstring& path);

bool IsFileExist(const std::wstring& path);
bool IsFolderExist(const std::wstring& path);
uint64_t GetFileSize64(const std::wstring& path);

// Creates every missing folder of the path; true when the whole path then exists as a folder.
bool CreateFolderChain(const std::wstring& path);
bool DeleteFilePath(const std::wstring& path);
// Removes a folder and its content. Links and junctions are removed themselves, never followed.
bool RemoveFolderTree(const std::wstring& path);

// One directory listing, "." and ".." skipped.
class CFindFile {
 public:
  // False when nothing matches or the folder cannot be listed.
  bool First(const std::wstring& folder, const std::wstring& pattern);
  bool Next();
  void Close() { handle_.reset(); }

  const WIN32_FIND_DATAW& Entry() const { return data_; }
  std::wstring Name() const { return data_.cFileName; }
  bool IsFolder() const { return (data_.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
  bool IsReparsePoint() const { return (data_.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

 private:
  bool SkipDots();

  UniqueFind handle_;
  WIN32_FIND_DATAW data_{};
};

// Folder part of the full path, ending in a separator; empty on failure.
std::wstring GetFolderOfPath(const std::wstring& path);
// File-name part of the full path; empty on failure.
std::wstring GetFileNameOfPath(const std::wstring& path);

// Bytes available to the caller on the path's drive; 0 unless it is a fixed drive.
int64_t GetFreeSpace(const std::wstring& path);

// "<roaming app data>\VelmorPkg\", created on demand; empty when the special folder is unknown.
std::wstring GetCacheFolder();

// The writable fixed drive with the most free space, else the cache folder, else the system root.
std::wstring GetDriveWithMostSpace();

// Program Files (x86) or the roomiest drive, whichever first holds the package; empty if none does.
std::wstring GetDefaultInstallPath();

// This run's work folder (made before the entry point runs, removed after it returns); ends in a
// separator, or is empty when it could not be made.
const std::wstring& GetWorkFolder();
