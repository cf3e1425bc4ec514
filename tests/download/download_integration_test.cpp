// The downloader against real servers on loopback: nginx for the package, the fault server for
// what nginx will not do. The runner script starts them and passes their addresses:
//   TALVO_NGINX      http://127.0.0.1:PORT       serving big.exe (64 MiB) and small.bin
//   TALVO_FAULT      http://127.0.0.1:PORT       the fault server, serving small.bin's bytes
//   TALVO_BIG_MD5, TALVO_SMALL_MD5, TALVO_BIG_VERSION
//   TALVO_NGINX_LOG  nginx's access log (a host path)
//   TALVO_WWW        nginx's root (a host path)
//   TALVO_FAULT_LOG  the fault server's request log (a host path)
//   TALVO_DYING      http://127.0.0.1:PORT       a fault server that dies after 30 % of small.bin
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "app/event_ports.h"
#include "common/win_sync.h"
#include "download/cache_record.h"
#include "download/downloader.h"
#include "service/pkg_info.h"
#include "test_support.h"

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class FixedPkgInfo : public IPkgInfo {
 public:
  FixedPkgInfo(std::vector<std::string> urls, std::string md5, std::string version)
      : urls_(std::move(urls)), md5_(std::move(md5)), version_(std::move(version)) {}
  // The catalog ids of the URLs are 11, 12, ...
  int32_t GetUrlId(uint32_t i) override { return i < urls_.size() ? static_cast<int32_t>(11 + i) : -1; }
  int GetState() override { return kReady; }
  int64_t GetSize() override { return kDefaultPackageSize; }
  int64_t GetOriginSize() override { return kDefaultPackageOriginSize; }
  const char* GetVersion() override { return version_.empty() ? nullptr : version_.c_str(); }
  uint32_t GetUrlCount() override { return static_cast<uint32_t>(urls_.size()); }
  const char* GetUrl(uint32_t i) override { return i < urls_.size() ? urls_[i].c_str() : nullptr; }
  const char* GetMd5() override { return md5_.empty() ? nullptr : md5_.c_str(); }

 private:
  std::vector<std::string> urls_;
  std::string md5_;
  std::string version_;
};

std::vector<std::string> g_events;
SrwMutex g_eventsLock;
void RecordEvent(int, const std::string&, const std::string&, const std::string& step, const std::string&) {
  std::lock_guard<SrwMutex> guard(g_eventsLock);
  g_events.push_back(step);
}
bool Logged(const std::string& step) {
  std::lock_guard<SrwMutex> guard(g_eventsLock);
  for (const std::string& e : g_events) {
    if (e == step) return true;
  }
  return false;
}

// Lines of a host-side log that contain `what`.
size_t LogLines(const std::string& log, const std::string& what) {
  std::ifstream in(log);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.find(what) != std::string::npos;
  return lines;
}

// Body bytes nginx has sent for requests whose line contains `what`.
int64_t NginxBodyBytes(const std::string& what) {
  std::ifstream log(Env("TALVO_NGINX_LOG"));
  int64_t total = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(what) == std::string::npos) continue;
    // combined format: ... "GET /x HTTP/1.1" STATUS BYTES "referer" "agent"
    const size_t quote = line.find("\" ", line.find('"') + 1);
    if (quote == std::string::npos) continue;
    long long status = 0, bytes = 0;
    if (std::sscanf(line.c_str() + quote + 2, "%lld %lld", &status, &bytes) == 2) total += bytes;
  }
  return total;
}

