// The on-disk spool of committed records, shared by every process that uses the same folder
// (the host process's Snq.dll and Snq.exe) and serialised between them by a named mutex.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/handles.h"
#include "spool_format.h"

namespace snq {

constexpr wchar_t kSpoolFileName[] = L"snq_events.spool";

struct SpoolLimits {
  size_t maxRecords = 2000;
  uint64_t maxBytes = 4 * 1024 * 1024;
};

class Spool {
 public:
  // `folder` ends with a separator.
  explicit Spool(const std::wstring& folder, SpoolLimits limits = SpoolLimits());
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::wstring& Path() const { return path_; }

  // Durable when it returns true: the frame is on disk and flushed. When the spool is full the
  // oldest records make room and are counted as dropped.
  bool Append(const Record& record);

  // Whole records in commit order and the dropped count; a missing spool is an empty one.
  bool Load(SpoolContents* contents);

  // How many whole records the spool holds, without decoding them.
  bool CountRecords(size_t* records);

  // Removes the records whose ids are given, takes `droppedReported` off the dropped count (it
  // went out with an acknowledged batch) and adds `newlyDropped`. Crash-safe rewrite.
  bool Remove(const std::set<std::string>& ids, uint32_t droppedReported, uint32_t newlyDropped);

 private:
  class Lock;
  // Opens the spool with `open` and reads it whole. A spool too large to read whole is first
  // recovered in place. False with `file` null when it could not be opened (GetLastError says why).
  bool OpenAndRead(const std::function<UniqueFile()>& open, UniqueFile* file, std::string* bytes);
  // The whole spool for reading, with the lock held; `found` is false when there is none yet.
  bool ReadForReading(std::string* bytes, bool* found);
  // Streams a spool too large to read whole and rewrites it with its newest whole records.
  bool RecoverOversized();
  // Replaces the spool with `bytes`.
  bool Rewrite(const std::string& bytes);

  std::wstring path_;
  std::wstring tempPath_;
  SpoolLimits limits_;
  UniqueHandle mutex_;
};

}  // namespace snq
