// Batches, acknowledgements, the HTTP exchange, argument checks and retry timing.
#include <gtest/gtest.h>
#include <json/json.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "bytes.h"
#include "wire.h"

using namespace snq;

namespace Json {
// How GoogleTest shows a value in a failure: JsonCpp is built without its stream operators
// (scripts/lib/deps.sh).
void PrintTo(const Value& value, std::ostream* out) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  *out << StyledWriter().write(value);
#pragma GCC diagnostic pop
}
}  // namespace Json

namespace {

// Every record has the same id, kind and name; only the application and the length of its single
// field (key 51) vary, because those are what the batch test groups and budgets by.
Record MakeRecord(const std::string& appId, size_t fieldBytes) {
  Record r;
  r.id = std::string(32, 'c');
  r.kind = 1;
  r.appId = appId;
  r.appName = "win_installer";
  r.fields = {{51, std::string(fieldBytes, 'f')}};
  return r;
}

// A complete 200 head that announces a chunked body, so the cases built on it test only the chunk
// lines that follow.
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// The answer as the client reads it when `pieces` bytes come per receive (0: all at once): the
// first verdict that is not kIncomplete, and at the end the verdict with the peer closed.
HttpParse ReadInPieces(const std::string& data, size_t pieces, HttpResponse* response) {
  // Zero means a single piece holding the whole answer, so the loop below runs exactly once.
  if (pieces == 0) pieces = data.size();
  // The bound data.size() + pieces lets a last, shorter piece run: for 10 bytes in pieces of 4,
  // have takes 4, 8 and then 12, which is clamped to 10, and the loop stops at 16.
  for (size_t have = pieces; have < data.size() + pieces; have += pieces) {
    const bool all = have >= data.size();
    // Each step reparses the whole prefix from the start with the peer still open, which is how a
    // client holding that many bytes would judge them.
    HttpParse state = ParseHttpResponse(data.substr(0, all ? data.size() : have), false, response);
    if (state != HttpParse::kIncomplete) return state;
  }
  // Reached only when every prefix was still incomplete; the verdict then comes from the same
  // bytes with the connection ended.
  return ParseHttpResponse(data, true, response);
}

// When the text is not JSON, this fails the current test with the reader's message and returns
// whatever root holds.
Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << errors;
  return root;
}

// A base64 value that does not decode is recorded as a test failure rather than stopping the test.
std::string Decoded(const Json::Value& base64) {
  std::string bytes;
  EXPECT_TRUE(Base64Decode(base64.asString(), &bytes));
  return bytes;
}

}  // namespace

// Records 0, 1, 3 and 4 belong to A and record 2 to B. The first record decides the application,
// and B's record is passed over while order is kept. The batch stops at whichever limit is reached
// first: with 100-byte fields and a 250-byte budget, records 0 and 1 go and the next A record
// would not fit.
TEST(Batch, TakesTheOldestRecordsOfOneApplicationWithinTheLimits) {
  const std::vector<Record> records = {MakeRecord("A", 100), MakeRecord("A", 100), MakeRecord("B", 100),
                                       MakeRecord("A", 100), MakeRecord("A", 100)};
  const struct {
    size_t maxRecords, maxBytes;
    std::vector<size_t> expected;
  } cases[] = {
      {10, 10000, {0, 1, 3, 4}},
      {2, 10000, {0, 1}},
      {10, 250, {0, 1}},
      {10, 50, {0}},  // a record larger than the budget still goes, alone
  };
  for (const auto& c : cases)
    EXPECT_EQ(SelectBatch(records, c.maxRecords, c.maxBytes), c.expected) << c.maxRecords << " " << c.maxBytes;
  // An empty list gives an empty batch rather than an error.
  EXPECT_TRUE(SelectBatch({}, 10, 10).empty());
}

