// Stand-ins for what the main window and the progress page learn from outside: the installed
// product, the package information and the downloader, each scripted by the test.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "app/appinfo.h"
#include "download/downloader.h"
#include "download/package_source.h"

class ScriptedAppInfo : public IAppInfo {
 public:
  ScriptedAppInfo(std::wstring path, std::wstring version) : path_(std::move(path)), version_(std::move(version)) {}
  bool Load() override {
    ++loads;
    return true;
  }
  const std::wstring& InstalledPath() override { return path_; }
  const std::wstring& ProductVersion() override { return version_; }
  std::wstring GetProductVersion(const std::wstring&) override { return std::wstring(); }
  std::atomic<int> loads{0};

 private:
  std::wstring path_;
  std::wstring version_;
};

// Answers `readyAfterMs` after its construction (never with INFINITE), or has failed at once.
// Records when it was asked, so that a wait can be measured without the window's own start-up.
class ScriptedPkgInfo : public IPkgInfo {
 public:
  ScriptedPkgInfo(DWORD readyAfterMs, std::string version, bool failed = false)
      : readyAfterMs_(readyAfterMs), version_(std::move(version)), failed_(failed), start_(::GetTickCount()) {}
  int GetState() override {
    const DWORD now = ::GetTickCount() - start_;
    if (polls++ == 0) firstPollMs = now;
    lastPollMs = now;
    if (failed_) return kFailed;
    return readyAfterMs_ != INFINITE && now >= readyAfterMs_ ? kReady : kWorking;
  }
  int64_t GetSize() override { return 0; }
  int64_t GetOriginSize() override { return 0; }
  const char* GetVersion() override {
    // Like the real one: nothing is known before the answer.
    const bool ready = !failed_ && readyAfterMs_ != INFINITE && ::GetTickCount() - start_ >= readyAfterMs_;
    return ready && !version_.empty() ? version_.c_str() : nullptr;
  }
  uint32_t GetUrlCount() override { return 0; }
  const char* GetUrl(uint32_t) override { return nullptr; }
  const char* GetMd5() override { return nullptr; }

  int polls = 0;
  DWORD firstPollMs = 0;
  DWORD lastPollMs = 0;

 private:
  DWORD readyAfterMs_;
  std::string version_;
  bool failed_;
  DWORD start_;
};

// What the scripted downloader does, set by the test; the page makes its downloader through
// CProgressView::SetDownloaderFactory(&MakeScriptedDownloader).
struct DownloadScript {
  std::atomic<int> state{IDownloader::kRunning};
  std::atomic<int> progress{0};
  std::atomic<bool> failEveryStart{false};  // each Start ends in the failed state
  std::atomic<int> created{0};
  std::atomic<int> starts{0};
  std::atomic<int> released{0};
  std::wstring filePath;
  std::string url = "http://dl.test/pkg/TalvoSetup.exe";
};
inline DownloadScript g_download;

class ScriptedDownloader : public IDownloader {
 public:
  ScriptedDownloader() { ++g_download.created; }
  bool Start() override {
    ++g_download.starts;
    if (g_download.failEveryStart) {
      g_download.state = kFailed;
    } else if (g_download.state == kFailed) {
      g_download.state = kRunning;  // resumes
    }
    return true;
  }
  bool Reserved1() override { return false; }
  bool Reserved2() override { return false; }
  bool Reserved3() override { return false; }
  int GetProgress() override { return g_download.progress; }
  int GetState() override { return g_download.state; }
  void Release() override {
    ++g_download.released;
    delete this;
  }
  const wchar_t* GetFilePath() override { return g_download.filePath.c_str(); }
  const char* GetUrl() override { return g_download.url.c_str(); }
};

inline IDownloader* MakeScriptedDownloader() { return new ScriptedDownloader(); }
