#include "spool.h"

#include <deque>
#include <vector>

#include "system.h"

namespace snq {

namespace {

// Another process holds the spool only for a read or an append, never across the network.
constexpr DWORD kLockTimeoutMs = 10000;

// Past this size the spool is not read whole (it can only have grown so by outside damage: the
// writers keep it within SpoolLimits) but streamed once to save its whole records.
constexpr uint64_t kMaxWholeRead = 64ull * 1024 * 1024;

enum class ReadResult { kRead, kFailed, kOversized };

ReadResult ReadWholeFile(HANDLE file, std::string* bytes) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(file, &size)) return ReadResult::kFailed;
  if (static_cast<uint64_t>(size.QuadPart) > kMaxWholeRead) return ReadResult::kOversized;
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) return ReadResult::kFailed;
  std::string out(static_cast<size_t>(size.QuadPart), '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!::ReadFile(file, &out[got], static_cast<DWORD>(out.size() - got), &n, nullptr)) return ReadResult::kFailed;
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  bytes->swap(out);
  return ReadResult::kRead;
}

bool ReadAt(HANDLE file, uint64_t offset, size_t size, std::string* out) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return false;
  out->assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    DWORD n = 0;
    if (!::ReadFile(file, &(*out)[got], static_cast<DWORD>(size - got), &n, nullptr) || n == 0) return false;
    got += n;
  }
  return true;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(bytes.size() - done < (64u << 20) ? bytes.size() - done : (64u << 20));
    if (!::WriteFile(file, bytes.data() + done, chunk, &n, nullptr) || n == 0) return false;
    done += n;
  }
  return true;
}

