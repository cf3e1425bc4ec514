#include <gtest/gtest.h>

#include <string>

#include "base64.h"
#include "json_text.h"

namespace talvo::server {
namespace {

using namespace std::string_literals;

TEST(Base64, DecodesCanonicalTextAndRoundTripsEveryLength) {
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("AP8="), "\x00\xff"s);
  EXPECT_EQ(base64_decode("aGVsbG8="), "hello");
  EXPECT_EQ(base64_decode("+/+/"), "\xfb\xff\xbf"s);
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    ASSERT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
    bytes.push_back(static_cast<char>(n * 37));
  }
}

TEST(Base64, RejectsEverySecondSpelling) {
  for (const char* text : {
           "aGVsbG8",    // padding missing
           "aGVsbG8==",  // padding extra
           "aGV sbG8=",  // whitespace
           "aGVsbG8=\n",
           "-_8=",  // URL alphabet
           "a===",
           "=AAA",
           "AA=A",      // padding inside
           "AAA=AAAA",  // data after padding
           "AB==",      // pad bits set: the canonical form is AA==
           "AAB=",
           "\xff\xff\xff\xff",
       }) {
    EXPECT_FALSE(base64_decode(text).has_value()) << text;
  }
}

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},  // 中 and an emoji
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xC0\xAF", r + r},                  // overlong '/'
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xE4\xB8", r},                      // cut short at the end: one replacement
      {"\xE4\xB8"
       "x",
       r + "x"},
      {"\xF0\x9F\x98", r},
      {"\x80\x80", r + r},  // stray continuation bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(JsonQuote, EscapesWhatJsonRequiresAndKeepsText) {
  EXPECT_EQ(json_quote("C:\\tmp\\\"a\".dmp"), R"("C:\\tmp\\\"a\".dmp")");
  EXPECT_EQ(json_quote("a\nb\tc\r\x01\x7f"), R"("a\nb\tc\r\u0001\u007f")");
  EXPECT_EQ(json_quote("\0x"s), R"("\u0000x")");
  EXPECT_EQ(json_quote("\xE4\xB8\xAD"), "\"\xE4\xB8\xAD\"");
  EXPECT_EQ(json_quote("\xB8\xAD"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace talvo::server
