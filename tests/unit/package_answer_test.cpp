/*
 * Tests the package answer path. BuildPackageRequestBody writes the request JSON,
 * UnwrapOuterAnswer checks the outer reply and returns its data string, ParseInnerAnswer turns the
 * inner JSON into a PackageInfo, and SortUrlsByRank orders its URLs. Failures are thrown as C
 * strings, so each table compares the exact text thrown. Further tests pin how JsonCpp reads
 * fractions, exponents and deep nesting, and how it writes doubles.
 */
#include "service/package_answer.h"

#include <json/writer.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

TEST(PackageAnswer, RequestBodyIsStyledJson) {
  // The writer emits keys in alphabetical order with three-space indents and a trailing newline;
  // an empty version is replaced by a fixed default.
  EXPECT_EQ(BuildPackageRequestBody("3.2.1.0"),
            "{\n   \"app_id\" : \"83354750\",\n   \"seed\" : {\n      \"dependency\" : \"\",\n"
            "      \"hardware\" : \"\",\n      \"network\" : \"\",\n      \"system\" : \"\"\n   },\n"
            "   \"version\" : \"3.2.1.0\"\n}\n");
  EXPECT_NE(BuildPackageRequestBody("").find("\"version\" : \"0.9.0.1\""), std::string::npos);
}

TEST(PackageAnswer, UnwrapAndParseFailures) {
  struct Case {
    std::string outer;
    std::string thrown;
  } outers[] = {
      {"not json", "Json parse error"},
      {R"({"code":0})", "member doesn't exit"},
      {R"({"data":"x"})", "member doesn't exit"},
      {R"({"code":1,"data":"x"})", "member doesn't exit"},
      {R"({"code":"0","data":"x"})", "member doesn't exit"},
      {R"({"code":0,"data":5})", "member doesn't exit"},
      {R"([1,2])", "member doesn't exit"},
  };
  // The outer answer passes only when code is a number equal to 0 and data is a string; every
  // other shape, a top-level array included, throws the same text.
  for (const Case& c : outers) {
    try {
      UnwrapOuterAnswer(c.outer);
      ADD_FAILURE() << "accepted " << c.outer;
    } catch (const char* text) {
      EXPECT_EQ(text, c.thrown) << c.outer;
    }
  }
  // Inner failures are checked stage by stage: empty input, unparsable JSON, info not an object or
  // urls not an array, then a wrong field type, a negative rank, or a URL entry that is not an
  // object.
  Case inners[] = {
      {"", "decrypt data empty"},
      {"{", "parse decrypt data error"},
      {R"({"info":{}})", "member not exist"},
      {R"({"urls":[]})", "member not exist"},
      {R"({"info":[],"urls":[]})", "member not exist"},
      {R"({"info":{},"urls":[{"id":1,"url":"u","rank":-1}]})", "invalid package answer"},
      {R"({"info":{},"urls":[{"id":"1","url":"u","rank":1}]})", "invalid package answer"},
      {R"({"info":{},"urls":[{"id":1,"url":7,"rank":1}]})", "invalid package answer"},
      {R"({"info":{"version":3},"urls":[]})", "invalid package answer"},
      {R"({"info":{"size":{}},"urls":[]})", "invalid package answer"},
      {R"({"info":{},"urls":[5]})", "invalid package answer"},
  };
  for (const Case& c : inners) {
    try {
      ParseInnerAnswer(c.outer);
      ADD_FAILURE() << "accepted " << c.outer;
    } catch (const char* text) {
      EXPECT_EQ(text, c.thrown) << c.outer;
    }
  }
}

TEST(PackageAnswer, SizesAndDefaults) {
  struct Case {
    std::string info;
    int64_t size, origin;
  } cases[] = {
      {R"({})", kDefaultPackageSize, kDefaultPackageOriginSize},
      {R"({"size":"0","origin_size":0})", kDefaultPackageSize, kDefaultPackageOriginSize},
      {R"({"size":"abc","origin_size":"-7"})", kDefaultPackageSize, kDefaultPackageOriginSize},
      {R"({"size":"67108864","origin_size":6442450944})", 67108864, 6442450944LL},
  };
  for (const Case& c : cases) {
    // Sizes may be strings or numbers; zero, negative and non-numeric values fall back to the
    // defaults, while 6442450944 (6 GiB) is kept in full past 32 bits.
    PackageInfo info = ParseInnerAnswer(R"({"info":)" + c.info + R"(,"urls":[]})");
    EXPECT_EQ(info.size, c.size) << c.info;
    EXPECT_EQ(info.origin_size, c.origin) << c.info;
  }
  // A URL entry with no fields is accepted with id 0, rank 0 and an empty url.
  PackageInfo sparse = ParseInnerAnswer(R"({"info":{},"urls":[{}]})");
  ASSERT_EQ(sparse.urls.size(), 1u);
  EXPECT_EQ(sparse.urls[0].id, 0);
  EXPECT_EQ(sparse.urls[0].rank, 0u);
  EXPECT_EQ(sparse.urls[0].url, "");
}

