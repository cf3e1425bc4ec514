// The downloader against real servers on loopback: nginx for the package, the fault server for
// what nginx will not do. The runner script starts them and passes their addresses:
//   TALVO_NGINX      http://127.0.0.1:PORT       serving big.exe (64 MiB) and small.bin
//   TALVO_FAULT      http://127.0.0.1:PORT       the fault server, serving small.bin's bytes
//   TALVO_BIG_MD5, TALVO_SMALL_MD5, TALVO_BIG_VERSION
//   TALVO_NGINX_LOG  nginx's access log (a host path)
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

  // Runs one download to its end; returns the final state.
  int Download(IPkgInfo& info, int attempts = 1000, IDownloader** keep = nullptr) {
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
    for (int waited = 0; waited < 240000 && state == IDownloader::kRunning; waited += 50) {
      ::Sleep(50);
      state = downloader->GetState();
    }
    path_ = downloader->GetFilePath();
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
};

}  // namespace

TEST_F(DownloadIntegration, BigPackageArrivesVerifiedAndIsReusedNextTime) {
  FixedPkgInfo info({Env("TALVO_NGINX") + "/big.exe"}, Env("TALVO_BIG_MD5"), Env("TALVO_BIG_VERSION"));
  ASSERT_EQ(Download(info), IDownloader::kComplete);
  EXPECT_EQ(path_, folder_ + L"big.exe");
  EXPECT_EQ(FileMd5(path_), Env("TALVO_BIG_MD5"));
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
