// The upload body of POST /snq/v1/events: any bytes must give either an error or a batch within
// the documented limits, and an accepted batch written out again must parse to the same batch.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "base64.h"
#include "event_api.h"
#include "fuzz_check.h"
#include "json_text.h"

namespace {

using namespace talvo::server;

// Rebuilds an upload body from the parsed batch, using the member names the parser reads, so a
// second parse can be compared with the first field by field. Ints and fields become two-element
// [key, value] arrays, and byte values become Base64 text.
Json::Value write_batch(const EventBatch& batch) {
  Json::Value root(Json::objectValue);
  root["app_id"] = batch.app_id;
  root["app_name"] = batch.app_name;
  root["mid"] = batch.mid;
  root["dropped"] = Json::Int64{batch.dropped};
  Json::Value& records = root["records"] = Json::Value(Json::arrayValue);
  for (const EventRecord& r : batch.records) {
    Json::Value record(Json::objectValue);
    record["id"] = r.id;
    record["kind"] = r.kind;
    record["time"] = Json::Int64{r.time};
    Json::Value& ints = record["ints"] = Json::Value(Json::arrayValue);
    for (const auto& [k, v] : r.ints) {
      Json::Value p(Json::arrayValue);
      p.append(k);
      p.append(Json::Int64{v});
      ints.append(p);
    }
    Json::Value& fields = record["fields"] = Json::Value(Json::arrayValue);
    for (const auto& [k, v] : r.fields) {
      Json::Value p(Json::arrayValue);
      p.append(k);
      // Field values and file contents may hold any bytes, so they are written as Base64 strings
      // rather than raw JSON text.
      p.append(base64_encode(v));
      fields.append(p);
    }
    Json::Value& files = record["files"] = Json::Value(Json::arrayValue);
    for (const AttachedFile& f : r.files) {
      Json::Value file(Json::objectValue);
      file["key"] = f.key;
      file["name"] = f.name;
      file["size"] = Json::Int64{f.size};
      file["truncated"] = f.truncated;
      file["content"] = base64_encode(f.content);
      files.append(file);
    }
    records.append(record);
  }
  return root;
}

// The comparison is positional. The same files in another order count as different, so the parser
// must keep the upload order.
bool same_files(const std::vector<AttachedFile>& a, const std::vector<AttachedFile>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].name != b[i].name || a[i].size != b[i].size ||
        a[i].truncated != b[i].truncated || a[i].content != b[i].content) {
      return false;
    }
  }
  return true;
}

bool same_batch(const EventBatch& a, const EventBatch& b) {
  if (a.app_id != b.app_id || a.app_name != b.app_name || a.mid != b.mid ||
      a.dropped != b.dropped || a.records.size() != b.records.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    const EventRecord& x = a.records[i];
    const EventRecord& y = b.records[i];
    // ints and fields are compared as whole containers, with their own equality.
    if (x.id != y.id || x.kind != y.kind || x.time != y.time || x.ints != y.ints ||
        x.fields != y.fields || !same_files(x.files, y.files)) {
      return false;
    }
  }
  return true;
}

// Both bounds are inclusive.
bool key_ok(int key) { return key >= kMinKey && key <= kMaxKey; }

void check_limits(const EventBatch& batch) {
  FUZZ_CHECK(!batch.app_id.empty() && batch.app_id.size() <= kMaxAppTextBytes);
  FUZZ_CHECK(!batch.app_name.empty() && batch.app_name.size() <= kMaxAppTextBytes);
  FUZZ_CHECK(is_valid_utf8(batch.app_id) && is_valid_utf8(batch.app_name));
  FUZZ_CHECK(is_record_id(batch.mid));
  FUZZ_CHECK(batch.dropped >= 0);
  FUZZ_CHECK(batch.records.size() <= kMaxRecordsPerBatch);
  for (const EventRecord& r : batch.records) {
    FUZZ_CHECK(is_record_id(r.id));
    // Only kinds 1, 2 and 4 pass. Any other value reaching here means the parser let it through.
    FUZZ_CHECK(r.kind == 1 || r.kind == 2 || r.kind == 4);
    FUZZ_CHECK(r.time >= 0);
    // The per-record limit counts ints and fields together, not each one separately.
    FUZZ_CHECK(r.ints.size() + r.fields.size() <= kMaxFieldsPerRecord);
    FUZZ_CHECK(r.files.size() <= kMaxFilesPerRecord);
    for (const auto& [k, v] : r.ints) FUZZ_CHECK(key_ok(k));
    for (const auto& [k, v] : r.fields) FUZZ_CHECK(key_ok(k) && v.size() <= kMaxFieldBytes);
    for (const AttachedFile& f : r.files) {
      FUZZ_CHECK(key_ok(f.key));
      FUZZ_CHECK(!f.name.empty() && f.name.size() <= kMaxFileNameBytes && is_valid_utf8(f.name));
      FUZZ_CHECK(f.content.size() <= kMaxFileBytes);
      const auto stored = static_cast<std::int64_t>(f.content.size());
      // `size` is the declared length and `content` is what was kept. With size 10 and 4 stored
      // bytes, truncated must be true. With 10 and 10 it must be false. More stored bytes than
      // size fails.
      FUZZ_CHECK(stored <= f.size && f.truncated == (stored < f.size));
    }
  }
  // Each id acknowledged once, in upload order.
  const std::vector<std::string> acked = acked_ids(batch);
  // A set drops duplicates, so equal sizes prove that no id appears twice in the list. The next
  // line then requires every record's id to be in it.
  std::set<std::string> unique(acked.begin(), acked.end());
  FUZZ_CHECK(unique.size() == acked.size());
  for (const EventRecord& r : batch.records) FUZZ_CHECK(unique.count(r.id) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const ParsedBatch parsed = parse_event_batch(body);
  // A refused body only has to yield an error string that survives quoting; nothing else is
  // checked for it.
  if (!parsed.error.empty()) {
    // The error becomes the 400 answer's JSON; it must stay writable whatever the input was.
    FUZZ_CHECK(is_valid_utf8(json_quote(parsed.error)));
    return 0;
  }
  check_limits(parsed.batch);

  Json::StreamWriterBuilder writer;
  // Empty indentation gives compact output on one line.
  writer["indentation"] = "";
  const std::string again = Json::writeString(writer, write_batch(parsed.batch));
  const ParsedBatch reparsed = parse_event_batch(again);
  // The reason and the rewritten text are printed before the check below aborts, so the log shows
  // what was refused.
  if (!reparsed.error.empty()) {
    std::fprintf(stderr, "re-written batch refused: %s\n%s\n", reparsed.error.c_str(),
                 again.c_str());
  }
  FUZZ_CHECK(reparsed.error.empty());
  // The two parses are compared, not the two texts, since the input may differ from write_batch's
  // output in spacing or member order.
  FUZZ_CHECK(same_batch(parsed.batch, reparsed.batch));
  return 0;
}
