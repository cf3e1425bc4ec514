// A usage-event record as it is committed, kept in the spool and sent, and its binary form.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace snq {

// Limits that keep every record acceptable to the server (64 KiB a field, 256 fields a record,
// 8 MiB a body), so one record can never block the spool by being refused forever.
constexpr uint32_t kMaxFieldBytes = 64 * 1024;
constexpr uint32_t kMaxEntriesPerRecord = 256;
constexpr uint32_t kMaxFieldBytesPerRecord = 1024 * 1024;
constexpr uint32_t kMaxFileBytes = 1024 * 1024;
constexpr uint32_t kMaxFileBytesPerRecord = 2 * 1024 * 1024;

// Fields with this key name a file whose content travels with the record.
constexpr int32_t kFileFieldKey = 55;

bool IsKnownKind(int32_t kind);

struct AttachedFile {
  int32_t key = kFileFieldKey;
  std::string name;  // UTF-8, last path component
  uint64_t size = 0;  // full size on disk
  bool truncated = false;
  std::string content;

  bool operator==(const AttachedFile& o) const {
    return key == o.key && name == o.name && size == o.size && truncated == o.truncated && content == o.content;
  }
};

struct Record {
  std::string id;  // 32 lower-case hex digits, fixed at commit
  int32_t kind = 0;
  int64_t time = 0;  // commit time, seconds since 1970 UTC
  std::string appId;
  std::string appName;
  std::vector<std::pair<int32_t, int32_t>> ints;
  std::vector<std::pair<int32_t, std::string>> fields;
  std::vector<AttachedFile> files;

  bool operator==(const Record& o) const {
    return id == o.id && kind == o.kind && time == o.time && appId == o.appId && appName == o.appName &&
           ints == o.ints && fields == o.fields && files == o.files;
  }
  // Bytes the record carries (fields and file contents), used to size batches.
  size_t PayloadBytes() const;
};

std::string EncodeRecord(const Record& record);
// False for anything but one whole, well-formed record.
bool DecodeRecord(const char* data, size_t size, Record* record);

}  // namespace snq