// The field "\0\xff" and file content that contains a NUL check that raw bytes survive the base64
// round trip. The quote and UTF-8 in the file name check JSON escaping.
TEST(Batch, BodyCarriesEveryValueWithBytesInBase64) {
  Record r;
  r.id = "0123456789abcdef0123456789abcdef";
  r.kind = 4;
  r.time = 1797080000;
  r.ints = {{50, 2}, {50, -3}};
  r.fields = {{51, "0001"}, {55, "C:\\t\\crash.dmp"}, {52, std::string("\0\xff", 2)}};
  AttachedFile file;
  file.name = "crash \"\xe6\x97\xa5\".dmp";  // escaped and UTF-8
  file.size = 1234;
  file.truncated = true;
  file.content = std::string("MDMP\0\1", 6);
  r.files = {file};
  // The header carries the application id and name, a 32-character mid and a dropped count of 3.
  // The body is read back with JsonCpp, so the test checks values, not formatting.
  Json::Value body = ParseJson(BuildBatchBody({"83354750", "win_installer", std::string(32, 'd'), 3}, {&r}));

  EXPECT_EQ(body["app_id"], "83354750");
  EXPECT_EQ(body["app_name"], "win_installer");
  EXPECT_EQ(body["mid"], std::string(32, 'd'));
  EXPECT_EQ(body["dropped"], 3);
  ASSERT_EQ(body["records"].size(), 1u);
  const Json::Value& item = body["records"][0];
  EXPECT_EQ(item["id"], r.id);
  EXPECT_EQ(item["kind"], 4);
  EXPECT_EQ(item["time"].asInt64(), 1797080000);
  ASSERT_EQ(item["ints"].size(), 2u);
  // Both pairs with key 50 come back as [key, value] arrays, so a repeated key is kept, not
  // merged.
  EXPECT_EQ(item["ints"][1][0], 50);
  EXPECT_EQ(item["ints"][1][1], -3);
  ASSERT_EQ(item["fields"].size(), 3u);
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    EXPECT_EQ(item["fields"][i][0], r.fields[i].first);
    EXPECT_EQ(Decoded(item["fields"][i][1]), r.fields[i].second);
  }
  ASSERT_EQ(item["files"].size(), 1u);
  // The test never sets a key on AttachedFile; key 55 is the one under which r.fields holds the
  // dump path.
  EXPECT_EQ(item["files"][0]["key"], 55);
  EXPECT_EQ(item["files"][0]["name"], file.name);
  EXPECT_EQ(item["files"][0]["size"], 1234);
  EXPECT_EQ(item["files"][0]["truncated"], true);
  EXPECT_EQ(Decoded(item["files"][0]["content"]), file.content);
}

// Only a JSON object whose "acked" member is an array of strings is accepted. Other members may
// sit beside it, but trailing text, an empty body, a bare array or a non-string entry is refused.
TEST(Ack, OnlyAnObjectWithAListOfStringsIsAnAnswer) {
  const struct {
    const char* body;
    bool ok;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"acked": ["a", "b"]})", true, {"a", "b"}},
      {R"({"acked": [], "other": {"x": [1]}})", true, {}},
      {R"({})", false, {}},
      {R"({"acked": "a"})", false, {}},
      {R"({"acked": ["a", 1]})", false, {}},
      {R"([["a"]])", false, {}},
      {R"({"acked": ["a"]} trailing)", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    // ids starts non-empty, so an accepted answer must replace its contents rather than append to
    // them.
    std::vector<std::string> ids = {"untouched"};
    EXPECT_EQ(ParseAckBody(c.body, &ids), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(ids, c.ids) << c.body;
    }
  }
}

