// Remembers the last completely downloaded and verified installer in "TALVO\config.ini".
#pragma once

#include <string>

// MD5 of a file's whole content as 32 lower-case hex digits; empty when it cannot be read or is empty.
std::string FileMd5(const std::wstring& path);

class CacheRecord {
 public:
  // Loads the record of `iniPath`, keeping it only while the file it names still matches.
  // `allowedFolder` (ending in a separator) is where a recorded installer must lie.
  CacheRecord(const std::wstring& iniPath, const std::wstring& allowedFolder);

  // Accepts the record when the file at `path` has exactly that MD5; unless `loadOnly`, the INI
  // file is updated too (only when something changed).
  bool SetCacheRecord(const std::wstring& md5, const std::wstring& path, bool loadOnly);

  const std::wstring& Md5() const { return md5_; }
  const std::wstring& Path() const { return path_; }
  const std::wstring& IniPath() const { return iniPath_; }

 private:
  void Write(const std::wstring& md5, const std::wstring& path);

  std::wstring md5_;
  std::wstring path_;
  std::wstring iniPath_;
  std::wstring allowedFolder_;
};

// The process-wide record of the cache folder's "TALVO\config.ini", loaded on first use.
CacheRecord& GetCacheRecord();