TEST(PackageAnswer, NestingPastTheReadersLimitIsAParseError) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deepObject = R"({"code":0,"data":)" + std::string(5000, '[') + "\"x\"" + std::string(5000, ']') + "}";
  // The second input nests 5000 levels inside data, so it fails while parsing rather than at the
  // data type check; both give the outer parse error text.
  for (const std::string& outer : {deep, deepObject}) {
    try {
      UnwrapOuterAnswer(outer);
      ADD_FAILURE() << "accepted";
    } catch (const char* text) {
      EXPECT_STREQ(text, "Json parse error");
    }
  }
  try {
    // The same depth inside the inner answer gives the inner parse error text instead.
    ParseInnerAnswer(R"({"info":{},"urls":)" + deep + "}");
    ADD_FAILURE() << "accepted";
  } catch (const char* text) {
    EXPECT_STREQ(text, "parse decrypt data error");
  }
}

TEST(PackageAnswer, UrlsGoLargestRankFirstInServerOrderAndInLittleTimeForManyUrls) {
  std::vector<PackageUrl> urls = {{1, "a", 5}, {2, "b", 9}, {3, "c", 5}, {4, "d", 0}, {5, "e", 9}};
  // Rank 9 comes first with ids 2 then 5 in input order, then rank 5 with ids 1 and 3, then rank 0
  // with id 4.
  SortUrlsByRank(urls);
  std::vector<int32_t> ids;
  for (const PackageUrl& url : urls) ids.push_back(url.id);
  EXPECT_EQ(ids, (std::vector<int32_t>{2, 5, 1, 3, 4}));

  // An answer of 70,000 URLs (some 1.5 MB): a quadratic sort takes many seconds over it.
  std::string inner = R"({"info":{},"urls":[)";
  for (int i = 0; i < 70000; ++i) {
    if (i) inner += ',';
    inner += R"({"id":)" + std::to_string(i) + R"(,"url":"u","rank":)" + std::to_string(i % 97) + "}";
  }
  inner += "]}";
  PackageInfo info = ParseInnerAnswer(inner);
  ASSERT_EQ(info.urls.size(), 70000u);
  const auto start = std::chrono::steady_clock::now();
  SortUrlsByRank(info.urls);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Ranks cycle through 0..96, so there are many ties; ids rise with position, so rank descending
  // then id ascending proves the ties kept server order.
  for (size_t i = 1; i < info.urls.size(); ++i) {
    const PackageUrl& a = info.urls[i - 1];
    const PackageUrl& b = info.urls[i];
    ASSERT_TRUE(a.rank > b.rank || (a.rank == b.rank && a.id < b.id)) << i;
  }
}

// Numbers with a fraction or an exponent take JsonCpp's double path (its number reader); the
// outer code must compare equal to 0 and a size becomes its whole part. Out of range is no number.
TEST(PackageAnswer, FractionAndExponentNumbers) {
  EXPECT_EQ(UnwrapOuterAnswer(R"({"code":0.0,"data":"x"})"), "x");
  EXPECT_EQ(UnwrapOuterAnswer(R"({"code":-0e5,"data":"x"})"), "x");
  // 1e-300 is tiny but not zero, so it fails the code check.
  EXPECT_THROW(UnwrapOuterAnswer(R"({"code":1e-300,"data":"x"})"), const char*);
  EXPECT_THROW(UnwrapOuterAnswer(R"({"code":1e400,"data":"x"})"), const char*);
  EXPECT_THROW(UnwrapOuterAnswer(R"({"code":1e,"data":"x"})"), const char*);
  struct Case {
    const char* size;
    int64_t parsed;
  } sizes[] = {{"12345.0", 12345}, {"1.5e3", 1500}, {"2E+2", 200}, {"99.99", 99}, {"-1.0", kDefaultPackageSize}};
  // 1.5e3 reads as 1500.0 and keeps its whole part, 99.99 is truncated to 99 rather than rounded,
  // and -1.0 is negative so the default applies.
  for (const Case& c : sizes) {
    const std::string inner = std::string(R"({"info":{"version":"1","size":)") + c.size +
                              R"(,"origin_size":5000,"md5":"A"},"urls":[]})";
    EXPECT_EQ(ParseInnerAnswer(inner).size, c.parsed) << c.size;
  }
}

// The request body is written by JsonCpp, whose doubles go through msvcrt's printf in this build:
// the texts must be C99's ("%.17g": two exponent digits at least, shortest form of the digits).
TEST(PackageAnswer, JsonWritesDoublesAsC99PrintfDoes) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.10000000000000001"},     {1e20, "1e+20"},          {-2.5e-07, "-2.4999999999999999e-07"},
      {123.456, "123.456"},             {3.0, "3.0"},             {1e100, "1e+100"},
      {5e-324, "4.9406564584124654e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-05, "1.0000000000000001e-05"}, {0.30000000000000004, "0.30000000000000004"}, {-0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    Json::FastWriter writer;
    // FastWriter writes the bare number and a newline; whole values keep a trailing .0, as 3.0 and
    // -0.0 show.
    EXPECT_EQ(writer.write(Json::Value(c.value)), std::string(c.text) + "\n") << c.text;
  }
}
