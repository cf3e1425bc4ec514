// Snq's JSON reader (the server's answers): any bytes give a verdict without a crash, and an
// accepted value written out again reads back to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "json.h"
#include "wire.h"

namespace {

using snq::JsonValue;

// Writes the value back as compact JSON in the member order it was read, so a reread can be
// compared item by item.
void write(const JsonValue& v, std::string* out) {
  switch (v.type) {
    case JsonValue::kNull:
      *out += "null";
      break;
    case JsonValue::kBool:
      *out += v.boolean ? "true" : "false";
      break;
    case JsonValue::kNumber: {
      char text[40];
      // Seventeen significant digits print any double so that reading it back gives the same
      // value.
      std::snprintf(text, sizeof text, "%.17g", v.number);
      *out += text;
      break;
    }
    case JsonValue::kString:
      // Strings go through snq's own escaping, so the round trip also checks that AppendJsonString
      // writes what ParseJson reads back.
      snq::AppendJsonString(out, v.text);
      break;
    case JsonValue::kArray:
      *out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) *out += ',';
        write(v.items[i], out);
      }
      *out += ']';
      break;
    case JsonValue::kObject:
      *out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) *out += ',';
        snq::AppendJsonString(out, v.members[i].first);
        *out += ':';
        write(v.members[i].second, out);
      }
      *out += '}';
      break;
  }
}

// Objects compare member by member in order, so duplicate names survive only if the reader keeps
// them in place.
bool same(const JsonValue& a, const JsonValue& b) {
  if (a.type != b.type) return false;
  switch (a.type) {
    case JsonValue::kNull:
      return true;
    case JsonValue::kBool:
      return a.boolean == b.boolean;
    case JsonValue::kNumber:
      // Numbers compare with ==, so 0 and -0 count as equal.
      return a.number == b.number;
    case JsonValue::kString:
      return a.text == b.text;
    case JsonValue::kArray:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
      return true;
    case JsonValue::kObject:
      if (a.members.size() != b.members.size()) return false;
      for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second))
          return false;
      return true;
  }
  // Unreached for the listed types.
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  if (snq::ParseJson(text, &value)) {
    // Strict JSON has no NaN or infinity to read.
    if (value.type == JsonValue::kNumber) FUZZ_CHECK(std::isfinite(value.number));
    std::string again;
    write(value, &again);
    JsonValue reread;
    // The rewritten text is printed before the check below aborts.
    if (!snq::ParseJson(again, &reread)) std::fprintf(stderr, "re-written: %s\n", again.c_str());
    FUZZ_CHECK(snq::ParseJson(again, &reread));
    FUZZ_CHECK(same(value, reread));
  }
  // The acknowledgement reader sits on top of it.
  std::vector<std::string> acked;
  // The check reads `value` from the parse above. So an acknowledgement may only be accepted where
  // ParseJson also accepted the text with an object at top level.
  if (snq::ParseAckBody(text, &acked)) {
    FUZZ_CHECK(value.type == JsonValue::kObject);
  }
  return 0;
}
