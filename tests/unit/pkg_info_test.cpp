#include "service/pkg_info.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_binding.h"
#include "socket_peer.h"

namespace {

std::string HttpAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The outer answer carrying `inner` (the stand-in library unwraps by identity).
std::string Wrapped(const std::string& inner) {
  std::string escaped;
  for (char c : inner) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return HttpAnswer("{\"code\":0,\"data\":\"" + escaped + "\"}");
}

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

int WaitForState(IPkgInfo& info, int ms = 10000) {
  for (int waited = 0; info.GetState() == IPkgInfo::kWorking && waited < ms; waited += 20) ::Sleep(20);
  return info.GetState();
}

const char* kGoodInner =
    R"({"info":{"package_name":"TalvoPDF","version":"3.2.1.0","size":"1000","origin_size":5000,"md5":"ABCDEF"},)"
    R"("urls":[{"id":1,"url":"http://a/1.exe","rank":5},{"id":2,"url":"http://b/2.exe","rank":9},)"
    R"({"id":3,"url":"http://c/3.exe","rank":5}]})";

}  // namespace

TEST(PkgInfo, AnswerIsStoredWithUrlsByRank) {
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
  for (const std::string& answer : answers) {
    SocketPeer peer({{{answer}}});
    CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
    EXPECT_EQ(WaitForState(info), IPkgInfo::kFailed) << answer;
    EXPECT_EQ(peer.Connections(), 1) << answer;
    EXPECT_EQ(info.GetVersion(), nullptr);
    EXPECT_EQ(info.GetUrlCount(), 0u);
    EXPECT_EQ(info.GetOriginSize(), kDefaultPackageOriginSize);
  }
}

TEST(PkgInfo, EmptyUrlListIsStillAnAnswer) {
  SocketPeer peer({{{Wrapped(R"({"info":{"version":"1.0"},"urls":[]})")}}});
  Binding binding(kFull);
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  EXPECT_EQ(WaitForState(info), IPkgInfo::kReady);
  EXPECT_EQ(info.GetUrlCount(), 0u);
  EXPECT_EQ(info.GetMd5(), nullptr);
}

TEST(PkgInfo, NoLibraryFailsAtOnceWithoutConnecting) {
  SocketPeer peer({{{Wrapped(kGoodInner)}}});
  Binding binding(kNoHost);  // nothing loaded
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  EXPECT_EQ(WaitForState(info), IPkgInfo::kFailed);
  ::Sleep(100);
  EXPECT_EQ(peer.Connections(), 0);
}

TEST(PkgInfo, KeepsTryingUntilTheServerAnswers) {
  // Connections that close without an answer count as network failures, never as answers.
  SocketPeer peer({{{""}, true}, {{""}, true}, {{""}, true}, {{Wrapped(kGoodInner)}}});
  Binding binding(kFull);
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  EXPECT_EQ(WaitForState(info), IPkgInfo::kReady);
  EXPECT_EQ(peer.Connections(), 4);
  EXPECT_EQ(info.GetUrlCount(), 3u);
}

TEST(PkgInfo, DestroyingWhileTheServerStallsEndsPromptly) {
  SocketPeer peer({{{"HTTP/1.1 200 OK\r\n"}, false, 5000}});  // answers nothing more
  Binding binding(kFull);
  const DWORD start = ::GetTickCount();
  {
    PkgInfoSetup setup = SetupFor(&binding.get(), peer.Port());
    setup.socketTimeoutMs = 60000;
    CPkgInfo info(setup);
    ::Sleep(200);
    EXPECT_EQ(info.GetState(), IPkgInfo::kWorking);
  }
  EXPECT_LT(::GetTickCount() - start, 200u + CPkgInfo::kStopWaitMs / 2);
}
