#include "zip_extract.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include <minizip/unzip.h>
// After unzip.h, which brings the macros it needs.
#include <minizip/iowin32.h>

#include "fsutil.h"
#include "strutil.h"

namespace {

class ZipReader {
 public:
  explicit ZipReader(const std::wstring& path) {
    zlib_filefunc64_def io;
    fill_win32_filefunc64W(&io);
    zip_ = unzOpen2_64(path.c_str(), &io);
  }
  ~ZipReader() {
    if (zip_) unzClose(zip_);
  }
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;
  unzFile get() const { return zip_; }

 private:
  unzFile zip_ = nullptr;
};

std::vector<std::string> EntryNames(unzFile zip) {
  std::vector<std::string> names;
  for (int status = unzGoToFirstFile(zip); status == UNZ_OK; status = unzGoToNextFile(zip)) {
    char name[1024] = {};
    if (unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) == UNZ_OK) {
      names.emplace_back(name);
    }
  }
  return names;
}

enum class EntryResult { kWritten, kSkipped, kFailed };

EntryResult ExtractEntry(unzFile zip, const std::string& name, const std::wstring& folder) {
  const std::wstring wideName = AnsiToWide(name);
  if (!IsPlainFileName(wideName)) return EntryResult::kSkipped;
  if (unzLocateFile(zip, name.c_str(), 1) != UNZ_OK) return EntryResult::kSkipped;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return EntryResult::kFailed;
  if (info.uncompressed_size == 0) return EntryResult::kSkipped;
  if (unzOpenCurrentFile(zip) != UNZ_OK) return EntryResult::kFailed;
  EntryResult result = EntryResult::kFailed;
  const std::wstring target = EnsureTrailingSeparator(folder) + wideName;
  if (FILE* out = _wfopen(target.c_str(), L"wb")) {
    char chunk[2048];
    int read = 0;
    bool writeFailed = false;
    while ((read = unzReadCurrentFile(zip, chunk, sizeof chunk)) > 0) {
      if (std::fwrite(chunk, 1, static_cast<size_t>(read), out) != static_cast<size_t>(read)) {
        writeFailed = true;
        break;
      }
    }
    const bool closed = std::fclose(out) == 0;
    if (read == 0 && !writeFailed && closed) result = EntryResult::kWritten;
  }
  // A CRC mismatch shows up when the entry is closed.
  if (unzCloseCurrentFile(zip) != UNZ_OK) result = EntryResult::kFailed;
  // Never leave a half-written file that looks like a good one.
  if (result == EntryResult::kFailed) ::DeleteFileW(target.c_str());
  return result;
}

}  // namespace

bool ExtractZipArchive(const std::wstring& zipPath, const std::wstring& folder, ZipFailurePolicy policy) {
  ZipReader reader(zipPath);
  if (!reader.get()) return false;
  for (const std::string& name : EntryNames(reader.get())) {
    if (ExtractEntry(reader.get(), name, folder) == EntryResult::kFailed &&
        policy == ZipFailurePolicy::kStopAtFirstFailure) {
      return false;
    }
  }
  return true;
}
