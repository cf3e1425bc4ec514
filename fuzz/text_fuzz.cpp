// The byte-text helpers both sides rely on: strict base64 (the server's and Snq's must agree,
// since one writes what the other reads), and UTF-8 repair and JSON string quoting, whose output
// must read back through either JSON reader.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base64.h"
#include "bytes.h"
#include "fuzz_check.h"
#include "json.h"
#include "json_text.h"

namespace {

using namespace talvo::server;

void check_base64(const std::string& input) {
  const std::optional<std::string> decoded = base64_decode(input);
  std::string snq_decoded;
  const bool snq_ok = snq::Base64Decode(input, &snq_decoded);
  FUZZ_CHECK(decoded.has_value() == snq_ok);
  if (decoded) {
    FUZZ_CHECK(*decoded == snq_decoded);
    // One spelling per byte string.
    FUZZ_CHECK(base64_encode(*decoded) == input);
  }
  const std::string encoded = base64_encode(input);
  FUZZ_CHECK(encoded == snq::Base64Encode(input));
  const std::optional<std::string> back = base64_decode(encoded);
  FUZZ_CHECK(back && *back == input);
}

std::optional<std::string> jsoncpp_string(const std::string& literal) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["strictRoot"] = false;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  if (!reader->parse(literal.data(), literal.data() + literal.size(), &value, nullptr) ||
      !value.isString()) {
    return std::nullopt;
  }
  return value.asString();
}

void check_utf8_and_quoting(const std::string& input) {
  const std::string repaired = to_valid_utf8(input);
  FUZZ_CHECK(is_valid_utf8(repaired));
  FUZZ_CHECK(to_valid_utf8(repaired) == repaired);
  if (is_valid_utf8(input)) FUZZ_CHECK(repaired == input);

  // The server's quoting, read back by jsoncpp and by Snq's reader.
  const std::string quoted = json_quote(input);
  const std::optional<std::string> by_jsoncpp = jsoncpp_string(quoted);
  FUZZ_CHECK(by_jsoncpp && *by_jsoncpp == repaired);
  snq::JsonValue value;
  FUZZ_CHECK(snq::ParseJson(quoted, &value) && value.type == snq::JsonValue::kString);
  FUZZ_CHECK(value.text == repaired);

  // Snq's quoting of what it sends, read back by the server's jsoncpp.
  std::string snq_quoted;
  snq::AppendJsonString(&snq_quoted, input);
  const std::optional<std::string> sent = jsoncpp_string(snq_quoted);
  FUZZ_CHECK(sent.has_value());
  FUZZ_CHECK(is_valid_utf8(*sent));
  if (is_valid_utf8(input)) FUZZ_CHECK(*sent == input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check_base64(input);
  check_utf8_and_quoting(input);
  return 0;
}
