// The URL query's wait for the package information and its network check, and the downloader
// resuming a failed download from the piece positions it kept, against a loopback HTTP peer.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/win_sync.h"
#include "app/appinfo.h"
#include "app/event_ports.h"
#include "app/fsutil.h"
#include "common/handles.h"
#include "download/cache_record.h"
#include "download/downloader.h"
#include "download/url_info.h"
#include "socket_peer.h"
#include "test_support.h"
#include "window_driving.h"

namespace {

// Serves one file over loopback, one connection at a time: HEAD with its size, ranged GETs with
// 206 answers. With `truncate` set, a GET gets only the first half of its range, then the
// connection closes.
class RangePeer {
 public:
  explicit RangePeer(std::string file) : file_(std::move(file)) {
    // Paired with the clean-up in the destructor, so that peers may come and go within a test.
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = ListenOnLoopback(port_);
    ::listen(listener_, 8);
    thread_ = WinThread([this] { Serve(); });
  }
  ~RangePeer() {
    ::closesocket(listener_);
    thread_.join();
    ::WSACleanup();
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // "HEAD /path" or "GET /path first-last", one per request.
  std::vector<std::string> Requests() {
    std::lock_guard<SrwMutex> guard(lock_);
    return requests_;
  }
  std::atomic<bool> truncate{false};
  // Before a HEAD is answered, connections that arrive within a second are taken (up to
  // `earlyConnections`) and, after the answer, served before any later one; with
  // `closeEarlyConnections` they are closed unanswered instead.
  int earlyConnections = 0;
  bool closeEarlyConnections = false;
  // The requests that came on such early connections, as in Requests().
  std::vector<std::string> EarlyRequests() {
    std::lock_guard<SrwMutex> guard(lock_);
    return early_;
  }

 private:
  void Serve() {
    std::vector<SOCKET> early;
    for (;;) {
      const bool isEarly = !early.empty();
      SOCKET client = INVALID_SOCKET;
      if (isEarly) {
        client = early.front();
        early.erase(early.begin());
      } else {
        client = ::accept(listener_, nullptr, nullptr);
      }
      if (client == INVALID_SOCKET) return;
      DWORD timeout = 2000;
      ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      if (request.compare(0, 5, "HEAD ") == 0 && earlyConnections > 0) {
        TakeEarly(early);
        if (closeEarlyConnections) {
          for (SOCKET s : early) ::closesocket(s);
          early.clear();
        }
      }
      const size_t before = Requests().size();
      Answer(client, request);
      if (isEarly) {
        std::lock_guard<SrwMutex> guard(lock_);
        early_.insert(early_.end(), requests_.begin() + static_cast<long>(before), requests_.end());
      }
      ::shutdown(client, SD_SEND);
      ::closesocket(client);
    }
  }

  void TakeEarly(std::vector<SOCKET>& early) {
    const DWORD start = ::GetTickCount();
    while (static_cast<int>(early.size()) < earlyConnections && ::GetTickCount() - start < 1000) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(listener_, &ready);
      timeval wait{0, 50 * 1000};
      if (::select(0, &ready, nullptr, nullptr, &wait) != 1) continue;
      SOCKET s = ::accept(listener_, nullptr, nullptr);
      if (s != INVALID_SOCKET) early.push_back(s);
    }
  }