int64_t FileSizeOf(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// A host path as Wine sees it.
std::wstring HostPath(const std::string& path) {
  std::wstring wide = L"Z:" + Utf8ToWide(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

size_t NginxRequests() {
  std::ifstream log(Env("TALVO_NGINX_LOG"));
  size_t lines = 0;
  for (std::string line; std::getline(log, line);) ++lines;
  return lines;
}

class DownloadIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TALVO_NGINX").empty()) GTEST_SKIP() << "run through run_download_tests.sh";
    g_events.clear();
    SetLogReporter(&RecordEvent);
    folder_ = folderOwner_.Path();
    record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
  }
  void TearDown() override {
    SetLogReporter(nullptr);
    if (HasFailure()) {
      std::string steps;
      for (const std::string& e : g_events) steps += "[" + e + "] ";
      std::printf("events: %s\n", steps.c_str());
    }
  }

  // Runs one download to its end; returns the final state. With `stopAtPercent`, the downloader
  // is destroyed as soon as it reports that much progress, as when the installer ends mid-way.
  int Download(IPkgInfo& info, int attempts = 1000, IDownloader** keep = nullptr, int stopAtPercent = 0) {
    DownloaderConfig config;
    config.pkgInfo = &info;
    config.appInfo = &app_;
    config.cacheRecord = record_.get();
    config.folder = folder_;
    config.attempts = attempts;
    config.query.networkTargets = {"127.0.0.1"};
    config.query.networkPort = 1;  // the package information is ready, so never checked
    IDownloader* downloader = CreateDownloader(config);
    EXPECT_NE(downloader, nullptr);
    EXPECT_TRUE(downloader->Start());
    int state = IDownloader::kRunning;
    for (int waited = 0; waited < 240000 && state == IDownloader::kRunning; waited += 10) {
      ::Sleep(10);
      state = downloader->GetState();
      if (stopAtPercent && downloader->GetProgress() >= stopAtPercent) break;
    }
    path_ = downloader->GetFilePath();
    streamed_ = static_cast<CDownloader*>(downloader)->StreamedMd5();
    if (keep) {
      *keep = downloader;
    } else {
      downloader->Release();
    }
    return state;
  }

  ScratchFolder folderOwner_;
  std::wstring folder_;
  std::unique_ptr<CacheRecord> record_;
  CAppInfo app_;
  std::wstring path_;
  std::string streamed_;  // the digest hashed while the file was written
};

}  // namespace

TEST_F(DownloadIntegration, BigPackageArrivesVerifiedAndIsReusedNextTime) {
  FixedPkgInfo info({Env("TALVO_NGINX") + "/big.exe"}, Env("TALVO_BIG_MD5"), Env("TALVO_BIG_VERSION"));
  ASSERT_EQ(Download(info), IDownloader::kComplete);
  EXPECT_EQ(path_, folder_ + L"big.exe");
  EXPECT_EQ(FileMd5(path_), Env("TALVO_BIG_MD5"));
  EXPECT_EQ(streamed_, Env("TALVO_BIG_MD5"));
  EXPECT_EQ(record_->Path(), path_);
  EXPECT_EQ(record_->Md5(), Utf8ToWide(Env("TALVO_BIG_MD5")));

  // The next run finds it through config.ini and downloads nothing.
  record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
  ASSERT_EQ(record_->Path(), path_);
  const size_t before = NginxRequests();
  ASSERT_EQ(Download(info), IDownloader::kComplete);
  EXPECT_EQ(path_, folder_ + L"big.exe");
  // Only the HEAD of the URL query reached the server.
  EXPECT_EQ(NginxRequests(), before + 1);
}

TEST_F(DownloadIntegration, Md5MismatchFailsAndResetsTheFile) {
  FixedPkgInfo info({Env("TALVO_NGINX") + "/small.bin"}, "00000000000000000000000000000000", "");
  IDownloader* downloader = nullptr;
  EXPECT_EQ(Download(info, 1000, &downloader), IDownloader::kFailed);
  EXPECT_EQ(downloader->GetProgress(), 0);
  downloader->Release();
  EXPECT_EQ(record_->Path(), L"");
  EXPECT_NE(FileMd5(path_), Env("TALVO_SMALL_MD5"));  // the file was emptied for the next try
}

TEST_F(DownloadIntegration, FaultsThatMustStillGiveTheExactFile) {
  const std::string fault = Env("TALVO_FAULT");
  if (fault.empty()) GTEST_SKIP() << "no fault server";
  const std::string cases[] = {
      "/ok/small.bin",        "/drop/100000/small.bin", "/stall/1500/small.bin", "/redirect/3/small.bin",
      "/absredirect/small.bin", "/split/small.bin",
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    ScratchFolder own;
    folder_ = own.Path();
    record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
    FixedPkgInfo info({fault + path}, Env("TALVO_SMALL_MD5"), "");
    EXPECT_EQ(Download(info, 50), IDownloader::kComplete);
    EXPECT_EQ(FileMd5(path_), Env("TALVO_SMALL_MD5"));
    EXPECT_EQ(streamed_, Env("TALVO_SMALL_MD5"));
    EXPECT_EQ(path_, folder_ + L"small.bin");
  }
}

