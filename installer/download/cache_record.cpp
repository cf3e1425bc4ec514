/*
 * Computes MD5 digests through Windows CNG, keeps an INI record (keys md5 and path in section
 * General) of one verified installer, and reads and writes the line-based resume record of an
 * unfinished download. Md5Hasher wraps the CNG handles, Md5Stream feeds it in parts, and FileMd5
 * drives a stream over a whole file. CacheRecord accepts a record only when the named file lies
 * directly in its allowed folder and hashes to the given MD5; a rejected record clears the members
 * and, if a record was held, the INI. GetCacheRecord builds one such record lazily per process.
 * FormatResumeRecord and ParseResumeRecord use the same key=value lines, and WriteFileDurably and
 * ReadSmallFile move that text to and from disk.
 */
#include "download/cache_record.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "app/fsutil.h"
#include "app/strutil.h"
#include "common/handles.h"

namespace {

// These traits let ScopedHandle close the CNG provider and destroy the hash object when the handle
// goes out of scope.
struct AlgorithmTraits : HandleTraitsBase<BCRYPT_ALG_HANDLE> {
  static void Close(Handle h) { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashTraits : HandleTraitsBase<BCRYPT_HASH_HANDLE> {
  static void Close(Handle h) { ::BCryptDestroyHash(h); }
};

// After construction ok() is false when either the provider or the hash object could not be
// created; Add and HexDigest use hash_ unchecked, so callers test ok() first, as Md5Stream does.
class Md5Hasher {
 public:
  Md5Hasher() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return;
    algorithm_.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With a null buffer and zero length, CNG allocates the hash object's memory itself.
    if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_.get(), &hash, nullptr, 0, nullptr, 0, 0))) hash_.reset(hash);
  }
  bool ok() const { return hash_.valid(); }
  bool Add(const unsigned char* bytes, ULONG count) {
    return BCRYPT_SUCCESS(::BCryptHashData(hash_.get(), const_cast<PUCHAR>(bytes), count, 0));
  }
  // Each digest byte becomes two digits, high nibble first: byte 0xa7 gives "a7", so 16 bytes fill
  // exactly 32 characters. A failed finish yields an empty string.
  std::string HexDigest() {
    unsigned char digest[16];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash_.get(), digest, sizeof digest, 0))) return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
      hex[2 * i] = kDigits[digest[i] >> 4];
      hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
  }

 private:
  // The hash goes before the algorithm it was made from.
  ScopedHandle<AlgorithmTraits> algorithm_;
  ScopedHandle<HashTraits> hash_;
};

// Case-insensitive prefix match, then the remainder must be one path component. With folder
// "C:\Cache\", "c:\cache\setup.exe" passes, "C:\Cache\sub\a.exe" fails on the separator, and the
// folder itself fails the size check. The folder is expected to end in a separator.
bool IsInsideFolder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (_wcsnicmp(path.c_str(), folder.c_str(), folder.size()) != 0) return false;
  // Directly inside, no deeper and no way back out.
  const std::wstring rest = path.substr(folder.size());
  return rest.find_first_of(L"\\/") == std::wstring::npos && rest != L".." && rest != L".";
}

// Reads from section General with an empty default, so a missing key or missing file gives an
// empty string; longer values are cut at the buffer size.
std::wstring ReadIni(const std::wstring& ini, const wchar_t* key) {
  wchar_t value[1024] = {};
  ::GetPrivateProfileStringW(L"General", key, L"", value, 1023, ini.c_str());
  return value;
}

}  // namespace

// A sticky failure flag beside the hasher: once set, every later Add returns false and Finish
// returns empty.
struct Md5Stream::State {
  Md5Hasher hasher;
  bool failed = false;
};

// A hasher that could not be created marks the stream failed from the start.
Md5Stream::Md5Stream() : state_(new State) { state_->failed = !state_->hasher.ok(); }
Md5Stream::~Md5Stream() = default;

