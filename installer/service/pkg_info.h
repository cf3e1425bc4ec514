// The package the installer is to download, asked of the package server on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/threads.h"
#include "download/package_source.h"
#include "download/tcp_http.h"
#include "service/package_answer.h"

class ILoggerServer;

struct PkgInfoSetup {
  ILoggerServer* logger = nullptr;
  // When `logger` is null: where the request thread takes the binding from, when it needs it.
  ILoggerServer* (*loggerSource)() = nullptr;
  std::string host;
  std::string fallbackAddress;
  uint16_t port = 80;
  std::string installerVersion;  // UTF-8; empty sends the default
  int socketTimeoutMs = 5000;
};

// What the request thread fills and the readers read; shared, so that a thread that has not
// ended by the time the owner goes away never touches freed memory.
struct PkgInfoShared {
  PkgInfoShared() { mutex.Create(); }
  std::atomic<int> state{IPkgInfo::kWorking};
  CXMutex mutex;
  PackageInfo info;
};

class CReadPkgInfoThread : public CVelmorBasedThread {
 public:
  CReadPkgInfoThread(std::shared_ptr<PkgInfoShared> shared, PkgInfoSetup setup);
  ~CReadPkgInfoThread() override;

  uint32_t Run() override;
  // Sets the stop flag and cuts the connection in use, so that a blocked call returns.
  void RequestStop();

 private:
  std::string Attempt(const std::string& host, const std::string& request);

  std::atomic<uint8_t> stop_{0};
  std::shared_ptr<PkgInfoShared> shared_;
  PkgInfoSetup setup_;
  CClientSlot slot_;  // the connection in use, for RequestStop to abort
};

class CPkgInfo : public IPkgInfo {
 public:
  explicit CPkgInfo(const PkgInfoSetup& setup);
  ~CPkgInfo();
  CPkgInfo(const CPkgInfo&) = delete;
  CPkgInfo& operator=(const CPkgInfo&) = delete;

  int GetState() override { return shared_->state.load(); }
  int64_t GetSize() override;
  int64_t GetOriginSize() override;
  const char* GetVersion() override;
  uint32_t GetUrlCount() override;
  const char* GetUrl(uint32_t index) override;
  const char* GetMd5() override;
  int32_t GetUrlId(uint32_t index) override;

  // How long the destructor waits for the request thread before leaving it to process exit.
  static constexpr DWORD kStopWaitMs = 2000;

 private:
  std::shared_ptr<PkgInfoShared> shared_;
  CReadPkgInfoThread* thread_ = nullptr;
};

// The process-wide package information, built (and so requested) on first use.
IPkgInfo* PkgInfoInstance();