  void Answer(SOCKET client, const std::string& request) {
    const size_t space = request.find(' ');
    if (space == std::string::npos) return;
    const std::string method = request.substr(0, space);
    const std::string path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
    std::string reply;
    if (method == "HEAD") {
      Record(method + " " + path);
      reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file_.size()) + "\r\n\r\n";
    } else {
      long long first = 0, last = 0;
      const size_t range = request.find("Range:bytes=");
      if (range == std::string::npos ||
          std::sscanf(request.c_str() + range + 12, "%lld-%lld", &first, &last) != 2) {
        return;
      }
      Record(method + " " + path + " " + std::to_string(first) + "-" + std::to_string(last));
      const std::string body = file_.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1));
      reply = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
              std::to_string(last) + "/" + std::to_string(file_.size()) +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              (truncate ? body.substr(0, body.size() / 2) : body);
    }
    for (size_t sent = 0; sent < reply.size();) {
      const int n = ::send(client, reply.data() + sent, static_cast<int>(reply.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  void Record(const std::string& line) {
    std::lock_guard<SrwMutex> guard(lock_);
    requests_.push_back(line);
  }

  std::string file_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  SrwMutex lock_;
  std::vector<std::string> requests_;
  std::vector<std::string> early_;
  WinThread thread_;
};

// A port on loopback where connections are taken (by the system's backlog) and nothing is said:
// enough for the network check.
class Listener {
 public:
  Listener() {
    socket_ = ListenOnLoopback(port_);
    ::listen(socket_, 64);
  }
  ~Listener() { ::closesocket(socket_); }
  uint16_t Port() const { return port_; }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  uint16_t port_ = 0;
};

class ScriptedPackage : public IPkgInfo {
 public:
  ScriptedPackage(DWORD readyAfterMs, bool failed, std::vector<std::string> urls, std::string md5 = "")
      : readyAfterMs_(readyAfterMs), failed_(failed), urls_(std::move(urls)), md5_(std::move(md5)),
        start_(::GetTickCount()) {}
  int GetState() override {
    if (failed_) return kFailed;
    return readyAfterMs_ != INFINITE && ::GetTickCount() - start_ >= readyAfterMs_ ? kReady : kWorking;
  }
  int64_t GetSize() override { return 0; }
  int64_t GetOriginSize() override { return 0; }
  const char* GetVersion() override { return nullptr; }
  uint32_t GetUrlCount() override { return static_cast<uint32_t>(urls_.size()); }
  const char* GetUrl(uint32_t index) override { return index < urls_.size() ? urls_[index].c_str() : nullptr; }
  const char* GetMd5() override { return md5_.empty() ? nullptr : md5_.c_str(); }
  void SetMd5(std::string md5) { md5_ = std::move(md5); }

 private:
  DWORD readyAfterMs_;
  bool failed_;
  std::vector<std::string> urls_;
  std::string md5_;
  DWORD start_;
};

class NotInstalled : public IAppInfo {
 public:
  bool Load() override { return true; }
  const std::wstring& InstalledPath() override { return empty_; }
  const std::wstring& ProductVersion() override { return empty_; }
  std::wstring GetProductVersion(const std::wstring&) override { return empty_; }

 private:
  std::wstring empty_;
};

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
  const DWORD start = ::GetTickCount();
  while (!done()) {
    if (::GetTickCount() - start >= timeoutMs) return false;
    ::Sleep(10);
  }
  return true;
}

// Runs one query to its end; returns how long it took.
DWORD RunQuery(QueryUrlInfoThread*& query, QueryConfig config) {
  const DWORD start = ::GetTickCount();
  query = new QueryUrlInfoThread(nullptr, nullptr, std::move(config));
  EXPECT_TRUE(WaitFor([&] { return query->IsDone(); }, 20000));
  return ::GetTickCount() - start;
}

// Bytes that differ along the file, so that a piece landing in the wrong place shows.
std::string PatternedFile(size_t size, size_t factor, int shift) {
  std::string file(size, '\0');
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>((i * factor) >> shift);
  return file;
}

// What a downloader needs beside its peer: a scratch folder holding the expected file, a package
// naming that file's MD5, nothing installed, a cache record, and the events it reports.
struct DownloadScene {
  explicit DownloadScene(const std::string& file) {
    WriteFileBytes(work / L"expected.bin", file);
    package.SetMd5(FileMd5(work / L"expected.bin"));
  }
  DownloaderConfig Config(const std::string& url, const std::wstring& folder) {
    DownloaderConfig config;
    config.pkgInfo = &package;
    config.appInfo = &app;
    config.cacheRecord = &record;
    config.folder = folder;
    config.url = url;
    return config;
  }

  ScratchFolder work;
  ScriptedPackage package{0, false, {}};
  NotInstalled app;
  CacheRecord record{work / L"config.ini", work.Path()};
  EventRecorder events;
};

bool WaitUntilSettled(IDownloader* downloader, DWORD timeoutMs) {
  return WaitFor([&] { return downloader->GetState() != IDownloader::kRunning; }, timeoutMs);
}

}  // namespace