bool Md5Stream::Add(const void* bytes, size_t count) {
  if (state_->failed) return false;
  // CNG takes at most a ULONG at a time.
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  while (count > 0) {
    // Example: 3 GiB in one call is hashed as three parts of 0x40000000 bytes.
    const ULONG part = static_cast<ULONG>(count > 0x40000000u ? 0x40000000u : count);
    if (!state_->hasher.Add(p, part)) {
      state_->failed = true;
      return false;
    }
    p += part;
    count -= part;
  }
  return true;
}

std::string Md5Stream::Finish() {
  if (state_->failed) return std::string();
  state_->failed = true;  // a finished hash takes no more data
  return state_->hasher.HexDigest();
}

// Reads in 64 KiB blocks. Empty for an unopenable file, a hashing failure, a read error or a
// zero-length file.
std::string FileMd5(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return std::string();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  Md5Stream hasher;
  std::vector<unsigned char> block(64 * 1024);
  uint64_t total = 0;
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) {
    if (!hasher.Add(block.data(), n)) return std::string();
    total += n;
  }
  // ferror separates a read error from end of file; total == 0 makes an empty file yield an empty
  // string.
  if (std::ferror(file) || total == 0) return std::string();
  return hasher.Finish();
}

// An existing INI is checked in load-only mode, so a valid record is not rewritten; a missing INI
// is created with both keys empty.
CacheRecord::CacheRecord(const std::wstring& iniPath, const std::wstring& allowedFolder)
    : iniPath_(iniPath), allowedFolder_(allowedFolder) {
  if (IsFileExist(iniPath_)) {
    const std::wstring md5 = ReadIni(iniPath_, L"md5");
    const std::wstring path = ReadIni(iniPath_, L"path");
    // Accept writes nothing here, since md5_ and path_ are still empty; so a record whose path is
    // outside the folder is cleared here, while one inside the folder with a wrong hash stays in
    // the INI.
    if (!SetCacheRecord(md5, path, true) && !path.empty() && !IsInsideFolder(path, allowedFolder_)) {
      // A record naming any other place is not ours to trust: drop it from the file too.
      Write(L"", L"");
    }
  } else {
    Write(L"", L"");
  }
}

// Both keys are always written; empty strings store empty values.
void CacheRecord::Write(const std::wstring& md5, const std::wstring& path) {
  ::WritePrivateProfileStringW(L"General", L"md5", md5.c_str(), iniPath_.c_str());
  ::WritePrivateProfileStringW(L"General", L"path", path.c_str(), iniPath_.c_str());
}

bool CacheRecord::SetCacheRecord(const std::wstring& md5, const std::wstring& path, bool loadOnly) {
  return Accept(md5, path, loadOnly, nullptr);
}

bool CacheRecord::SetCacheRecord(const std::wstring& md5, const std::wstring& path, bool loadOnly,
                                 const std::string& fileMd5) {
  return Accept(md5, path, loadOnly, &fileMd5);
}

// Checks run in order: both values present, location, then hash. A match updates members and INI
// only when something differs; a mismatch rewrites the INI only if a record was held, so repeated
// failures cause no writes. Any exception reports false.
bool CacheRecord::Accept(const std::wstring& md5, const std::wstring& path, bool loadOnly, const std::string* fileMd5) {
  try {
    if (md5.empty() || path.empty()) return false;
    if (IsInsideFolder(path, allowedFolder_) &&
        EqualsIgnoringAsciiCase(AnsiToWide(fileMd5 ? *fileMd5 : FileMd5(path)), md5)) {
      if (md5_ != md5 || path_ != path) {
        md5_ = md5;
        path_ = path;
        if (!loadOnly) Write(md5, path);
      }
      return true;
    }
    if (!md5_.empty() || !path_.empty()) Write(L"", L"");
    md5_.clear();
    path_.clear();
    return false;
  } catch (...) {
    return false;
  }
}

// A function-local static: built on the first call only; the folder is created before the record
// so its INI can be written there.
CacheRecord& GetCacheRecord() {
  static CacheRecord record = [] {
    const std::wstring folder = GetCacheFolder() + L"TALVO\\";
    CreateFolderChain(folder);
    return CacheRecord(folder + L"config.ini", folder);
  }();
  return record;
}

