// The library's own JSON reader and string writer.
#include <gtest/gtest.h>

#include <string>

#include "json.h"

using namespace snq;

TEST(Json, ReadsEveryKindOfValue) {
  JsonValue v;
  // The name "a" appears twice, and all three members are kept in input order rather than the
  // later one replacing the earlier. Leading whitespace and a trailing CRLF around the whole value
  // are accepted.
  ASSERT_TRUE(ParseJson(" {\"a\": [1, -2.5e3, true, false, null, \"x\"], \"b\": {\"c\": {}}, \"a\": 0}\r\n", &v));
  ASSERT_EQ(v.type, JsonValue::kObject);
  ASSERT_EQ(v.members.size(), 3u);
  const JsonValue* a = v.Find("a");  // the first of a repeated name
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->type, JsonValue::kArray);
  ASSERT_EQ(a->items.size(), 6u);
  EXPECT_EQ(a->items[0].number, 1);
  // -2.5e3 has to come back as the exact value -2500, so the exponent is applied to the fraction.
  EXPECT_EQ(a->items[1].number, -2500);
  EXPECT_TRUE(a->items[2].boolean);
  EXPECT_EQ(a->items[3].type, JsonValue::kBool);
  EXPECT_FALSE(a->items[3].boolean);
  EXPECT_EQ(a->items[4].type, JsonValue::kNull);
  EXPECT_EQ(a->items[5].text, "x");
  EXPECT_EQ(v.Find("b")->Find("c")->type, JsonValue::kObject);
  EXPECT_EQ(v.Find("missing"), nullptr);
}

TEST(Json, DecodesEscapesAndSurrogatePairsToUtf8) {
  const struct {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u65e5")", "A\xc3\xa9\xe6\x97\xa5"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\xe6\x97\xa5\"", "\xe6\x97\xa5"},
      {R"("\u0000")", std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    JsonValue v;
    ASSERT_TRUE(ParseJson(c.text, &v)) << c.text;
    EXPECT_EQ(v.text, c.value) << c.text;
  }
}

TEST(Json, RejectsWhatIsNotStrictJson) {
  // Beyond syntax errors, these cover a number that overflows (1e999) and a lone or unpaired
  // surrogate escape. They also cover raw control, invalid, overlong and surrogate-encoding bytes
  // inside a string, and anything after one complete value.
  for (const char* text : {"", " ", "{\"a\":1,}", "[1,]", "[,1]", "01", "1.", ".5", "+1", "1e", "-", "--1", "1e999",
                           "'x'", "{\"a\" 1}", "{a:1}", "{\"a\":}", "nul", "truex", "[", "]", "\"abc", "\"\\q\"",
                           "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"\x01\"", "\"\xff\"",
                           "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "[] []", "{} x", "\"a\"\"b\""})
  {
    JsonValue v;
    EXPECT_FALSE(ParseJson(text, &v)) << text;
  }
}

TEST(Json, NestingIsBoundedAt64) {
  JsonValue v;
  // 64 nested arrays is the deepest accepted and 65 fails. 100000 opening brackets with no closing
  // ones must also fail.
  EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']'), &v));
  EXPECT_FALSE(ParseJson(std::string(65, '[') + std::string(65, ']'), &v));
  EXPECT_FALSE(ParseJson(std::string(100000, '['), &v));
}

TEST(Json, WrittenStringsEscapeWhatTheyMustAndReadBack) {
  const struct {
    std::string value;
    std::string written;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
      {"\xe6\x97\xa5.log", "\"\xe6\x97\xa5.log\""},
      {"bad\xff" "byte", "\"bad\xef\xbf\xbd" "byte\""},  // not UTF-8: U+FFFD
      {"\xc3", "\"\xef\xbf\xbd\""},                     // cut sequence
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(&out, c.value);
    EXPECT_EQ(out, c.written);
  }
  // Every ASCII byte from NUL to DEL is written and read back to the same string, so the writer's
  // escapes are all ones the reader accepts.
  std::string ascii;
  for (int i = 0; i < 128; ++i) ascii += static_cast<char>(i);
  std::string out;
  AppendJsonString(&out, ascii);
  JsonValue back;
  ASSERT_TRUE(ParseJson(out, &back));
  EXPECT_EQ(back.text, ascii);
}
