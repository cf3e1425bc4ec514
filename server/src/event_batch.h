// Usage events as they arrive in an upload and as they come back out of the database.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace talvo::server {

struct AttachedFile {
  int key = 0;
  std::string name;
  std::int64_t size = 0;  // the file's full size; `content` may be a capped prefix
  bool truncated = false;
  std::string content;
};

struct EventRecord {
  std::string id;
  int kind = 0;
  std::int64_t time = 0;  // commit time, seconds since 1970 UTC
  std::vector<std::pair<int, std::int64_t>> ints;
  std::vector<std::pair<int, std::string>> fields;  // arbitrary bytes
  std::vector<AttachedFile> files;
};

struct EventBatch {
  std::string app_id;
  std::string app_name;
  std::string mid;
  std::int64_t dropped = 0;
  std::vector<EventRecord> records;
};

struct StoredFile {
  int key = 0;
  std::string name;
  std::int64_t size = 0;
  std::int64_t stored = 0;
  bool truncated = false;
};

struct StoredEvent {
  std::int64_t seq = 0;
  std::string id;
  int kind = 0;
  std::string app_id;
  std::string app_name;
  std::string mid;
  std::int64_t time = 0;
  std::int64_t received = 0;
  std::vector<std::pair<int, std::int64_t>> ints;
  std::vector<std::pair<int, std::string>> fields;
  std::vector<StoredFile> files;
};

struct StoredBatch {
  std::int64_t seq = 0;
  std::int64_t received = 0;
  std::string app_id;
  std::string mid;
  std::int64_t dropped = 0;          // as this delivery reported it
  std::int64_t counted_dropped = 0;  // what this delivery adds to the machine's total (see
                                     // DropReportKey): a repeated report adds nothing
  std::int64_t records = 0;          // records in the upload
  std::int64_t new_records = 0;      // of those, the ones not stored before
};

}  // namespace talvo::server
