/*
 * Tests the package-info client in two layers. The first layer covers the free functions that
 * build the request body, unwrap the outer {code,data} answer and parse the inner package JSON.
 * The second runs CPkgInfo end to end against a SocketPeer on loopback. Each CPkgInfo test points
 * the setup at the peer's port, polls GetState until it leaves kWorking, then checks the stored
 * fields, the URL order and how many connections the peer counted. Parse failures are thrown as
 * const char* messages, which the tests compare exactly.
 */
#include "service/pkg_info.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_binding.h"
#include "socket_peer.h"

namespace {

// Builds a complete HTTP 200 response whose Content-Length is the body's byte count, so a client
// reading by length stops right after the body; a 10-byte body gets Content-Length: 10.
std::string HttpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The outer answer carrying `inner` (the stand-in library unwraps by identity).
std::string Wrapped(const std::string& inner) {
  std::string escaped;
  // Quotes and backslashes get a backslash so the inner JSON can sit inside a JSON string; {"a":1}
  // becomes {\"a\":1}.
  for (char c : inner) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // A numeric code of 0 with a string data member is the one outer shape the failure table below
  // lets through.
  return HttpAnswer("{\"code\":0,\"data\":\"" + escaped + "\"}");
}

// The installerVersion set here is the version that ends up in the request body, as the request
// check in AnswerIsStoredWithUrlsByRank shows.
PkgInfoSetup SetupFor(ILoggerServer* logger, uint16_t port) {
  PkgInfoSetup setup;
  setup.logger = logger;
  setup.host = "localhost";
  setup.fallbackAddress = "127.0.0.1";
  setup.port = port;
  setup.installerVersion = "1.2.3.4";
  setup.socketTimeoutMs = 2000;
  return setup;
}

// Polls every 20 ms while the state is kWorking and gives up after ms milliseconds of sleeping. It
// returns whatever state it then has, so a hung client shows up as kWorking instead of blocking
// the test.
int WaitForState(IPkgInfo& info, int ms = 10000) {
  for (int waited = 0; info.GetState() == IPkgInfo::kWorking && waited < ms; waited += 20) ::Sleep(20);
  return info.GetState();
}

// Two URLs share rank 5, so the expected order b, a, c checks both the descending-rank sort and
// how the tie between ids 1 and 3 comes out.
const char* kGoodInner =
    R"({"info":{"package_name":"TalvoPDF","version":"3.2.1.0","size":"1000","origin_size":5000,"md5":"ABCDEF"},)"
    R"("urls":[{"id":1,"url":"http://a/1.exe","rank":5},{"id":2,"url":"http://b/2.exe","rank":9},)"
    R"({"id":3,"url":"http://c/3.exe","rank":5}]})";

}  // namespace

TEST(PackageAnswer, RequestBodyIsStyledJson) {
  // The exact string pins the layout: three-space indent, keys in sorted order, empty seed fields
  // and a trailing newline.
  EXPECT_EQ(BuildPackageRequestBody("3.2.1.0"),
            "{\n   \"app_id\" : \"83354750\",\n   \"seed\" : {\n      \"dependency\" : \"\",\n"
            "      \"hardware\" : \"\",\n      \"network\" : \"\",\n      \"system\" : \"\"\n   },\n"
            "   \"version\" : \"3.2.1.0\"\n}\n");
  // An empty version is not sent as empty; the body then carries 0.9.0.1.
  EXPECT_NE(BuildPackageRequestBody("").find("\"version\" : \"0.9.0.1\""), std::string::npos);
}