UniqueFile OpenForReading(const std::wstring& path) {
  return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

UniqueFile OpenSpool(const std::wstring& path, DWORD disposition) {
  return UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

class Spool::Lock {
 public:
  explicit Lock(HANDLE mutex) : mutex_(mutex) {
    // An abandoned mutex means its owner died; every write is safe to find half done.
    DWORD r = mutex_ ? ::WaitForSingleObject(mutex_, kLockTimeoutMs) : WAIT_FAILED;
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  ~Lock() {
    if (held_) ::ReleaseMutex(mutex_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  explicit operator bool() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

Spool::Spool(const std::wstring& folder, SpoolLimits limits)
    : path_(folder + kSpoolFileName),
      tempPath_(folder + kSpoolFileName + L".tmp"),
      limits_(limits),
      mutex_(::CreateMutexW(nullptr, FALSE, FolderObjectName(L"Local\\VelmorSnqSpool", folder).c_str())) {}

bool Spool::Append(const Record& record) {
  const std::string frame = RecordFrame(record);
  if (frame.size() > limits_.maxBytes) return false;
  Lock lock(mutex_.get());
  if (!lock) return false;
  UniqueFile file;
  std::string bytes;
  if (!OpenAndRead([&] { return OpenSpool(path_, OPEN_ALWAYS); }, &file, &bytes)) return false;
  const SpoolLayout layout = ScanSpool(bytes.data(), bytes.size());

  const bool damageOnlyAtTail = layout.skippedBytes == bytes.size() - layout.validLength;
  const bool fits = layout.recordFrames + 1 <= limits_.maxRecords &&
                    layout.validLength + frame.size() <= limits_.maxBytes;
  if (fits && damageOnlyAtTail) {
    // Cut a torn tail first, or the new frame would sit behind garbage.
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(layout.validLength);
    if (!::SetFilePointerEx(file.get(), end, nullptr, FILE_BEGIN)) return false;
    if (layout.validLength < bytes.size() && !::SetEndOfFile(file.get())) return false;
    return WriteAll(file.get(), frame) && ::FlushFileBuffers(file.get());
  }

  // Full, or damaged in the middle: rewrite from the whole frames, the oldest records leaving first.
  file.reset();
  std::vector<const FrameRef*> records;
  uint64_t recordBytes = 0;
  for (const FrameRef& f : layout.frames) {
    if (f.type != kRecordFrame) continue;
    records.push_back(&f);
    recordBytes += f.size;
  }
  const uint64_t droppedFrameBytes = DroppedFrame(0).size();
  size_t drop = 0;
  auto overLimits = [&] {
    uint64_t total = frame.size() + recordBytes + (layout.dropped || drop ? droppedFrameBytes : 0);
    return records.size() - drop + 1 > limits_.maxRecords || total > limits_.maxBytes;
  };
  while (drop < records.size() && overLimits()) recordBytes -= records[drop++]->size;

  const uint32_t dropped = layout.dropped + static_cast<uint32_t>(drop);
  std::string rewritten;
  rewritten.reserve(droppedFrameBytes + recordBytes + frame.size());
  if (dropped) rewritten += DroppedFrame(dropped);
  for (size_t i = drop; i < records.size(); ++i) rewritten.append(bytes, records[i]->offset, records[i]->size);
  rewritten += frame;
  return Rewrite(rewritten);
}

bool Spool::Load(SpoolContents* contents) {
  Lock lock(mutex_.get());
  if (!lock) return false;
  std::string bytes;
  bool found = false;
  if (!ReadForReading(&bytes, &found)) return false;
  *contents = found ? ParseSpool(bytes.data(), bytes.size()) : SpoolContents();
  return true;
}

bool Spool::CountRecords(size_t* records) {
  Lock lock(mutex_.get());
  if (!lock) return false;
  std::string bytes;
  bool found = false;
  if (!ReadForReading(&bytes, &found)) return false;
  *records = found ? ScanSpool(bytes.data(), bytes.size()).recordFrames : 0;
  return true;
}

bool Spool::ReadForReading(std::string* bytes, bool* found) {
  UniqueFile file;
  *found = OpenAndRead([&] { return OpenForReading(path_); }, &file, bytes);
  // A spool not made yet reads as empty; any other failure is one.
  return *found || (!file && ::GetLastError() == ERROR_FILE_NOT_FOUND);
}

bool Spool::Remove(const std::set<std::string>& ids, uint32_t droppedReported, uint32_t newlyDropped) {
  Lock lock(mutex_.get());
  if (!lock) return false;
  std::string bytes;
  {
    UniqueFile file;
    if (!OpenAndRead([&] { return OpenSpool(path_, OPEN_EXISTING); }, &file, &bytes))
      return !file && ::GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  SpoolContents contents = ParseSpool(bytes.data(), bytes.size());
  std::vector<Record> kept;
  kept.reserve(contents.records.size());
  for (Record& r : contents.records)
    if (!ids.count(r.id)) kept.push_back(std::move(r));
  uint32_t dropped = contents.dropped - (droppedReported < contents.dropped ? droppedReported : contents.dropped);
  dropped += newlyDropped;
  if (kept.size() == contents.records.size() && dropped == contents.dropped) return true;
  return Rewrite(EncodeSpool(kept, dropped));
}

bool Spool::OpenAndRead(const std::function<UniqueFile()>& open, UniqueFile* file, std::string* bytes) {
  *file = open();
  if (!*file) return false;
  ReadResult read = ReadWholeFile(file->get(), bytes);
  if (read == ReadResult::kOversized) {
    file->reset();
    if (!RecoverOversized()) {
      ::SetLastError(ERROR_FILE_CORRUPT);  // not to be taken for a missing spool
      return false;
    }
    *file = open();
    if (!*file) return false;
    read = ReadWholeFile(file->get(), bytes);
  }
  if (read == ReadResult::kRead) return true;
  // Failed with the file open: the caller tells this from a missing file by the handle.
  return false;
}

bool Spool::RecoverOversized() {
  // The newest whole records within the limits, as an append into a full spool would keep them;
  // only their places are held during the scan, and only they are read back.
  const uint64_t droppedFrameBytes = DroppedFrame(0).size();
  std::deque<FrameScanner::Frame> kept;
  uint64_t keptBytes = 0;
  uint32_t dropped = 0, evicted = 0;
  std::string rewritten;
  {
    UniqueFile file = OpenForReading(path_);
    if (!file) return false;
    FrameScanner scanner([&](const FrameScanner::Frame& f) {
      if (f.type == kDroppedFrame && f.size == kFrameHeaderSize + 5) dropped = f.dropped;
      if (f.type != kRecordFrame) return;
      kept.push_back(f);
      keptBytes += f.size;
      while (kept.size() > limits_.maxRecords || keptBytes + droppedFrameBytes > limits_.maxBytes) {
        keptBytes -= kept.front().size;
        kept.pop_front();
        ++evicted;
      }
    });
    std::vector<char> block(1 << 20);
    for (;;) {
      DWORD n = 0;
      if (!::ReadFile(file.get(), block.data(), static_cast<DWORD>(block.size()), &n, nullptr)) return false;
      if (n == 0) break;
      scanner.Feed(block.data(), n);
    }
    scanner.Finish();

    rewritten.reserve(static_cast<size_t>(droppedFrameBytes + keptBytes));
    std::string frames, frame;
    for (const FrameScanner::Frame& f : kept) {
      if (!ReadAt(file.get(), f.offset, f.size, &frame)) return false;
      if (IsWholeFrame(frame.data(), frame.size()))
        frames += frame;
      else
        ++evicted;
    }
    dropped = dropped + evicted < dropped ? UINT32_MAX : dropped + evicted;
    if (dropped) rewritten += DroppedFrame(dropped);
    rewritten += frames;
  }
  return Rewrite(rewritten);
}

bool Spool::Rewrite(const std::string& bytes) {
  // The new spool is complete and flushed before it replaces the old one in a single rename,
  // so a crash leaves one or the other, never a mixture.
  {
    UniqueFile temp(::CreateFileW(tempPath_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!temp) return false;
    if (!WriteAll(temp.get(), bytes) || !::FlushFileBuffers(temp.get())) {
      temp.reset();
      ::DeleteFileW(tempPath_.c_str());
      return false;
    }
  }
  if (!::MoveFileExW(tempPath_.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileW(tempPath_.c_str());
    return false;
  }
  return true;
}

}  // namespace snq
