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

struct AlgorithmTraits : HandleTraitsBase<BCRYPT_ALG_HANDLE> {
  static void Close(Handle h) { ::BCryptCloseAlgorithmProvider(h, 0); }
};
struct HashTraits : HandleTraitsBase<BCRYPT_HASH_HANDLE> {
  static void Close(Handle h) { ::BCryptDestroyHash(h); }
};

class Md5Hasher {
 public:
  Md5Hasher() {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return;
    algorithm_.reset(algorithm);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (BCRYPT_SUCCESS(::BCryptCreateHash(algorithm_.get(), &hash, nullptr, 0, nullptr, 0, 0))) hash_.reset(hash);
  }
  bool ok() const { return hash_.valid(); }
  bool Add(const unsigned char* bytes, ULONG count) {
    return BCRYPT_SUCCESS(::BCryptHashData(hash_.get(), const_cast<PUCHAR>(bytes), count, 0));
  }
  std::string HexDigest() {
    unsigned char digest[16];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash_.get(), digest, sizeof digest, 0))) return std::string();
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + i * 2, 3, "%02x", digest[i]);
    return std::string(hex, 32);
  }

 private:
  // The hash goes before the algorithm it was made from.
  ScopedHandle<AlgorithmTraits> algorithm_;
  ScopedHandle<HashTraits> hash_;
};

bool IsInsideFolder(const std::wstring& path, const std::wstring& folder) {
  if (folder.empty() || path.size() <= folder.size()) return false;
  if (_wcsnicmp(path.c_str(), folder.c_str(), folder.size()) != 0) return false;
  // Directly inside, no deeper and no way back out.
  const std::wstring rest = path.substr(folder.size());
  return rest.find_first_of(L"\\/") == std::wstring::npos && rest != L".." && rest != L".";
}

std::wstring ReadIni(const std::wstring& ini, const wchar_t* key) {
  wchar_t value[1024] = {};
  ::GetPrivateProfileStringW(L"General", key, L"", value, 1023, ini.c_str());
  return value;
}

}  // namespace

std::string FileMd5(const std::wstring& path) {
  FILE* file = _wfopen(path.c_str(), L"rb");
  if (!file) return std::string();
  std::unique_ptr<FILE, int (*)(FILE*)> closer(file, &std::fclose);
  Md5Hasher hasher;
  if (!hasher.ok()) return std::string();
  std::vector<unsigned char> block(64 * 1024);
  uint64_t total = 0;
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) {
    if (!hasher.Add(block.data(), static_cast<ULONG>(n))) return std::string();
    total += n;
  }
  if (std::ferror(file) || total == 0) return std::string();
  return hasher.HexDigest();
}

CacheRecord::CacheRecord(const std::wstring& iniPath, const std::wstring& allowedFolder)
    : iniPath_(iniPath), allowedFolder_(allowedFolder) {
  if (IsFileExist(iniPath_)) {
    const std::wstring md5 = ReadIni(iniPath_, L"md5");
    const std::wstring path = ReadIni(iniPath_, L"path");
    if (!SetCacheRecord(md5, path, true) && !path.empty() && !IsInsideFolder(path, allowedFolder_)) {
      // A record naming any other place is not ours to trust: drop it from the file too.
      Write(L"", L"");
    }
  } else {
    Write(L"", L"");
  }
}

void CacheRecord::Write(const std::wstring& md5, const std::wstring& path) {
  ::WritePrivateProfileStringW(L"General", L"md5", md5.c_str(), iniPath_.c_str());
  ::WritePrivateProfileStringW(L"General", L"path", path.c_str(), iniPath_.c_str());
}

bool CacheRecord::SetCacheRecord(const std::wstring& md5, const std::wstring& path, bool loadOnly) {
  try {
    if (md5.empty() || path.empty()) return false;
    if (IsInsideFolder(path, allowedFolder_) && EqualsIgnoringAsciiCase(AnsiToWide(FileMd5(path)), md5)) {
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

CacheRecord& GetCacheRecord() {
  static CacheRecord record = [] {
    const std::wstring folder = GetCacheFolder() + L"TALVO\\";
    CreateFolderChain(folder);
    return CacheRecord(folder + L"config.ini", folder);
  }();
  return record;
}