// Numbers with a fraction or an exponent take JsonCpp's double path (its number reader); the
// outer code must compare equal to 0 and a size becomes its whole part. Out of range is no number.
TEST(PackageAnswer, FractionAndExponentNumbers) {
  EXPECT_EQ(UnwrapOuterAnswer(R"({"code":0.0,"data":"x"})"), "x");
  EXPECT_EQ(UnwrapOuterAnswer(R"({"code":-0e5,"data":"x"})"), "x");
  // 1e-300 is tiny but not zero, so it is rejected like any nonzero code.
  EXPECT_THROW(UnwrapOuterAnswer(R"({"code":1e-300,"data":"x"})"), const char*);
  EXPECT_THROW(UnwrapOuterAnswer(R"({"code":1e400,"data":"x"})"), const char*);
  // An exponent marker with no digits makes the text invalid JSON, giving the same thrown type as
  // a wrong code.
  EXPECT_THROW(UnwrapOuterAnswer(R"({"code":1e,"data":"x"})"), const char*);
  struct Case {
    const char* size;
    int64_t parsed;
  } sizes[] = {{"12345.0", 12345}, {"1.5e3", 1500}, {"2E+2", 200}, {"99.99", 99}, {"-1.0", kDefaultPackageSize}};
  for (const Case& c : sizes) {
    // The size goes in unquoted, so these cases take the numeric path rather than the
    // quoted-string form used in kGoodInner.
    const std::string inner = std::string(R"({"info":{"version":"1","size":)") + c.size +
                              R"(,"origin_size":5000,"md5":"A"},"urls":[]})";
    EXPECT_EQ(ParseInnerAnswer(inner).size, c.parsed) << c.size;
  }
}

// Only text that is not JSON gets the parse message. A missing member, a nonzero or string code, a
// non-string data or a top-level array all share the member message.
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
  for (const Case& c : outers) {
    try {
      UnwrapOuterAnswer(c.outer);
      ADD_FAILURE() << "accepted " << c.outer;
    } catch (const char* text) {
      EXPECT_EQ(text, c.thrown) << c.outer;
    }
  }
  // Inner failures fall into tiers. Empty text and unparsable text each have their own message. A
  // missing urls, or an info that is missing or not an object, gives the member message. Wrongly
  // typed fields, a non-object URL entry or a negative rank give the invalid-answer message.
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
    PackageInfo info = ParseInnerAnswer(R"({"info":)" + c.info + R"(,"urls":[]})");
    EXPECT_EQ(info.size, c.size) << c.info;
    EXPECT_EQ(info.origin_size, c.origin) << c.info;
  }
  // A URL entry with no members is accepted, with each field taking zero or empty.
  PackageInfo sparse = ParseInnerAnswer(R"({"info":{},"urls":[{}]})");
  ASSERT_EQ(sparse.urls.size(), 1u);
  EXPECT_EQ(sparse.urls[0].id, 0);
  EXPECT_EQ(sparse.urls[0].rank, 0u);
  EXPECT_EQ(sparse.urls[0].url, "");
}

TEST(PkgInfo, AnswerIsStoredWithUrlsByRank) {
  // One connection with one reply, sent as a single piece holding the whole wrapped answer.
  SocketPeer peer({{{Wrapped(kGoodInner)}}});
  Binding binding(kFull);
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  ASSERT_EQ(WaitForState(info), IPkgInfo::kReady);
  EXPECT_STREQ(info.GetVersion(), "3.2.1.0");
  EXPECT_STREQ(info.GetMd5(), "ABCDEF");
  EXPECT_EQ(info.GetSize(), 1000);
  EXPECT_EQ(info.GetOriginSize(), 5000);
  ASSERT_EQ(info.GetUrlCount(), 3u);
  EXPECT_STREQ(info.GetUrl(0), "http://b/2.exe");
  EXPECT_STREQ(info.GetUrl(1), "http://a/1.exe");
  EXPECT_STREQ(info.GetUrl(2), "http://c/3.exe");
  // An index past the end gives nullptr rather than failing.
  EXPECT_EQ(info.GetUrl(3), nullptr);
  // The request went out through the library's wrapping, with the styled body.
  ASSERT_EQ(peer.Requests().size(), 1u);
  EXPECT_EQ(peer.Requests()[0], "REQ /installer/package/index " + BuildPackageRequestBody("1.2.3.4"));
}

