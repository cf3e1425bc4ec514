/*
 * Checks an event upload body against the wire format and its limits, turns it into an EventBatch,
 * stores it and builds the HTTP answer. handle_event_upload tests content type and size, then
 * parse_event_batch runs a cheap pre-scan before building a strict jsoncpp tree. parse_batch walks
 * that tree through small checkers, each of which throws BadInput carrying a dotted path such as
 * "records[3].files[0].size". parse_event_batch catches it, and it becomes the 400 body's error.
 * After store_batch commits, the 200 answer lists each record id once; a StoreError gives 503 and
 * acknowledges nothing.
 */
#include "event_api.h"

#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <iostream>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>

#include "base64.h"
#include "batch_scan.h"
#include "event_store.h"
#include "json_text.h"

namespace talvo::server {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr int kJsonDepthLimit = 16;  // the format nests five deep

// Thrown with the path of the offending value; becomes the 400 answer's "error".
class BadInput : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The message is the path, then the reason, for example "mid: not 32 lower-case hex digits".
[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw BadInput(path + ": " + why);
}

// Top-level members have an empty path, so they print as "app_id" rather than ".app_id";
// child("records[0]", "kind") gives "records[0].kind".
std::string child(const std::string& path, const char* name) {
  return path.empty() ? name : path + "." + name;
}

std::string element(const std::string& path, Json::ArrayIndex index) {
  return path + "[" + std::to_string(index) + "]";
}

const Json::Value& member(const Json::Value& object, const std::string& path, const char* name) {
  // Passing an explicit length avoids building a std::string for the lookup. A member present with
  // a null value counts as found and fails later on its type.
  const Json::Value* value = object.find(name, name + std::char_traits<char>::length(name));
  if (!value) fail(child(path, name), "missing");
  return *value;
}

const Json::Value& expect_object(const Json::Value& value, const std::string& path) {
  if (!value.isObject()) fail(path, "not an object");
  return value;
}

const Json::Value& expect_array(const Json::Value& value, const std::string& path,
                                std::size_t max_size) {
  if (!value.isArray()) fail(path, "not an array");
  // The size is refused before any element is visited, so an oversized array costs no per-entry
  // work.
  if (value.size() > max_size) fail(path, "more than " + std::to_string(max_size) + " entries");
  return value;
}

// Whole numbers only: jsoncpp would also call 4.0 an integer.
std::int64_t integer(const Json::Value& value, const std::string& path, std::int64_t min,
                     std::int64_t max) {
  std::int64_t number = 0;
  // A realValue such as 4.0 or 1e3 reaches the last branch and is refused as not an integer.
  if (value.type() == Json::intValue) {
    number = value.asInt64();
  } else if (value.type() == Json::uintValue &&
             value.asUInt64() <= static_cast<std::uint64_t>(kInt64Max)) {
    number = static_cast<std::int64_t>(value.asUInt64());
  } else if (value.type() == Json::uintValue) {
    fail(path, "out of range");
  } else {
    fail(path, "not an integer");
  }
  if (number < min || number > max) fail(path, "out of range");
  return number;
}

int key(const Json::Value& value, const std::string& path) {
  // The range check on kMinKey..kMaxKey makes the narrowing to int lossless.
  return static_cast<int>(integer(value, path, kMinKey, kMaxKey));
}

std::string_view string(const Json::Value& value, const std::string& path) {
  if (!value.isString()) fail(path, "not a string");
  const char* begin = nullptr;
  const char* end = nullptr;
  // getString gives the raw bytes with their length, so a NUL byte inside the string is kept
  // rather than ending it.
  value.getString(&begin, &end);
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// A name meant to be shown: non-empty UTF-8 without control characters.
std::string text(const Json::Value& value, const std::string& path, std::size_t max_bytes) {
  const std::string_view s = string(value, path);
  if (s.empty()) fail(path, "empty");
  if (s.size() > max_bytes) fail(path, "longer than " + std::to_string(max_bytes) + " bytes");
  if (!is_valid_utf8(s)) fail(path, "not UTF-8");
  // The test works byte by byte, and UTF-8 continuation and lead bytes are all 0x80 or above, so
  // only ASCII controls and DEL are caught.
  if (std::any_of(s.begin(), s.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    fail(path, "control character");
  }
  return std::string(s);
}

std::string bytes(const Json::Value& value, const std::string& path, std::size_t max_bytes) {
  const std::string_view s = string(value, path);
  // Check the encoded length first so an oversize value is never decoded.
  if (s.size() > (max_bytes + 2) / 3 * 4) {
    fail(path, "more than " + std::to_string(max_bytes) + " bytes");
  }
  std::optional<std::string> decoded = base64_decode(s);
  if (!decoded) fail(path, "not base64");
  // Still needed: 87384 characters without padding decode to 65538 bytes, which is two over the
  // limit.
  if (decoded->size() > max_bytes) fail(path, "more than " + std::to_string(max_bytes) + " bytes");
  return std::move(*decoded);
}

std::string record_id(const Json::Value& value, const std::string& path) {
  const std::string_view s = string(value, path);
  if (!is_record_id(s)) fail(path, "not 32 lower-case hex digits");
  return std::string(s);
}

const Json::Value& pair(const Json::Value& value, const std::string& path) {
  if (!value.isArray() || value.size() != 2) fail(path, "not a [key, value] pair");
  return value;
}

AttachedFile parse_file(const Json::Value& value, const std::string& path) {
  expect_object(value, path);
  AttachedFile file;
  file.key = key(member(value, path, "key"), child(path, "key"));
  file.name = text(member(value, path, "name"), child(path, "name"), kMaxFileNameBytes);
  file.size = integer(member(value, path, "size"), child(path, "size"), 0, kInt64Max);
  // Only a JSON boolean is accepted here; 0, 1 and "true" are refused.
  const Json::Value& truncated = member(value, path, "truncated");
  if (!truncated.isBool()) fail(child(path, "truncated"), "not true or false");
  file.truncated = truncated.asBool();
  file.content = bytes(member(value, path, "content"), child(path, "content"), kMaxFileBytes);

  // Content may never exceed the declared size, and truncated must be true exactly when fewer
  // bytes arrived. With size 10 and 4 content bytes, truncated must be true; with size 0 and no
  // content, it must be false.
  const auto stored = static_cast<std::int64_t>(file.content.size());
  if (stored > file.size) fail(child(path, "content"), "longer than size");
  if (file.truncated != (stored < file.size)) {
    fail(child(path, "truncated"), "does not match size and content");
  }
  return file;
}

EventRecord parse_record(const Json::Value& value, const std::string& path) {
  expect_object(value, path);
  EventRecord record;
  record.id = record_id(member(value, path, "id"), child(path, "id"));
  const std::string kind_path = child(path, "kind");
  // The kind is read over the full range so that a value such as 99 or 1e18 reports "unknown kind"
  // rather than "out of range".
  const std::int64_t kind = integer(member(value, path, "kind"), kind_path, kInt64Min, kInt64Max);
  if (kind != 1 && kind != 2 && kind != 4) fail(kind_path, "unknown kind");
  record.kind = static_cast<int>(kind);
  record.time = integer(member(value, path, "time"), child(path, "time"), 0, kInt64Max);

  const std::string ints_path = child(path, "ints");
  const Json::Value& ints =
      expect_array(member(value, path, "ints"), ints_path, kMaxFieldsPerRecord);
  const std::string fields_path = child(path, "fields");
  const Json::Value& fields =
      expect_array(member(value, path, "fields"), fields_path, kMaxFieldsPerRecord);
  // Each array passes its own check at 256, but together they share the limit: 200 ints plus 100
  // fields are refused.
  if (ints.size() + fields.size() > kMaxFieldsPerRecord) {
    fail(path, "more than " + std::to_string(kMaxFieldsPerRecord) + " fields");
  }
  for (Json::ArrayIndex i = 0; i < ints.size(); ++i) {
    const std::string at = element(ints_path, i);
    const Json::Value& p = pair(ints[i], at);
    // Keys are kept in upload order; duplicate keys are not looked for here.
    record.ints.emplace_back(key(p[0], element(at, 0)),
                             integer(p[1], element(at, 1), kInt64Min, kInt64Max));
  }
  for (Json::ArrayIndex i = 0; i < fields.size(); ++i) {
    const std::string at = element(fields_path, i);
    const Json::Value& p = pair(fields[i], at);
    record.fields.emplace_back(key(p[0], element(at, 0)),
                               bytes(p[1], element(at, 1), kMaxFieldBytes));
  }

  const std::string files_path = child(path, "files");
  const Json::Value& files =
      expect_array(member(value, path, "files"), files_path, kMaxFilesPerRecord);
  for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
    record.files.push_back(parse_file(files[i], element(files_path, i)));
  }
  return record;
}

EventBatch parse_batch(const Json::Value& root) {
  // "body" names the root only in this message; members then use the empty `top` path and name
  // themselves.
  expect_object(root, "body");
  const std::string top;
  EventBatch batch;
  batch.app_id = text(member(root, top, "app_id"), "app_id", kMaxAppTextBytes);
  batch.app_name = text(member(root, top, "app_name"), "app_name", kMaxAppTextBytes);
  // The machine id uses the same 32-hex-digit format as record ids.
  batch.mid = record_id(member(root, top, "mid"), "mid");
  batch.dropped = integer(member(root, top, "dropped"), "dropped", 0, kInt64Max);
  const Json::Value& records =
      expect_array(member(root, top, "records"), "records", kMaxRecordsPerBatch);
  // Reserving is bounded, because expect_array has already capped the count at
  // kMaxRecordsPerBatch.
  batch.records.reserve(records.size());
  for (Json::ArrayIndex i = 0; i < records.size(); ++i) {
    batch.records.push_back(parse_record(records[i], element("records", i)));
  }
  return batch;
}

// The database's message on one line.
std::string printable_error(std::string text) {
  // Every byte below 32, including newline and carriage return, becomes a space, so the message
  // stays on one log line.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  return text;
}

std::string acked_body(const std::vector<std::string>& ids) {
  std::string body = "{\"acked\": [";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) body += ", ";
    body += json_quote(ids[i]);
  }
  body += "]}";
  return body;
}

}  // namespace