namespace {

// The exact first line of every resume record; any other first line makes parsing fail.
constexpr char kResumeMagic[] = "talvo-resume 1";

// Accepts only 1 to 19 decimal digits, so signs, blanks and text like "12a" are rejected before
// stoll.
bool ReadNumber(const std::string& text, int64_t* value) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::stoll(text);
  return true;
}

}  // namespace

// Example layout for size 100 and one piece (0, 99): the magic line, version=, size=100, md5=,
// url=, validator=, "piece=0 99", then "end".
std::string FormatResumeRecord(const ResumeRecord& record) {
  std::string text = std::string(kResumeMagic) + "\n";
  text += "version=" + record.version + "\n";
  text += "size=" + std::to_string(record.size) + "\n";
  text += "md5=" + record.md5 + "\n";
  text += "url=" + record.url + "\n";
  text += "validator=" + record.validator + "\n";
  for (const auto& piece : record.pieces)
    text += "piece=" + std::to_string(piece.first) + " " + std::to_string(piece.second) + "\n";
  return text + "end\n";
}

// Fills a local record and assigns it only on success, so *record is untouched on failure. Keys
// may appear in any order; a repeated key overwrites, piece lines append. Text after "end" is not
// examined.
bool ParseResumeRecord(const std::string& text, ResumeRecord* record) {
  ResumeRecord r;
  size_t start = 0;
  int line = 0;
  bool ended = false;
  while (start < text.size() && !ended) {
    const size_t newline = text.find('\n', start);
    // A last line without a newline means the text was cut short, as after a partial write.
    if (newline == std::string::npos) return false;  // cut short
    const std::string l = text.substr(start, newline - start);
    start = newline + 1;
    if (line++ == 0) {
      if (l != kResumeMagic) return false;
      continue;
    }
    if (l == "end") {
      ended = true;
      continue;
    }
    const size_t eq = l.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = l.substr(0, eq), value = l.substr(eq + 1);
    if (key == "version") {
      r.version = value;
    } else if (key == "size") {
      if (!ReadNumber(value, &r.size)) return false;
    } else if (key == "md5") {
      r.md5 = value;
    } else if (key == "url") {
      r.url = value;
    } else if (key == "validator") {
      r.validator = value;
    } else if (key == "piece") {
      // The value splits at its first blank: "4096 8191" gives next byte 4096 and last byte 8191.
      const size_t blank = value.find(' ');
      int64_t current = 0, last = 0;
      if (blank == std::string::npos || !ReadNumber(value.substr(0, blank), &current) ||
          !ReadNumber(value.substr(blank + 1), &last))
        return false;
      r.pieces.emplace_back(current, last);
    } else {
      return false;
    }
  }
  if (!ended || r.size <= 0 || r.pieces.empty()) return false;
  *record = std::move(r);
  return true;
}

std::wstring ResumeRecordPath(const std::wstring& file) { return file + L".resume"; }

// The temporary file "<path>.tmp" is opened with no sharing, written in one call and flushed; its
// handle is closed before MoveFileEx replaces the target.
bool WriteFileDurably(const std::wstring& path, const std::string& bytes) {
  const std::wstring temp = path + L".tmp";
  HANDLE file = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  UniqueFile owner(file);
  DWORD written = 0;
  if (!::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !::FlushFileBuffers(file))
    return false;
  owner.reset();
  return ::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

// Sharing read, write and delete lets this read a file another handle holds open. One ReadFile
// into a buffer of `limit` bytes, then shrunk to what was read, so longer files are cut at the
// limit.
std::string ReadSmallFile(const std::wstring& path, size_t limit) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::string();
  UniqueFile owner(file);
  std::string bytes(limit, '\0');
  DWORD read = 0;
  if (!::ReadFile(file, &bytes[0], static_cast<DWORD>(limit), &read, nullptr)) return std::string();
  bytes.resize(read);
  return bytes;
}