TEST(PkgInfo, BadAnswersEndInFailureWithoutRetry) {
  const std::string answers[] = {
      HttpAnswer("not json"),
      HttpAnswer(R"({"code":"0","data":"{}"})"),
      Wrapped(R"({"info":{}})"),
      Wrapped(R"({"info":{},"urls":[{"id":1,"url":"u","rank":-1}]})"),
      Wrapped(""),
  };
  Binding binding(kFull);
  // One Binding is reused across the loop, while each answer gets a fresh peer and client.
  for (const std::string& answer : answers) {
    SocketPeer peer({{{answer}}});
    CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
    EXPECT_EQ(WaitForState(info), IPkgInfo::kFailed) << answer;
    // Exactly one connection per answer shows that a parse or validation failure ends the work,
    // unlike the dropped connections in KeepsTryingUntilTheServerAnswers.
    EXPECT_EQ(peer.Connections(), 1) << answer;
    EXPECT_EQ(info.GetVersion(), nullptr);
    EXPECT_EQ(info.GetUrlCount(), 0u);
    // After failure the getters give nullptr, zero or the default origin size, never partial data.
    EXPECT_EQ(info.GetOriginSize(), kDefaultPackageOriginSize);
  }
}

TEST(PkgInfo, EmptyUrlListIsStillAnAnswer) {
  SocketPeer peer({{{Wrapped(R"({"info":{"version":"1.0"},"urls":[]})")}}});
  Binding binding(kFull);
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  // An empty urls list is still a valid answer, so the state is kReady.
  EXPECT_EQ(WaitForState(info), IPkgInfo::kReady);
  EXPECT_EQ(info.GetUrlCount(), 0u);
  // This info has no md5, and the getter gives nullptr rather than an empty string.
  EXPECT_EQ(info.GetMd5(), nullptr);
}

TEST(PkgInfo, NoLibraryFailsAtOnceWithoutConnecting) {
  SocketPeer peer({{{Wrapped(kGoodInner)}}});
  Binding binding(kNoHost);  // nothing loaded
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  EXPECT_EQ(WaitForState(info), IPkgInfo::kFailed);
  ::Sleep(100);
  // The sleep before this gives any stray connection time to reach the peer before the count is
  // checked.
  EXPECT_EQ(peer.Connections(), 0);
}

TEST(PkgInfo, KeepsTryingUntilTheServerAnswers) {
  // Connections that close without an answer count as network failures, never as answers.
  SocketPeer peer({{{""}, true}, {{""}, true}, {{""}, true}, {{Wrapped(kGoodInner)}}});
  Binding binding(kFull);
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  EXPECT_EQ(WaitForState(info), IPkgInfo::kReady);
  // Three dropped tries plus the answered one make four connections.
  EXPECT_EQ(peer.Connections(), 4);
  EXPECT_EQ(info.GetUrlCount(), 3u);
}

TEST(PkgInfo, DestroyingWhileTheServerStallsEndsPromptly) {
  // Only the status line arrives, then the peer stays silent for 5000 ms, leaving the client
  // mid-response.
  SocketPeer peer({{{"HTTP/1.1 200 OK\r\n"}, false, 5000}});  // answers nothing more
  Binding binding(kFull);
  const DWORD start = ::GetTickCount();
  {
    PkgInfoSetup setup = SetupFor(&binding.get(), peer.Port());
    // With a 60 s socket timeout, the read timeout cannot be what ends the stalled read in time.
    setup.socketTimeoutMs = 60000;
    CPkgInfo info(setup);
    ::Sleep(200);
    EXPECT_EQ(info.GetState(), IPkgInfo::kWorking);
  }
  // The bound is the 200 ms sleep plus half of kStopWaitMs, so destruction must finish in under
  // half that wait.
  EXPECT_LT(::GetTickCount() - start, 200u + CPkgInfo::kStopWaitMs / 2);
}
