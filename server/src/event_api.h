// POST /snq/v1/events: the upload body checked against the wire format and the limits, turned
// into an EventBatch, stored, and answered. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "event_batch.h"

namespace talvo::server {

class EventStore;

inline constexpr std::size_t kMaxBodyBytes = 8u << 20;
inline constexpr std::size_t kMaxRecordsPerBatch = 1000;
inline constexpr std::size_t kMaxFieldsPerRecord = 256;  // ints and byte fields together
inline constexpr std::size_t kMaxFilesPerRecord = 256;
inline constexpr std::size_t kMaxFieldBytes = 64u << 10;
inline constexpr std::size_t kMaxFileBytes = 1u << 20;
inline constexpr std::size_t kMaxAppTextBytes = 255;  // app_id, app_name
inline constexpr std::size_t kMaxFileNameBytes = 1024;
inline constexpr int kMinKey = 1;
inline constexpr int kMaxKey = 65535;

struct ParsedBatch {
  EventBatch batch;
  std::string error;  // empty when the batch is valid
};

ParsedBatch parse_event_batch(std::string_view body);

// "application/json", any case, parameters such as charset allowed.
bool is_json_content_type(std::string_view content_type);

bool is_record_id(std::string_view text);  // 32 lower-case hex digits; machine ids too

// Ids to acknowledge: each record's id once, in upload order.
std::vector<std::string> acked_ids(const EventBatch& batch);

struct ApiResponse {
  int status = 0;
  std::string body;  // JSON
};

std::string error_body(std::string_view why);

// What storing an upload did, for the server's counters.
struct UploadOutcome {
  bool stored = false;        // the batch was committed
  bool store_failed = false;  // the database refused it
  std::size_t records = 0;
  std::size_t new_records = 0;
  double commit_seconds = 0;
};

// The whole endpoint: 200 with the acked ids only after the batch is committed.
ApiResponse handle_event_upload(std::string_view content_type, std::string_view body,
                                EventStore& store, std::int64_t received,
                                UploadOutcome* outcome = nullptr);

}  // namespace talvo::server
