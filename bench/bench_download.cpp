// Downloads one URL with the installer's download engine and prints how long it took.
//   bench_download.exe URL FOLDER [--mirror URL]... [--md5 HEX] [--pieces N] [--trace] [--progress]
// FOLDER (a Windows path ending in a separator) receives the file, its resume record and the cache
// record; a run started again on the same FOLDER continues what a killed one left. The package
// information is fixed: the URL (then each --mirror, in order, as the catalog's mirrors), the MD5
// when given, no version, so no cached installer is reused.
// Output, one line on success:
//   bench_download: seconds=S transfer_seconds=T bytes=N
// where T ends when the last byte is written and S when the downloader reports completion (the
// MD5 check and the cache record included). --pieces changes the number of ranges fetched at once
// (the installer's is 2); --trace prints every piece's position each 100 ms to stderr, to see which
// connection stalls when; --progress prints "progress SECONDS PERCENT" each 20 ms to stderr, so that
// a script can kill the run at a given point.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "app/event_ports.h"
#include "common/win_sync.h"
#include "download/cache_record.h"
#include "download/downloader.h"
#include "download/url_text.h"
#include "service/pkg_info.h"

namespace {

class FixedPkgInfo : public IPkgInfo {
 public:
  FixedPkgInfo(std::vector<std::string> urls, std::string md5) : urls_(std::move(urls)), md5_(std::move(md5)) {}
  int GetState() override { return kReady; }
  int64_t GetSize() override { return kDefaultPackageSize; }
  int64_t GetOriginSize() override { return kDefaultPackageOriginSize; }
  const char* GetVersion() override { return nullptr; }
  uint32_t GetUrlCount() override { return static_cast<uint32_t>(urls_.size()); }
  const char* GetUrl(uint32_t i) override { return i < urls_.size() ? urls_[i].c_str() : nullptr; }
  const char* GetMd5() override { return md5_.empty() ? nullptr : md5_.c_str(); }

 private:
  std::vector<std::string> urls_;
  std::string md5_;
};

SrwMutex g_stepsLock;
std::string g_steps;
void RecordStep(int, const std::string&, const std::string&, const std::string& step, const std::string&) {
  std::lock_guard<SrwMutex> guard(g_stepsLock);
  if (!step.empty()) g_steps += "[" + step + "]";
}

double Now() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER count;
  ::QueryPerformanceCounter(&count);
  return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int pieces = DownloaderConfig().pieces;
  bool trace = false;
  bool progress = false;
  std::vector<std::string> urls(1);
  std::string md5;
  for (int i = 3; i < argc; ++i) {
    const std::wstring arg = argv[i];
    if (arg == L"--pieces" && i + 1 < argc) {
      pieces = _wtoi(argv[++i]);
    } else if (arg == L"--mirror" && i + 1 < argc) {
      urls.push_back(WideToUtf8(argv[++i]));
    } else if (arg == L"--md5" && i + 1 < argc) {
      md5 = WideToUtf8(argv[++i]);
    } else if (arg == L"--trace") {
      trace = true;
    } else if (arg == L"--progress") {
      progress = true;
    } else {
      argc = 0;
    }
  }
  if (argc < 3 || pieces < 1) {
    std::fprintf(stderr,
                 "usage: bench_download.exe URL FOLDER\\ [--mirror URL]... [--md5 HEX] [--pieces N] [--trace] "
                 "[--progress]\n");
    return 2;
  }
  const std::string url = WideToUtf8(argv[1]);
  urls[0] = url;
  std::wstring folder = argv[2];
  if (folder.back() != L'\\') folder += L'\\';
  ::CreateDirectoryW(folder.c_str(), nullptr);

  SetLogReporter(&RecordStep);
  FixedPkgInfo info(urls, md5);
  CAppInfo app;
  CacheRecord record(folder + L"config.ini", folder);

  DownloaderConfig config;
  config.pkgInfo = &info;
  config.appInfo = &app;
  config.cacheRecord = &record;
  config.folder = folder;
  config.pieces = pieces;
  // The package information is ready from the start, so the network check never runs.
  config.query.networkTargets = {ParseUrl(url).host};
  config.query.networkPort = 1;

  IDownloader* downloader = CreateDownloader(config);
  if (!downloader) {
    std::fprintf(stderr, "bench_download: no downloader\n");
    return 1;
  }
  const double start = Now();
  if (!downloader->Start()) {
    std::fprintf(stderr, "bench_download: Start failed\n");
    downloader->Release();
    return 1;
  }
  auto* engine = static_cast<CDownloader*>(downloader);
  double transferred = 0;
  double nextTrace = 0;
  double nextProgress = 0;
  int state = IDownloader::kRunning;
  // Bounded: a broken link must end the run, not hang the benchmark.
  while (state == IDownloader::kRunning && Now() - start < 1800) {
    ::Sleep(5);
    if (transferred == 0 && downloader->GetProgress() == 100) transferred = Now() - start;
    if (trace && Now() - start >= nextTrace) {
      nextTrace += 0.1;
      std::string line;
      for (const auto& range : engine->PieceRanges()) line += " " + std::to_string(range.first);
      std::fprintf(stderr, "trace %.2f%s\n", Now() - start, line.c_str());
    }
    if (progress && Now() - start >= nextProgress) {
      nextProgress += 0.02;
      std::fprintf(stderr, "progress %.3f %d\n", Now() - start, downloader->GetProgress());
      std::fflush(stderr);
    }
    state = downloader->GetState();
  }
  const double elapsed = Now() - start;
  if (transferred == 0) transferred = elapsed;
  const long long total = static_cast<long long>(engine->Total());
  downloader->Release();
  if (state != IDownloader::kComplete) {
    std::lock_guard<SrwMutex> guard(g_stepsLock);
    std::fprintf(stderr, "bench_download: state %d after %.3f s, events %s\n", state, elapsed, g_steps.c_str());
    return 1;
  }
  std::printf("bench_download: seconds=%.3f transfer_seconds=%.3f bytes=%lld\n", elapsed, transferred, total);
  return 0;
}
