// The package request end to end: the real service library (carried as resource 105, as in the
// installer) wraps the request, the real server answers from its catalog, and the library unwraps
// the answer. The runner script starts the servers:
//   TALVO_PKG_PORT       a server with the catalog (ranks 5, 9, 5)
//   TALVO_PKG_LATE_PORT  a server that starts a few seconds after the tests
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "download/tcp_http.h"
#include "service/logger_server.h"
#include "service/pkg_info.h"
#include "socket_peer.h"
#include "test_support.h"

namespace {

// Yields 0 both when the variable is unset and when its text is not a number, and 0 is what the
// fixture reads as "not started by the runner script".
int EnvPort(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 0;
}

// Builds a real CLoggerServer whose resources are taken from the running test executable, with a
// scratch archive folder and a library folder ending in "Snq\\".
class RealBinding {
 public:
  explicit RealBinding(int port) {
    LoggerServerSetup setup;
    setup.resourceModule = ::GetModuleHandleW(nullptr);
    setup.archiveFolder = work_.Path();
    setup.libraryFolder = library_.Path() + L"Snq\\";
    setup.host = "localhost";
    setup.port = port;
    server_.reset(new CLoggerServer(setup));
  }
  CLoggerServer& get() { return *server_; }

 private:
  // These are declared before server_, so both folders exist before the server is built and are
  // destroyed only after the server is gone.
  ScratchFolder work_, library_;
  std::unique_ptr<CLoggerServer> server_;
};

PkgInfoSetup SetupFor(ILoggerServer* logger, int port) {
  PkgInfoSetup setup;
  setup.logger = logger;
  setup.host = "localhost";
  setup.fallbackAddress = "127.0.0.1";
  // A port above 65535 would wrap in this cast; the ports from the runner script are expected to
  // fit.
  setup.port = static_cast<uint16_t>(port);
  setup.installerVersion = "1.0.0.6";
  return setup;
}

// Polls every 50 ms while the request is still working, so a limit of 20000 allows at most 400
// sleeps; the state is read once more at the end and returned, whatever it is.
int WaitForState(IPkgInfo& info, int ms) {
  for (int waited = 0; info.GetState() == IPkgInfo::kWorking && waited < ms; waited += 50) ::Sleep(50);
  return info.GetState();
}

class PackageRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = EnvPort("TALVO_PKG_PORT");
    if (!port_) GTEST_SKIP() << "run through run_pkg_tests.sh";
    // Winsock must be started in the process before any socket call; this is the call the socket
    // code here relies on.
    WSADATA data;
    ::WSAStartup(MAKEWORD(1, 1), &data);
  }
  int port_ = 0;
};

}  // namespace

TEST_F(PackageRequest, CatalogArrivesWithUrlsByRank) {
  RealBinding binding(port_);
  // Without the data table the binding cannot wrap the request, so nothing after this would mean
  // anything.
  ASSERT_TRUE(binding.get().HasDataTable());
  CPkgInfo info(SetupFor(&binding.get(), port_));
  ASSERT_EQ(WaitForState(info, 20000), IPkgInfo::kReady);
  EXPECT_STREQ(info.GetVersion(), "3.2.1.9");
  EXPECT_STREQ(info.GetMd5(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info.GetSize(), 67108864);
  EXPECT_EQ(info.GetOriginSize(), 125829120);
  ASSERT_EQ(info.GetUrlCount(), 3u);
  // The order checked here is the rank order the library returns, not the order of the catalog.
  EXPECT_STREQ(info.GetUrl(0), "http://127.0.0.1:1/b.exe");
  EXPECT_STREQ(info.GetUrl(1), "http://127.0.0.1:1/a.exe");
  EXPECT_STREQ(info.GetUrl(2), "http://127.0.0.1:1/c.exe");
}

TEST_F(PackageRequest, ServerThatComesUpLaterIsReached) {
  const int late = EnvPort("TALVO_PKG_LATE_PORT");
  ASSERT_NE(late, 0);
  RealBinding binding(late);
  CPkgInfo info(SetupFor(&binding.get(), late));
  // The wait is longer than in the other tests so that it covers the late server's start-up delay.
  EXPECT_EQ(WaitForState(info, 30000), IPkgInfo::kReady);
  EXPECT_EQ(info.GetUrlCount(), 3u);
}

TEST_F(PackageRequest, OneChangedByteInTheAnswerIsRefused) {
  RealBinding binding(port_);
  // BuildHttpData returns the whole HTTP request text, which is sent as is over a raw TCP
  // connection.
  const std::string request = binding.get().BuildHttpData("/installer/package/index", "{\"version\":\"1\"}");
  ASSERT_FALSE(request.empty());
  CTCPHttp http;
  http.Resolve("127.0.0.1", static_cast<uint16_t>(port_));
  http.SetTimeouts(5000, 5000);
  const std::string answer = http.Request(request);
  Json::Value root;
  ASSERT_TRUE(Json::Reader().parse(answer, root));
  ASSERT_EQ(root["code"].asInt(), 0);
  std::string data = root["data"].asString();
  ASSERT_FALSE(binding.get().DecryptData(data).empty());
  // Changes one character near the start, one in the middle and one near the end; each change
  // alone must make the answer unreadable.
  for (size_t at : {size_t{2}, data.size() / 2, data.size() - 3}) {
    std::string changed = data;
    // Choosing 'A' unless the character is already 'A' always changes it and keeps it a Base64
    // character.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_EQ(binding.get().DecryptData(changed), "") << at;
  }

  // The installer's request sees such an answer as a failure, and does not ask again.
  std::string changed = data;
  // Uses the same middle position as the loop above, which was just shown to be refused.
  changed[data.size() / 2] = changed[data.size() / 2] == 'A' ? 'B' : 'A';
  const std::string body = "{\"code\":0,\"data\":\"" + changed + "\"}";
  // The peer serves this single prepared reply, so a second connection would show that the request
  // asked again.
  SocketPeer peer({{{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}}});
  CPkgInfo info(SetupFor(&binding.get(), peer.Port()));
  EXPECT_EQ(WaitForState(info, 20000), IPkgInfo::kFailed);
  EXPECT_EQ(peer.Connections(), 1);
}
