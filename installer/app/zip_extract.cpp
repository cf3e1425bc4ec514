/*
 * Extracts a zip archive's entries into one folder through minizip, with I/O callbacks that serve
 * the whole archive from memory. ZipReader opens the archive with those callbacks, and EntryNames
 * lists every entry name first. Each name the filter wants is then located again and written by
 * ExtractEntry, and the failure policy decides whether one failed entry ends the run.
 */
#include "zip_extract.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <minizip/unzip.h>

#include "fsutil.h"
#include "strutil.h"

namespace {

// The archive read into memory once: minizip reads its headers a few bytes at a time and walks
// the central directory again for every entry it locates, which as file reads costs one system
// call each (hundreds of thousands for the skin under Wine).
struct MemoryArchive {
  std::vector<char> bytes;
  // Read cursor; Seek and Read keep it within bytes.size().
  size_t position = 0;
};

voidpf ZCALLBACK OpenArchive(voidpf opaque, const void* path, int mode) {
  // Only reading is accepted; the returned object is the stream handed to the other callbacks and
  // freed by CloseArchive.
  if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) != ZLIB_FILEFUNC_MODE_READ) return nullptr;
  FILE* file = _wfopen(static_cast<const wchar_t*>(path), L"rb");
  if (!file) return nullptr;
  auto* archive = new MemoryArchive;
  char chunk[64 * 1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) archive->bytes.insert(archive->bytes.end(), chunk, chunk + n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  // A read error discards the partial copy, so opening the archive fails.
  if (failed) {
    delete archive;
    return nullptr;
  }
  return archive;
}

uLong ZCALLBACK ReadArchive(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* archive = static_cast<MemoryArchive*>(stream);
  const size_t available = archive->bytes.size() - archive->position;
  // Copies what remains, up to the asked size: with 10 bytes left and 64 asked, 10 are copied; at
  // the end, 0.
  const size_t count = size < available ? size : available;
  std::memcpy(buffer, archive->bytes.data() + archive->position, count);
  archive->position += count;
  return static_cast<uLong>(count);
}

uLong ZCALLBACK WriteArchive(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK TellArchive(voidpf, voidpf stream) { return static_cast<MemoryArchive*>(stream)->position; }

long ZCALLBACK SeekArchive(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* archive = static_cast<MemoryArchive*>(stream);
  ZPOS64_T base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = archive->position;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = archive->bytes.size();
  // Seeking past the end fails; the end itself is allowed, so SEEK_END with offset 0 on 100 bytes
  // gives position 100.
  if (base + offset > archive->bytes.size()) return -1;
  archive->position = static_cast<size_t>(base + offset);
  return 0;
}

int ZCALLBACK CloseArchive(voidpf, voidpf stream) {
  delete static_cast<MemoryArchive*>(stream);
  return 0;
}

// Reads from memory cannot fail, so there is no error to report.
int ZCALLBACK ArchiveError(voidpf, voidpf) { return 0; }

class ZipReader {
 public:
  explicit ZipReader(const std::wstring& path) {
    zlib_filefunc64_def io{};
    io.zopen64_file = &OpenArchive;
    io.zread_file = &ReadArchive;
    io.zwrite_file = &WriteArchive;
    io.ztell64_file = &TellArchive;
    io.zseek64_file = &SeekArchive;
    io.zclose_file = &CloseArchive;
    io.zerror_file = &ArchiveError;
    // zip_ stays null when the archive cannot be opened or read; callers test get() first.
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
    // One byte is held back so the zeroed buffer always ends the name; an entry whose information
    // cannot be read is left out.
    if (unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name - 1, nullptr, 0, nullptr, 0) == UNZ_OK) {
      names.emplace_back(name);
    }
  }
  return names;
}

enum class EntryResult { kWritten, kSkipped, kFailed };

EntryResult ExtractEntry(unzFile zip, const std::string& name, const std::wstring& folder) {
  const std::wstring wideName = AnsiToWide(name);
  // Only names that stand for a file directly in the folder are written, so entries with folder
  // parts such as "a/b.txt" are skipped.
  if (!IsPlainFileName(wideName)) return EntryResult::kSkipped;
  // The lookup is case-sensitive.
  if (unzLocateFile(zip, name.c_str(), 1) != UNZ_OK) return EntryResult::kSkipped;
  unz_file_info64 info{};
  if (unzGetCurrentFileInfo64(zip, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK) return EntryResult::kFailed;
  // Empty entries make no file at all.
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
    // Success needs the read loop to end at 0 rather than at a negative error, every write to be
    // complete and the close to succeed.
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
  return ExtractZipArchive(zipPath, folder, policy, [](const std::string&) { return true; });
}

bool ExtractZipArchive(const std::wstring& zipPath, const std::wstring& folder, ZipFailurePolicy policy,
                       const std::function<bool(const std::string&)>& wanted) {
  ZipReader reader(zipPath);
  if (!reader.get()) return false;
  for (const std::string& name : EntryNames(reader.get())) {
    // Skipped entries are never failures; under the other policy a failed entry is passed over and
    // the result stays true.
    if (!wanted(name)) continue;
    if (ExtractEntry(reader.get(), name, folder) == EntryResult::kFailed &&
        policy == ZipFailurePolicy::kStopAtFirstFailure) {
      return false;
    }
  }
  return true;
}