ParsedBatch parse_event_batch(std::string_view body) {
  ParsedBatch parsed;
  // Too many records (or a body of countless tiny values) is refused before a tree is built: the
  // tree costs about a hundred bytes a value.
  if (BatchScan scan = scan_event_batch(body); !scan.error.empty()) {
    parsed.error = std::move(scan.error);
    return parsed;
  }
  Json::CharReaderBuilder builder;
  // Strict mode refuses comments, duplicate keys and text after the root value.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // This must follow strictMode, which sets its own stackLimit and would otherwise replace this
  // one.
  builder.settings_["stackLimit"] = kJsonDepthLimit;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    // jsoncpp's own error text is not passed on; the answer only says "malformed JSON".
    if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) {
      parsed.error = "malformed JSON";
      return parsed;
    }
    // parsed.batch is assigned only when parse_batch returns, so after a BadInput it stays
    // default-constructed.
    parsed.batch = parse_batch(root);
  } catch (const BadInput& e) {
    parsed.error = e.what();
  } catch (const std::exception&) {
    // jsoncpp throws rather than fails when nesting exceeds the stack limit.
    parsed.error = "malformed JSON";
  }
  return parsed;
}

bool is_json_content_type(std::string_view content_type) {
  // Parameters after ';' are dropped and spaces or tabs trimmed. Only the input is lowercased,
  // since kJson is already lowercase. "Application/JSON; charset=utf-8" passes;
  // "application/json-seq" fails on length, and an empty header fails too.
  const std::size_t end = content_type.find(';');
  std::string_view media = content_type.substr(0, end);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  return media.size() == kJson.size() &&
         std::equal(media.begin(), media.end(), kJson.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

bool is_record_id(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string> acked_ids(const EventBatch& batch) {
  std::vector<std::string> ids;
  // The views point into batch.records and are only used while the batch lives. The first
  // occurrence fixes the order: ids a, b, a give [a, b].
  std::set<std::string_view> seen;
  for (const EventRecord& record : batch.records) {
    if (seen.insert(record.id).second) ids.push_back(record.id);
  }
  return ids;
}

std::string error_body(std::string_view why) { return "{\"error\": " + json_quote(why) + "}"; }

ApiResponse handle_event_upload(std::string_view content_type, std::string_view body,
                                EventStore& store, std::int64_t received, UploadOutcome* outcome) {
  // The checks run cheapest first: 415 on the header, then 413 on size, then 400 on content.
  if (!is_json_content_type(content_type)) {
    return {415, error_body("content type must be application/json")};
  }
  if (body.size() > kMaxBodyBytes) return {413, error_body("body too large")};
  ParsedBatch parsed = parse_event_batch(body);
  if (!parsed.error.empty()) return {400, error_body(parsed.error)};
  UploadOutcome ignored;
  // A caller that passes no outcome gets its results written to a local and dropped.
  UploadOutcome& out = outcome ? *outcome : ignored;
  try {
    const auto started = std::chrono::steady_clock::now();
    // This blocks until the group commit holding this batch is done; records already stored are
    // counted as not new.
    out.new_records = store.store_batch(parsed.batch, received);
    out.commit_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // records counts every uploaded record, repeated ids included, while new_records counts only
    // those the store added.
    out.records = parsed.batch.records.size();
    out.stored = true;
  } catch (const StoreError& e) {
    out.store_failed = true;
    // One write, so that the line does not mix with the access log's.
    std::cerr << "server: storing a batch failed: " + printable_error(e.what()) + "\n" << std::flush;
    // Not acknowledged: the sender keeps the records and tries again later.
    return {503, error_body("storage unavailable")};
  }
  // Already-stored and repeated ids are acknowledged too, so a sender that retries after a lost
  // answer can drop them.
  return {200, acked_body(acked_ids(parsed.batch))};
}

}  // namespace talvo::server
