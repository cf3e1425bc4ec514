// Remembers the last completely downloaded and verified installer in "TALVO\config.ini".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// MD5 of a file's whole content as 32 lower-case hex digits; empty when it cannot be read or is empty.
std::string FileMd5(const std::wstring& path);

// MD5 fed in parts, for a file hashed while it is written.
class Md5Stream {
 public:
  Md5Stream();
  ~Md5Stream();
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;
  bool Add(const void* bytes, size_t count);
  // The digest of everything added, as 32 lower-case hex digits; empty when hashing failed. Ends
  // the stream.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class CacheRecord {
 public:
  // Loads the record of `iniPath`, keeping it only while the file it names still matches.
  // `allowedFolder` (ending in a separator) is where a recorded installer must lie.
  CacheRecord(const std::wstring& iniPath, const std::wstring& allowedFolder);

  // Accepts the record when the file at `path` has exactly that MD5; unless `loadOnly`, the INI
  // file is updated too (only when something changed).
  bool SetCacheRecord(const std::wstring& md5, const std::wstring& path, bool loadOnly);
  // The same, with the file's MD5 already known to the caller (hashed as it was written), so the
  // file is not read again.
  bool SetCacheRecord(const std::wstring& md5, const std::wstring& path, bool loadOnly, const std::string& fileMd5);

  const std::wstring& Md5() const { return md5_; }
  const std::wstring& Path() const { return path_; }
  const std::wstring& IniPath() const { return iniPath_; }

 private:
  void Write(const std::wstring& md5, const std::wstring& path);
  bool Accept(const std::wstring& md5, const std::wstring& path, bool loadOnly, const std::string* fileMd5);

  std::wstring md5_;
  std::wstring path_;
  std::wstring iniPath_;
  std::wstring allowedFolder_;
};

// The process-wide record of the cache folder's "TALVO\config.ini", loaded on first use.
CacheRecord& GetCacheRecord();

// Where an unfinished download stands, kept beside the file ("<file>.resume") so that the next run
// continues it. Trusted only while the package (version, size, md5) and the server's validator of
// the recorded URL are still the same.
struct ResumeRecord {
  std::string version;
  int64_t size = 0;
  std::string md5;
  std::string url;        // the source whose validator was recorded
  std::string validator;  // its ETag or Last-Modified
  std::vector<std::pair<int64_t, int64_t>> pieces;  // each piece's next byte and last byte
};

std::string FormatResumeRecord(const ResumeRecord& record);
// False for anything but a whole, well-formed record.
bool ParseResumeRecord(const std::string& text, ResumeRecord* record);
std::wstring ResumeRecordPath(const std::wstring& file);
// Writes a small file so that a crash leaves the old content or the new one, never a mix:
// written and flushed beside it, then moved over it.
bool WriteFileDurably(const std::wstring& path, const std::string& bytes);
// Up to `limit` bytes of a file; empty when it cannot be read.
std::string ReadSmallFile(const std::wstring& path, size_t limit);