TEST(UrlQuery, ThePackageIsAwaitedWithinItsBoundAndThenTheDefaultUrlIsAsked) {
  RangePeer peer(std::string(1234, 'x'));
  Listener network;
  struct Case {
    const char* what;
    DWORD readyAfterMs;
    bool failed;
    DWORD boundMs;
    const char* askedPath;
    DWORD minMs, maxMs;
  } cases[] = {
      {"never ready", INFINITE, false, 600, "/default/install.exe", 600, 2500},
      {"request failed", INFINITE, true, 10000, "/default/install.exe", 0, 1500},
      {"ready in time", 300, false, 10000, "/pkg/a.exe", 250, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventRecorder events;
    const size_t asked = peer.Requests().size();
    ScriptedPackage package(c.readyAfterMs, c.failed, {peer.Url("/pkg/a.exe")});
    QueryConfig config;
    config.pkgInfo = &package;
    config.networkTargets = {"127.0.0.1"};
    config.networkPort = network.Port();
    config.defaultUrl = peer.Url("/default/install.exe");
    config.packageWaitMs = c.boundMs;
    QueryUrlInfoThread* query = nullptr;
    const DWORD took = RunQuery(query, config);
    EXPECT_GE(took, c.minMs);
    EXPECT_LE(took, c.maxMs);
    EXPECT_EQ(query->Result().urls, std::vector<std::string>{peer.Url(c.askedPath)});
    EXPECT_EQ(query->Result().size, 1234);
    const bool usedDefault = std::string(c.askedPath) == "/default/install.exe";
    EXPECT_EQ(query->RequestedUrl(), usedDefault ? config.defaultUrl : std::string());
    const std::vector<std::string> requests = peer.Requests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(asked), requests.end()),
              std::vector<std::string>{std::string("HEAD ") + c.askedPath});
    EXPECT_TRUE(events.Lines().empty()) << events.Lines().front();
    delete query;
  }
}