TEST_F(DownloadIntegration, FaultsThatMustFailCleanly) {
  const std::string fault = Env("TALVO_FAULT");
  if (fault.empty()) GTEST_SKIP() << "no fault server";
  struct Case {
    std::string path, event;
  } cases[] = {
      {"/loop/small.bin", "Headers"},        {"/status/404/small.bin", "Headers"},
      {"/status/500/small.bin", "Headers"},  {"/zerolength/small.bin", "ThreadParam"},
      {"/norange/small.bin", "LoopTimes"},   {"/badrange/small.bin", "LoopTimes"},
      {"/stall/2500/small.bin", "LoopTimes"},  // every answer stalls past the 2 s receive time-out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    g_events.clear();
    ScratchFolder own;
    folder_ = own.Path();
    record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
    FixedPkgInfo info({fault + c.path}, Env("TALVO_SMALL_MD5"), "");
    EXPECT_EQ(Download(info, 5), IDownloader::kFailed);
    EXPECT_TRUE(Logged(c.event));
    EXPECT_TRUE(path_.empty() || FileMd5(path_) != Env("TALVO_SMALL_MD5"));
    EXPECT_EQ(record_->Path(), L"");
  }
}

TEST_F(DownloadIntegration, ServerFileNamesNeverLeaveTheFolder) {
  const std::string fault = Env("TALVO_FAULT");
  if (fault.empty()) GTEST_SKIP() << "no fault server";
  struct Case {
    std::string name;
    std::wstring stored;
  } cases[] = {
      {"..%2F..%2Fevil.exe", L"evil.exe"}, {"config.ini", L"VelmorPkg.exe"}, {"a%20b.exe", L"a b.exe"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder own;
    folder_ = own.Path();
    record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
    FixedPkgInfo info({fault + "/disposition/" + c.name + "/small.bin"}, Env("TALVO_SMALL_MD5"), "");
    EXPECT_EQ(Download(info, 20), IDownloader::kComplete);
    EXPECT_EQ(path_, folder_ + c.stored);
  }
}

// The catalog's URLs are mirrors: a piece that cannot go on where it is continues on the next one
// from its own position, and a server that keeps giving wrong answers is not asked a fourth time.
TEST_F(DownloadIntegration, PiecesMoveToTheNextMirror) {
  const std::string fault = Env("TALVO_FAULT");
  if (fault.empty() || Env("TALVO_DYING").empty()) GTEST_SKIP() << "no fault server";
  const int64_t size = 3 * 1024 * 1024 + 12345;
  struct Case {
    std::string first;     // the first mirror
    std::string gone;      // its requests in the fault log, for counting
    size_t maxRequests;    // to it, at most (HEAD and GETs)
    int64_t maxFromNginx;  // body bytes the second mirror may send
  } cases[] = {
      // Dies after 30 %: what reached the client is kept, so the second mirror sends less than the
      // whole file. (Not "70 %": what the first one sent can still be in the client's kernel when
      // the dead server's orphaned connection gives up on a slow reader and resets it, and is lost
      // there; on a busy machine once nearly all of it, 98 % then came from the second mirror.)
      {Env("TALVO_DYING") + "/ok/small.bin", "", 0, size - 1},
      // 200 to every range: three answers for each piece, then the next mirror.
      {fault + "/norange/small.bin", "GET /norange/", 6, size + size / 100},
      {fault + "/badrange/small.bin", "GET /badrange/", 6, size + size / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    g_events.clear();
    ScratchFolder own;
    folder_ = own.Path();
    record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
    const size_t faultBefore = c.gone.empty() ? 0 : LogLines(Env("TALVO_FAULT_LOG"), c.gone);
    const int64_t nginxBefore = NginxBodyBytes("/small.bin ");
    FixedPkgInfo info({c.first, Env("TALVO_NGINX") + "/small.bin"}, Env("TALVO_SMALL_MD5"), "");
    ASSERT_EQ(Download(info), IDownloader::kComplete);
    EXPECT_EQ(FileMd5(path_), Env("TALVO_SMALL_MD5"));
    EXPECT_EQ(streamed_, Env("TALVO_SMALL_MD5"));  // across the switch, each byte once and in order
    EXPECT_LE(NginxBodyBytes("/small.bin ") - nginxBefore, c.maxFromNginx);
    EXPECT_TRUE(Logged("12"));  // the switch, with the second URL's catalog id
    if (!c.gone.empty()) EXPECT_LE(LogLines(Env("TALVO_FAULT_LOG"), c.gone) - faultBefore, c.maxRequests);
  }
}

TEST_F(DownloadIntegration, AWrongAnswerThreeTimesInARowFailsWithoutHammering) {
  const std::string fault = Env("TALVO_FAULT");
  if (fault.empty()) GTEST_SKIP() << "no fault server";
  const size_t before = LogLines(Env("TALVO_FAULT_LOG"), "GET /norange/");
  FixedPkgInfo info({fault + "/norange/small.bin"}, Env("TALVO_SMALL_MD5"), "");
  const DWORD start = ::GetTickCount();
  EXPECT_EQ(Download(info), IDownloader::kFailed);  // the full 1000 attempts allowed
  EXPECT_LT(::GetTickCount() - start, 10000u);
  EXPECT_TRUE(Logged("LoopTimes"));
  EXPECT_LE(LogLines(Env("TALVO_FAULT_LOG"), "GET /norange/") - before, 6u);
}

// A 206 that starts where asked and ends early is kept; the rest is asked for.
TEST_F(DownloadIntegration, ShortPartialAnswersAreKept) {
  const std::string fault = Env("TALVO_FAULT");
  if (fault.empty()) GTEST_SKIP() << "no fault server";
  const size_t before = LogLines(Env("TALVO_FAULT_LOG"), "GET /short/");
  FixedPkgInfo info({fault + "/short/300000/small.bin"}, Env("TALVO_SMALL_MD5"), "");
  ASSERT_EQ(Download(info, 50), IDownloader::kComplete);
  EXPECT_EQ(FileMd5(path_), Env("TALVO_SMALL_MD5"));
  // 3.01 MiB in answers of 300000 bytes: 11 or 12 requests, not one per cycle until the end.
  EXPECT_LE(LogLines(Env("TALVO_FAULT_LOG"), "GET /short/") - before, 12u);
}

// The installer ended mid-download: the next run continues from the bytes on disk, unless the
// server's file changed in between.
TEST_F(DownloadIntegration, TheNextRunContinuesAnInterruptedDownload) {
  const int64_t size = FileSizeOf(HostPath(Env("TALVO_WWW") + "/big.exe"));
  ASSERT_GT(size, 0);
  FixedPkgInfo info({Env("TALVO_NGINX") + "/big.exe"}, Env("TALVO_BIG_MD5"), Env("TALVO_BIG_VERSION"));

  ASSERT_EQ(Download(info, 1000, nullptr, 50), IDownloader::kRunning);
  ASSERT_TRUE(IsFileExist(path_ + L".resume"));
  // Over loopback nginx counts what it pushed into the socket buffers too, so the first run is
  // not counted: the second fetches only what was missing (half, and the two pieces' unwritten
  // receive buffers at most).
  int64_t before = NginxBodyBytes("/big.exe ");
  ASSERT_EQ(Download(info), IDownloader::kComplete);
  EXPECT_EQ(FileMd5(path_), Env("TALVO_BIG_MD5"));
  // The earlier run's bytes were hashed from the disk, in order with the new ones.
  EXPECT_EQ(streamed_, Env("TALVO_BIG_MD5"));
  EXPECT_FALSE(IsFileExist(path_ + L".resume"));
  EXPECT_LE(NginxBodyBytes("/big.exe ") - before, size / 2 + 2 * 1024 * 1024 + size / 100);

  // Same bytes, new Last-Modified and so a new ETag: the file starts over.
  ScratchFolder own;
  folder_ = own.Path();
  record_.reset(new CacheRecord(folder_ + L"config.ini", folder_));
  ASSERT_EQ(Download(info, 1000, nullptr, 50), IDownloader::kRunning);
  {
    HANDLE served = ::CreateFileW(HostPath(Env("TALVO_WWW") + "/big.exe").c_str(), FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(served, INVALID_HANDLE_VALUE);
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    reinterpret_cast<ULARGE_INTEGER*>(&now)->QuadPart += 3600ull * 10000000ull;  // an hour on
    EXPECT_TRUE(::SetFileTime(served, nullptr, nullptr, &now));
    ::CloseHandle(served);
  }
  before = NginxBodyBytes("/big.exe ");
  ASSERT_EQ(Download(info), IDownloader::kComplete);
  EXPECT_EQ(FileMd5(path_), Env("TALVO_BIG_MD5"));
  EXPECT_GE(NginxBodyBytes("/big.exe ") - before, size);
}
