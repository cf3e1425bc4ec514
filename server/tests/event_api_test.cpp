/*
 * Checks parse_event_batch by applying one mutation at a time to a fresh copy of a valid
 * two-record batch. Each rejected mutation must produce an error that starts with the JSON path of
 * the bad value and the reason, and each value at a limit must parse cleanly. Further tests cover
 * text that is not well-formed JSON, values and their order surviving a parse, acked_ids removing
 * duplicates, and the content-type test.
 */
#include "event_api.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "base64.h"
#include "test_support.h"

namespace talvo::server {
namespace {

using test::batch_json;
using test::record_id;
using test::record_json;
using test::to_text;

// Two records, so each mutation of the second also shows the first is not taken alone.
Json::Value two_records() {
  // The mutations target the second record, which has kind 4, one int pair and one field pair, as
  // KeepsValuesAndOrder shows.
  return batch_json({record_json(record_id(1), 1), record_json(record_id(2), 4)});
}

// Builds the two-element [key, value] array that the parser expects in both ints and fields.
Json::Value pair(int key, const Json::Value& value) {
  Json::Value p(Json::arrayValue);
  p.append(key);
  p.append(value);
  return p;
}

// size and truncated are set independently of content, so cases can make them disagree; key and
// name are fixed.
Json::Value file_json(std::int64_t size, bool truncated, const std::string& content) {
  Json::Value file(Json::objectValue);
  file["key"] = 55;
  file["name"] = "crash.dmp";
  file["size"] = Json::Int64{size};
  file["truncated"] = truncated;
  file["content"] = base64_encode(content);
  return file;
}

// change receives the whole batch and a reference to records[1]. error is nullptr in the table of
// accepted values, where it goes unread.
struct Mutation {
  const char* name;
  std::function<void(Json::Value& batch, Json::Value& record)> change;
  const char* error;  // the start of the expected message
};

TEST(ParseEventBatch, RejectsEachBadValueWithItsPath) {
  // Each is one byte over its limit. Both are captured by reference and outlive the loop that runs
  // the lambdas.
  const std::string big_field(kMaxFieldBytes + 1, 'x');
  const std::string big_file(kMaxFileBytes + 1, 'x');
  const Mutation cases[] = {
      {"app_id missing", [](auto& b, auto&) { b.removeMember("app_id"); }, "app_id: missing"},
      {"app_id number", [](auto& b, auto&) { b["app_id"] = 83354750; }, "app_id: not a string"},
      {"app_id empty", [](auto& b, auto&) { b["app_id"] = ""; }, "app_id: empty"},
      {"app_name control", [](auto& b, auto&) { b["app_name"] = "win\ninstaller"; },
       "app_name: control character"},
      {"app_name long", [](auto& b, auto&) { b["app_name"] = std::string(256, 'a'); },
       "app_name: longer than 255"},
      {"mid upper case", [](auto& b, auto&) { b["mid"] = "0123456789ABCDEF0123456789ABCDEF"; },
       "mid: not 32"},
      {"mid short", [](auto& b, auto&) { b["mid"] = record_id(1).substr(1); }, "mid: not 32"},
      {"dropped negative", [](auto& b, auto&) { b["dropped"] = -1; }, "dropped: out of range"},
      {"dropped fraction", [](auto& b, auto&) { b["dropped"] = 1.5; }, "dropped: not an integer"},
      {"records object", [](auto& b, auto&) { b["records"] = Json::objectValue; },
       "records: not an array"},
      {"too many records",
       [](auto& b, auto&) {
         // Appending ids 3 to 1001 adds 999 records to the two already present, making 1001.
         for (int i = 3; i <= 1001; ++i) b["records"].append(record_json(record_id(i), 2));
       },
       "records: more than 1000"},
      {"record not object", [](auto&, auto& r) { r = 7; }, "records[1]: not an object"},
      {"id missing", [](auto&, auto& r) { r.removeMember("id"); }, "records[1].id: missing"},
      {"id not hex", [](auto&, auto& r) { r["id"] = std::string(31, 'a') + "g"; },
       "records[1].id: not 32"},
      {"id long", [](auto&, auto& r) { r["id"] = std::string(33, 'a'); }, "records[1].id: not 32"},
      {"kind unknown", [](auto&, auto& r) { r["kind"] = 3; }, "records[1].kind: unknown kind"},
      {"kind zero", [](auto&, auto& r) { r["kind"] = 0; }, "records[1].kind: unknown kind"},
      // 2^32 + 4 would be kind 4 after a cast to int.
      {"kind wraps", [](auto&, auto& r) { r["kind"] = Json::Int64{4294967300}; },
       "records[1].kind: unknown kind"},
      {"kind real", [](auto&, auto& r) { r["kind"] = 4.0; }, "records[1].kind: not an integer"},
      {"kind string", [](auto&, auto& r) { r["kind"] = "4"; }, "records[1].kind: not an integer"},
      {"kind uint64", [](auto&, auto& r) { r["kind"] = Json::UInt64{~0ull}; },
       "records[1].kind: out of range"},
      {"time negative", [](auto&, auto& r) { r["time"] = -1; }, "records[1].time: out of range"},
      {"ints missing", [](auto&, auto& r) { r.removeMember("ints"); }, "records[1].ints: missing"},
      {"files missing", [](auto&, auto& r) { r.removeMember("files"); },
       "records[1].files: missing"},
      {"int key zero", [](auto&, auto& r) { r["ints"][0][0] = 0; },
       "records[1].ints[0][0]: out of range"},
      {"field key 65536", [](auto&, auto& r) { r["fields"][0][0] = 65536; },
       "records[1].fields[0][0]: out of range"},
      {"int triple", [](auto&, auto& r) { r["ints"][0].append(1); },
       "records[1].ints[0]: not a [key, value] pair"},
      {"int pair object", [](auto&, auto& r) { r["ints"][0] = Json::objectValue; },
       "records[1].ints[0]: not a [key, value] pair"},
      {"int value bool", [](auto&, auto& r) { r["ints"][0][1] = true; },
       "records[1].ints[0][1]: not an integer"},
      {"int value over int64", [](auto&, auto& r) { r["ints"][0][1] = Json::UInt64{1ull << 63}; },
       "records[1].ints[0][1]: out of range"},
      {"field not base64", [](auto&, auto& r) { r["fields"][0][1] = "MDAwMQ"; },
       "records[1].fields[0][1]: not base64"},
      {"field number", [](auto&, auto& r) { r["fields"][0][1] = 1; },
       "records[1].fields[0][1]: not a string"},
      {"field too big", [&](auto&, auto& r) { r["fields"][0][1] = base64_encode(big_field); },
       "records[1].fields[0][1]: more than 65536 bytes"},
      {"257 fields",
       [](auto&, auto& r) {
         // 128 ints and 127 fields, plus the record's existing int and field, make 257. Keys may
         // repeat.
         for (int i = 1; i < 129; ++i) r["ints"].append(pair(50, i));
         for (int i = 1; i < 128; ++i) r["fields"].append(pair(51, ""));
       },
       "records[1]: more than 256 fields"},
      {"file not object", [](auto&, auto& r) { r["files"].append(55); },
       "records[1].files[0]: not an object"},
      {"file name missing",
       [](auto&, auto& r) {
         // files starts empty, so the appended file is at index 0.
         r["files"].append(file_json(1, false, "x"));
         r["files"][0].removeMember("name");
       },
       "records[1].files[0].name: missing"},
      {"file size negative", [](auto&, auto& r) { r["files"].append(file_json(-1, false, "")); },
       "records[1].files[0].size: out of range"},
      {"file truncated text",
       [](auto&, auto& r) {
         // A string where a boolean belongs; the parser must not treat it as truthy.
         r["files"].append(file_json(1, false, "x"));
         r["files"][0]["truncated"] = "no";
       },
       "records[1].files[0].truncated: not true or false"},
      {"file content too big",
       [&](auto&, auto& r) { r["files"].append(file_json(5 << 20, true, big_file)); },
       "records[1].files[0].content: more than 1048576 bytes"},
      {"file content over size",
       [](auto&, auto& r) { r["files"].append(file_json(2, false, "abc")); },
       "records[1].files[0].content: longer than size"},
      {"file short, not truncated",
       [](auto&, auto& r) { r["files"].append(file_json(4, false, "abc")); },
       "records[1].files[0].truncated: does not match"},
      {"file whole, truncated",
       [](auto&, auto& r) { r["files"].append(file_json(3, true, "abc")); },
       "records[1].files[0].truncated: does not match"},
  };
  // rfind(prefix, 0) == 0 checks that the message starts with the expected text, leaving the rest
  // of the message free to vary.
  for (const Mutation& c : cases) {
    Json::Value batch = two_records();
    c.change(batch, batch["records"][1]);
    const ParsedBatch parsed = parse_event_batch(to_text(batch));
    EXPECT_EQ(parsed.error.rfind(c.error, 0), 0u) << c.name << ": " << parsed.error;
  }
}

TEST(ParseEventBatch, AcceptsValuesAtTheLimits) {
  const Mutation cases[] = {
      {"1000 records",
       [](auto& b, auto&) {
         // Ids 3 to 1000 add 998 records, exactly 1000 in all.
         for (int i = 3; i <= 1000; ++i) b["records"].append(record_json(record_id(i), 2));
       },
       nullptr},
      {"256 fields",
       [](auto&, auto& r) {
         // 127 + 127 appended pairs plus the existing two make exactly 256.
         for (int i = 1; i < 128; ++i) r["ints"].append(pair(50, i));
         for (int i = 1; i < 128; ++i) r["fields"].append(pair(51, ""));
       },
       nullptr},
      {"keys 1 and 65535",
       [](auto&, auto& r) {
         // These are the lowest and highest keys accepted, next to the rejected 0 and 65536.
         r["ints"][0][0] = 1;
         r["fields"][0][0] = 65535;
       },
       nullptr},
      {"int64 extremes",
       [](auto&, auto& r) {
         // The maximum is given as an unsigned JSON value, so a UInt64 that fits in int64 is
         // accepted, while 2^63 is rejected above.
         r["ints"].append(pair(50, Json::Int64{std::numeric_limits<std::int64_t>::min()}));
         r["ints"].append(pair(50, Json::UInt64{std::numeric_limits<std::int64_t>::max()}));
       },
       nullptr},
      {"field of 64 KiB",
       [](auto&, auto& r) { r["fields"][0][1] = base64_encode(std::string(kMaxFieldBytes, '\0')); },
       nullptr},
      {"file of 1 MiB, truncated",
       [](auto&, auto& r) {
         // Content exactly at kMaxFileBytes, marked truncated and shorter than the 9 MiB size, so
         // no check trips.
         r["files"].append(file_json(9 << 20, true, std::string(kMaxFileBytes, 'x')));
       },
       nullptr},
      {"empty file", [](auto&, auto& r) { r["files"].append(file_json(0, false, "")); }, nullptr},
      {"no records", [](auto& b, auto&) { b["records"] = Json::arrayValue; }, nullptr},
      {"unknown member ignored",
       [](auto& b, auto& r) {
         b["x"] = 1;
         r["y"] = 2;
       },
       nullptr},
  };
  for (const Mutation& c : cases) {
    Json::Value batch = two_records();
    c.change(batch, batch["records"][1]);
    EXPECT_EQ(parse_event_batch(to_text(batch)).error, "") << c.name;
  }
}

TEST(ParseEventBatch, RejectsMalformedText) {
  const std::string good = to_text(two_records());
  // 100000 levels of nesting; the expected result is a "malformed JSON" error rather than a parse.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    std::string body;
    const char* error;
  };
  // "[]" parses but fails the shape check, while "null" is refused by the reader itself. In the
  // last case, mid and records are also invalid, yet app_name is reported, so app_name is checked
  // before them.
  const Case cases[] = {
      {"", "malformed JSON"},
      {good.substr(0, good.size() - 1), "malformed JSON"},
      {good + "x", "malformed JSON"},
      {good + good, "malformed JSON"},
      {"/*c*/" + good, "malformed JSON"},
      {"{\"app_id\": \"1\", " + good.substr(1), "malformed JSON"},  // duplicate member
      {deep, "malformed JSON"},
      {"[]", "body: not an object"},
      {"null", "malformed JSON"},  // the root must be an object or array
      {"{\"app_id\": \"8335\", \"app_name\": \"win\xff\", \"mid\": \"x\"}", "app_name: not UTF-8"},
  };
  for (const Case& c : cases) {
    // Only the first 60 characters of the body go into the failure message, which keeps the deep
    // case readable.
    EXPECT_EQ(parse_event_batch(c.body).error.rfind(c.error, 0), 0u) << c.body.substr(0, 60);
  }
}

TEST(ParseEventBatch, KeepsValuesAndOrder) {
  Json::Value batch = two_records();
  batch["dropped"] = 7;
  Json::Value& r = batch["records"][1];
  // The length argument keeps the embedded NUL and the 0xff byte, which must survive Base64
  // unchanged.
  r["fields"].append(pair(55, base64_encode(std::string("C:\\a\0\xff", 6))));
  r["fields"].append(pair(55, base64_encode("C:\\b")));
  r["ints"].append(pair(50, -3));
  r["files"].append(file_json(3, false, "abc"));
  const ParsedBatch parsed = parse_event_batch(to_text(batch));
  ASSERT_EQ(parsed.error, "");
  const EventBatch& b = parsed.batch;
  EXPECT_EQ(b.app_id, "83354750");
  EXPECT_EQ(b.app_name, "win_installer");
  EXPECT_EQ(b.mid, test::kMid);
  EXPECT_EQ(b.dropped, 7);
  ASSERT_EQ(b.records.size(), 2u);
  const EventRecord& e = b.records[1];
  EXPECT_EQ(e.id, record_id(2));
  EXPECT_EQ(e.kind, 4);
  EXPECT_EQ(e.time, 1797080000);
  // The record's existing pair comes first, then the appended one, in upload order.
  EXPECT_EQ(e.ints, (std::vector<std::pair<int, std::int64_t>>{{50, 2}, {50, -3}}));
  EXPECT_EQ(e.fields, (std::vector<std::pair<int, std::string>>{
                          {51, "0001"}, {55, std::string("C:\\a\0\xff", 6)}, {55, "C:\\b"}}));
  ASSERT_EQ(e.files.size(), 1u);
  EXPECT_EQ(e.files[0].key, 55);
  EXPECT_EQ(e.files[0].name, "crash.dmp");
  EXPECT_EQ(e.files[0].size, 3);
  EXPECT_FALSE(e.files[0].truncated);
  EXPECT_EQ(e.files[0].content, "abc");
}

TEST(EventApi, AcksEachIdOnceInUploadOrder) {
  EventBatch batch;
  // Each record gets kind 1, time 0 and no ints, fields or files.
  for (int n : {3, 1, 3, 2, 1})
    batch.records.push_back(EventRecord{record_id(n), 1, 0, {}, {}, {}});
  // Duplicates are dropped while the first occurrence keeps its place: 3, 1, 3, 2, 1 becomes 3, 1,
  // 2.
  EXPECT_EQ(acked_ids(batch), (std::vector<std::string>{record_id(3), record_id(1), record_id(2)}));
}

TEST(EventApi, ContentTypeIsJsonWhateverTheCaseOrParameters) {
  // The type match ignores case, surrounding spaces and parameters after ';'.
  for (const char* yes : {"application/json", "Application/JSON", "application/json; charset=utf-8",
                          " application/json ;charset=UTF-8"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // The subtype must be exactly "json"; near misses such as "jsonx" and "json-seq" are refused.
  for (const char* no : {"", "text/plain", "application/jsonx", "application/x-www-form-urlencoded",
                         "multipart/form-data; boundary=x", "application/json-seq"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

}  // namespace
}  // namespace talvo::server