TEST(UrlQuery, TheNetworkCheckTriesEachTargetAndReportsWhenNoneAnswers) {
  RangePeer peer(std::string(1234, 'x'));
  Listener network;
  struct Case {
    const char* what;
    std::vector<std::string> targets;
    uint16_t port;
    bool reachable;
  } cases[] = {
      {"no target answers", {"127.0.0.1", "127.0.0.1"}, UnusedPort(), false},
      // 127.0.0.2 is loopback too, but nothing listens there: the fallback address answers.
      {"the fallback answers", {"127.0.0.2", "127.0.0.1"}, network.Port(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventRecorder events;
    const size_t asked = peer.Requests().size();
    ScriptedPackage package(INFINITE, false, {peer.Url("/pkg/a.exe")});
    QueryConfig config;
    config.pkgInfo = &package;
    config.networkTargets = c.targets;
    config.networkPort = c.port;
    config.defaultUrl = peer.Url("/default/install.exe");
    config.packageWaitMs = 500;
    QueryUrlInfoThread* query = nullptr;
    RunQuery(query, config);
    const size_t headsAsked = peer.Requests().size() - asked;
    if (c.reachable) {
      EXPECT_TRUE(events.Lines().empty());
      EXPECT_EQ(query->Result().urls, std::vector<std::string>{config.defaultUrl});
      EXPECT_EQ(headsAsked, 1u);
    } else {
      // The query ends there: the default URL is not asked either.
      EXPECT_EQ(events.Lines(), std::vector<std::string>{"log 2 0003 0002 NetWork"});
      EXPECT_TRUE(query->Result().urls.empty());
      EXPECT_EQ(query->Result().size, 0);
      EXPECT_EQ(headsAsked, 0u);
    }
    delete query;
  }
}

TEST(Downloader, AFailedDownloadResumesFromTheKeptPiecePositions) {
  const std::string file = PatternedFile(200001, 7919, 3);
  DownloadScene scene(file);
  RangePeer peer(file);
  peer.truncate = true;
  DownloaderConfig config = scene.Config(peer.Url("/pkg/setup.exe"), scene.work.Path() + L"dl\\");
  config.attempts = 1;  // a dropped connection ends the piece's thread, and the download fails
  ReleasedPtr<IDownloader> holder(CreateDownloader(config));
  auto* downloader = static_cast<CDownloader*>(holder.get());
  ASSERT_NE(downloader, nullptr);
  EventRecorder& events = scene.events;

  ASSERT_TRUE(downloader->Start());
  // Both pieces' threads give up on their own after half their range.
  ASSERT_TRUE(WaitFor(
      [&] {
        size_t ended = 0;
        for (const std::string& line : events.Lines()) ended += line == "log 2 0003 0001 LoopTimes";
        return ended == 2;
      },
      20000));
  ASSERT_TRUE(WaitUntilSettled(downloader, 10000));
  ASSERT_EQ(downloader->GetState(), IDownloader::kFailed);
  const std::vector<std::pair<int64_t, int64_t>> kept = downloader->PieceRanges();
  const std::vector<std::pair<int64_t, int64_t>> halfway = {{50000, 99999}, {150000, 200000}};
  ASSERT_EQ(kept, halfway);
  EXPECT_EQ(downloader->GetProgress(), 49);  // 100000 of 200001 bytes

  const size_t before = peer.Requests().size();
  peer.truncate = false;
  ASSERT_TRUE(downloader->Start());
  ASSERT_TRUE(WaitUntilSettled(downloader, 20000));
  ASSERT_EQ(downloader->GetState(), IDownloader::kComplete);
  EXPECT_EQ(downloader->GetProgress(), 100);
  EXPECT_EQ(ReadFileBytes(downloader->GetFilePath()), file);
  // The hash kept from the first attempt went on with the second's bytes, in file order.
  EXPECT_EQ(downloader->StreamedMd5(), FileMd5(scene.work / L"expected.bin"));
  // Only the missing halves were asked for, and no new URL query was made.
  const std::vector<std::string> requests = peer.Requests();
  std::vector<std::string> resumed(requests.begin() + static_cast<long>(before), requests.end());
  std::sort(resumed.begin(), resumed.end());
  EXPECT_EQ(resumed, (std::vector<std::string>{"GET /pkg/setup.exe 150000-200000", "GET /pkg/setup.exe 50000-99999"}));
  EXPECT_TRUE(InOrder(events.Lines(), {"log 4 0003 0001", "log 4 0003 0001", "log 4 0003 0002"}));
}

// The digest hashed while writing is the one compared: a package MD5 that does not match sends
// the download back to the start, file, positions and hash alike, and the next try is checked
// against its own bytes only.
TEST(Downloader, AWrongDigestStartsTheDownloadOver) {
  const std::string file = PatternedFile(300007, 40503, 5);
  DownloadScene scene(file);
  const std::string good = FileMd5(scene.work / L"expected.bin");
  scene.package.SetMd5("0123456789abcdef0123456789abcdef");
  RangePeer peer(file);
  // The record keeps files directly in its folder only.
  ReleasedPtr<IDownloader> holder(CreateDownloader(scene.Config(peer.Url("/pkg/setup.exe"), scene.work.Path())));
  auto* downloader = static_cast<CDownloader*>(holder.get());
  ASSERT_NE(downloader, nullptr);

  ASSERT_TRUE(downloader->Start());
  ASSERT_TRUE(WaitUntilSettled(downloader, 20000));
  ASSERT_EQ(downloader->GetState(), IDownloader::kFailed);
  EXPECT_EQ(downloader->GetProgress(), 0);
  EXPECT_EQ(downloader->PieceRanges(), (std::vector<std::pair<int64_t, int64_t>>{{0, 150002}, {150003, 300006}}));
  EXPECT_EQ(downloader->StreamedMd5(), "");
  EXPECT_EQ(ReadFileBytes(downloader->GetFilePath()), std::string(file.size(), '\0'));
  EXPECT_EQ(scene.record.Path(), L"");
  EXPECT_FALSE(IsFileExist(ResumeRecordPath(downloader->GetFilePath())));

  scene.package.SetMd5(good);
  ASSERT_TRUE(downloader->Start());
  ASSERT_TRUE(WaitUntilSettled(downloader, 20000));
  ASSERT_EQ(downloader->GetState(), IDownloader::kComplete);
  EXPECT_EQ(downloader->StreamedMd5(), good);
  EXPECT_EQ(ReadFileBytes(downloader->GetFilePath()), file);
  EXPECT_EQ(scene.record.Path(), downloader->GetFilePath());
}

// The pieces' connections are opened while the HEAD is answered, one round trip before their
// ranges are known; ones the server closed meanwhile are not used, and the pieces connect anew.
TEST(Downloader, PiecesUseConnectionsOpenedWhileTheSizeIsAsked) {
  const std::string file = PatternedFile(120003, 31337, 4);
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed by the server before use" : "open");
    DownloadScene scene(file);
    RangePeer peer(file);
    peer.earlyConnections = 2;
    peer.closeEarlyConnections = closed;
    ReleasedPtr<IDownloader> holder(CreateDownloader(scene.Config(peer.Url("/pkg/setup.exe"), scene.work.Path())));
    auto* downloader = static_cast<CDownloader*>(holder.get());
    ASSERT_NE(downloader, nullptr);
    const EventRecorder& events = scene.events;

    ASSERT_TRUE(downloader->Start());
    ASSERT_TRUE(WaitUntilSettled(downloader, 20000));
    ASSERT_EQ(downloader->GetState(), IDownloader::kComplete) << ::testing::PrintToString(events.Lines())
                                                              << ::testing::PrintToString(peer.Requests());
    EXPECT_EQ(ReadFileBytes(downloader->GetFilePath()), file);
    std::vector<std::string> early = peer.EarlyRequests();
    std::sort(early.begin(), early.end());
    const std::vector<std::string> ranges = {"GET /pkg/setup.exe 0-60000", "GET /pkg/setup.exe 60001-120002"};
    EXPECT_EQ(early, closed ? std::vector<std::string>{} : ranges);
    std::vector<std::string> all = peer.Requests();
    std::sort(all.begin(), all.end());
    std::vector<std::string> expected = ranges;
    expected.push_back("HEAD /pkg/setup.exe");
    EXPECT_EQ(all, expected);
    for (const std::string& line : events.Lines()) EXPECT_EQ(line.rfind("log 2 ", 0), std::string::npos) << line;
    EXPECT_EQ(downloader->WarmConnections(), 0u);
  }
}

// Held connections serve one server: asked for another they are closed, and a server is
// connected to ahead once.
TEST(WarmConnections, ServeOneServerOnce) {
  Listener first;
  Listener second;
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  CWarmConnections warm;
  warm.Open(loopback, htons(first.Port()), 2);
  EXPECT_EQ(warm.Held(), 2u);
  SOCKET taken = warm.Take(loopback, htons(first.Port()), 3000);
  EXPECT_NE(taken, INVALID_SOCKET);
  ::closesocket(taken);
  EXPECT_EQ(warm.Held(), 1u);
  EXPECT_EQ(warm.Take(loopback, htons(second.Port()), 3000), INVALID_SOCKET);
  EXPECT_EQ(warm.Held(), 0u);
  warm.Open(loopback, htons(first.Port()), 2);
  EXPECT_EQ(warm.Held(), 0u);  // once per server
  warm.Open(loopback, htons(second.Port()), 2);
  EXPECT_EQ(warm.Held(), 2u);
  warm.DropFor(loopback, htons(first.Port()));
  EXPECT_EQ(warm.Held(), 2u);
  warm.DropFor(loopback, htons(second.Port()));
  EXPECT_EQ(warm.Held(), 0u);
  warm.Reset();  // a new start may connect ahead again
  warm.Open(loopback, htons(first.Port()), 1);
  EXPECT_EQ(warm.Held(), 1u);
  warm.Reset();
  EXPECT_EQ(warm.Held(), 0u);
  // Nothing listens: the connect fails and nothing is handed out.
  const uint16_t closedPort = htons(UnusedPort());
  CWarmConnections refused;
  refused.Open(loopback, closedPort, 1);
  EXPECT_EQ(refused.Take(loopback, closedPort, 3000), INVALID_SOCKET);
}