// The body "{}" gives Content-Length 2, the port is added to the Host line, and an IPv6 literal is
// bracketed.
TEST(HttpRequest, PostNamesHostAndLengthAndClosesTheConnection) {
  EXPECT_EQ(BuildPostRequest("127.0.0.1", 8080, "/snq/v1/events", "{}"),
            "POST /snq/v1/events HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
            "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  // On port 80 the Host line names the host alone.
  EXPECT_NE(BuildPostRequest("pkg.example.com", 80, "/p", "").find("\r\nHost: pkg.example.com\r\n"), std::string::npos);
  EXPECT_NE(BuildPostRequest("::1", 81, "/p", "").find("\r\nHost: [::1]:81\r\n"), std::string::npos);
}

TEST(HttpResponse, ParsesCompleteAnswersAndRejectsBrokenOnes) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\nok";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\n\r\n";
  // Each case gives the bytes, whether the peer has closed, and the expected verdict; status and
  // body are compared only for kComplete. A head with neither length nor chunked coding reads its
  // body until close, so the 400 answer is complete only once closed. A 100 Continue head is
  // skipped, and a 204 has no body whatever its Content-Length says. 4294967298 is 2^32 + 2, which
  // would read as 2 if cut to 32 bits. Chunk sizes 40001 and ffffffff are refused with nothing
  // after them, before any data arrives.
  const struct {
    std::string data;
    bool closed;
    HttpParse state;
    int status;
    std::string body;
  } cases[] = {
      {ok, false, HttpParse::kComplete, 200, "ok"},
      {ok.substr(0, ok.size() - 1), false, HttpParse::kIncomplete, 0, ""},
      {ok.substr(0, ok.size() - 1), true, HttpParse::kInvalid, 0, ""},
      {ok.substr(0, 20), false, HttpParse::kIncomplete, 0, ""},
      {"HTTP/1.0 400 Bad Request\r\n\r\n{\"error\": \"x\"}", true, HttpParse::kComplete, 400, "{\"error\": \"x\"}"},
      {"HTTP/1.0 400 Bad Request\r\n\r\n{\"error\"", false, HttpParse::kIncomplete, 0, ""},
      {chunked, false, HttpParse::kComplete, 200, "Wikipedia"},
      {chunked.substr(0, chunked.size() - 2), false, HttpParse::kIncomplete, 0, ""},
      {chunked.substr(0, chunked.size() - 2), true, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, HttpParse::kComplete, 200, ""},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, HttpParse::kComplete, 204, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nok", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/2 200\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 2x0 OK\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200OK\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"SSH-2.0-OpenSSH\r\n", true, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'a'), false, HttpParse::kInvalid, 0, ""},
      // Chunk sizes: ones that no answer can hold are refused, whatever follows (fffffffe + 2 wraps
      // to 0 in a 32-bit size_t).
      {kChunkedHead + "fffffffe\r\nfffffffe\r\n0\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {kChunkedHead + "ffffffff\r\n", false, HttpParse::kInvalid, 0, ""},
      {kChunkedHead + "40001\r\n", false, HttpParse::kInvalid, 0, ""},
      {kChunkedHead + "20000\r\n" + std::string(0x20000, 'a') + "\r\n20001\r\n", false, HttpParse::kInvalid, 0, ""},
      {kChunkedHead + "1;" + std::string(62, 'x') + "\r\na\r\n0\r\n\r\n", false, HttpParse::kComplete, 200, "a"},
      {kChunkedHead + "1;" + std::string(63, 'x') + "\r\na\r\n0\r\n\r\n", false, HttpParse::kInvalid, 0, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967298\r\n\r\nok", false, HttpParse::kInvalid, 0, ""},
  };
  // ASSERT stops at the first wrong verdict, so the status and body checks never run on a
  // mismatched case.
  for (const auto& c : cases) {
    HttpResponse response;
    ASSERT_EQ(ParseHttpResponse(c.data, c.closed, &response), c.state) << c.data.substr(0, 80);
    if (c.state != HttpParse::kComplete) continue;
    EXPECT_EQ(response.status, c.status) << c.data;
    EXPECT_EQ(response.body, c.body) << c.data;
  }
}

// Feeds each answer whole and in several piece sizes, and requires the same verdict, plus the same
// status and body when complete. headAtLimit is padded so that the head reaches exactly 16 KiB
// before its blank line, and then one byte more.
TEST(HttpResponse, VerdictDependsOnTheBytesNotOnHowTheyArrive) {
  const size_t kHeadLimit = 16 * 1024;
  const std::string headAtLimit = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX: ";
  const std::string answers[] = {
      // Lines at and just past the limits, where a split used to change the verdict.
      kChunkedHead + "1;" + std::string(62, 'x') + "\r\na\r\n0\r\n\r\n",
      kChunkedHead + "1;" + std::string(63, 'x') + "\r\na\r\n0\r\n\r\n",
      kChunkedHead + "1;" + std::string(200, 'x') + "\r\na\r\n0\r\n\r\n",
      kChunkedHead + "2\r\nab\r\r\n0\r\n\r\n",
      headAtLimit + std::string(kHeadLimit - headAtLimit.size(), 'a') + "\r\n\r\nok",
      headAtLimit + std::string(kHeadLimit - headAtLimit.size() + 1, 'a') + "\r\n\r\nok",
      kChunkedHead + "fffffffe\r\nfffffffe\r\n0\r\n\r\n",
      kChunkedHead + "4\r\nWiki\r\n5;x=1\r\npedia\r\n0\r\nTrailer: x\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcextra",
      "HTTP/1.0 200 OK\r\n\r\nuntil close",
  };
  for (const std::string& answer : answers) {
    HttpResponse whole;
    const HttpParse expected = ReadInPieces(answer, 0, &whole);
    // Small and odd piece sizes split CRLF pairs, chunk-size lines and header lines at many
    // different points.
    for (size_t pieces : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{1000}}) {
      HttpResponse split;
      ASSERT_EQ(ReadInPieces(answer, pieces, &split), expected) << pieces << ": " << answer.substr(0, 120);
      // For an answer that is refused or stays incomplete, only the verdict must agree.
      if (expected != HttpParse::kComplete) continue;
      EXPECT_EQ(split.status, whole.status);
      EXPECT_EQ(split.body, whole.body);
    }
  }
}

// About 262 KB of chunk-size lines that wrap `size + 2` around: each used to append the rest of
// the answer again, until std::length_error ended the host process.
TEST(HttpResponse, HostileChunkSizesAreRefusedQuicklyWithoutThrowing) {
  // The answer is nothing but repeated fffffffe size lines, about 262 KB in all, with no chunk
  // data between them.
  std::string answer = kChunkedHead;
  while (answer.size() < 262 * 1000) answer += "fffffffe\r\n";
  HttpResponse response;
  HttpParse state = HttpParse::kIncomplete;
  // Both parses, with the peer open and with it closed, must finish without throwing and within
  // one second by the millisecond tick count.
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_NO_THROW(state = ParseHttpResponse(answer, false, &response));
  EXPECT_NO_THROW(state = ParseHttpResponse(answer, true, &response));
  EXPECT_EQ(state, HttpParse::kInvalid);
  EXPECT_LT(::GetTickCount64() - start, 1000u);
}

// Null and empty hosts are refused, and so are spaces, slashes, quotes, CR/LF, '?' and '@', and a
// leading '-' or '.'. IPv6 literals and underscores are accepted.
TEST(Args, HostsAndPorts) {
  for (const char* host : {"127.0.0.1", "localhost", "pkg.velmor.com", "::1", "a-b_c.example"})
    EXPECT_TRUE(IsValidHost(host)) << host;
  for (const char* host : {static_cast<const char*>(nullptr), "", "a b", "host/path", "\"h\"", "-h", ".h", "h\r\n",
                           "h?x", "h@x"})
    EXPECT_FALSE(IsValidHost(host)) << (host ? host : "(null)");
  // 254 characters is refused as too long.
  EXPECT_FALSE(IsValidHost(std::string(254, 'a').c_str()));
  // Valid ports run from 1 to 65535 inclusive.
  for (int port : {1, 80, 65535}) EXPECT_TRUE(IsValidPort(port)) << port;
  for (int port : {0, -1, 65536, 1 << 30}) EXPECT_FALSE(IsValidPort(port)) << port;
}

TEST(Args, IdentityKeyAndCertificates) {
  EXPECT_TRUE(IsValidAppId("83354750"));
  EXPECT_TRUE(IsValidAppKey("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(IsValidAppName("win_installer"));
  std::string der;
  EXPECT_TRUE(DecodeCertificateText("TUlJQklq", &der));
  EXPECT_EQ(der, "MIIBIj");
  // CR/LF line breaks are skipped, as PEM text wraps; a space inside the text is refused.
  EXPECT_TRUE(DecodeCertificateText("TUlJ\r\nQklq\n", &der));  // PEM-style lines
  EXPECT_EQ(der, "MIIBIj");
  for (const char* bad : {static_cast<const char*>(nullptr), "", "a b", "\x01"}) {
    EXPECT_FALSE(IsValidAppId(bad));
    EXPECT_FALSE(IsValidAppName(bad));
    EXPECT_FALSE(DecodeCertificateText(bad, &der));
  }
  // An app key must be exactly 32 hex digits: 31 or 33 digits, or a 'g', is refused.
  for (const char* key : {static_cast<const char*>(nullptr), "", "0123456789abcdef0123456789abcde",
                          "0123456789abcdef0123456789abcdef0", "0123456789abcdef0123456789abcdeg"})
    EXPECT_FALSE(IsValidAppKey(key)) << (key ? key : "(null)");
  // A three-character group, text that is only line breaks, and characters outside base64 are all
  // refused.
  for (const char* bad : {"not base64!", "TUl", "\r\n", "TUlJ Qklq"}) EXPECT_FALSE(DecodeCertificateText(bad, &der)) << bad;
}

// A path must start with '/' and hold no space, control character or DEL, so it cannot break the
// request line; an absolute URL is refused.
TEST(Args, RequestPathsFitTheRequestLine) {
  for (const char* path : {"/", "/installer/package/index", "/a?b=c&d=%20"}) EXPECT_TRUE(IsValidRequestPath(path)) << path;
  for (const char* path : {static_cast<const char*>(nullptr), "", "installer/package/index", "/a b", "/a\r\nHost: x",
                           "/\x7f", "http://host/p"})
    EXPECT_FALSE(IsValidRequestPath(path)) << (path ? path : "(null)");
  // With the slash, 2048 characters is the longest path accepted; 2049 is refused.
  EXPECT_TRUE(IsValidRequestPath(("/" + std::string(2047, 'a')).c_str()));
  EXPECT_FALSE(IsValidRequestPath(("/" + std::string(2048, 'a')).c_str()));
}

// The scheme is matched without regard to case and must be http or https, followed by a non-empty
// host. Userinfo with no host, leading or inner spaces, newlines, other schemes, and drive or UNC
// paths are all refused.
TEST(Args, OnlyHttpAndHttpsUrlsWithAHostOpen) {
  for (const char* url : {"http://www.velmor.com", "https://127.0.0.1:18482/license-agreement?x=1#y", "HTTP://A.B/"})
    EXPECT_TRUE(IsOpenableUrl(url)) << url;
  for (const char* url : {static_cast<const char*>(nullptr), "", "http://", "https://", "http:///etc", "http://?q",
                          "http://@evil", "http:/x", "ftp://host/", "file:///C:/windows/system32/calc.exe",
                          "C:\\windows\\notepad.exe", "javascript:alert(1)", "mailto:a@b.c", " http://x",
                          "http://exa mple.com", "http://x\n", "httpx://host", "\\\\server\\share\\a.exe"})
    EXPECT_FALSE(IsOpenableUrl(url)) << (url ? url : "(null)");
}

TEST(Retry, DelaysDoubleFromHalfASecondToThirtySecondsWithJitterInTheUpperHalf) {
  for (uint32_t attempt = 0; attempt < 40; ++attempt) {
    // The full delay is 500 << attempt ms: 500, 1000 and so on up to 16000 at attempt 5. From
    // attempt 6 the cap of 30000 applies, because 32000 would exceed it. Checking attempts up to
    // 39 shows that large counts stay capped.
    const uint32_t full = attempt < 6 ? 500u << attempt : 30000u;
    // Every delay lies between half the full delay and the full delay: at attempt 3 that is 2000
    // to 4000 ms.
    for (uint32_t random : {0u, 1u, 12345u, 0x7fffffffu, 0xffffffffu}) {
      const uint32_t delay = RetryDelayMs(attempt, random);
      EXPECT_GE(delay, full / 2) << attempt;
      EXPECT_LE(delay, full) << attempt;
    }
  }
  // Two random inputs at the same attempt must give different delays, so the random value really
  // feeds the jitter.
  EXPECT_NE(RetryDelayMs(3, 1), RetryDelayMs(3, 2));
}
