#include "service/pkg_info.h"

#include "app/appinfo.h"
#include "app/fsutil.h"
#include "download/tcp_http.h"
#include "service/logger_server.h"
#include "talvo_config.h"

CReadPkgInfoThread::CReadPkgInfoThread(std::shared_ptr<PkgInfoShared> shared, PkgInfoSetup setup)
    : shared_(std::move(shared)), setup_(std::move(setup)) {
  CreateSuspended();
  Start();
}

CReadPkgInfoThread::~CReadPkgInfoThread() {
  RequestStop();
  Join();
}

void CReadPkgInfoThread::RequestStop() {
  stop_ = 1;
  slot_.Close();
}

std::string CReadPkgInfoThread::Attempt(const std::string& host, const std::string& request) {
  CTCPHttp http;
  if (!slot_.Enter(&http)) return std::string();
  std::string body;
  try {
    http.Resolve(host, setup_.port);
    http.SetTimeouts(setup_.socketTimeoutMs, setup_.socketTimeoutMs);
    body = http.Request(request);
  } catch (...) {
    // Network trouble only leads to the next attempt.
  }
  slot_.Leave();
  return body;
}

uint32_t CReadPkgInfoThread::Run() {
  try {
    if (!setup_.logger && setup_.loggerSource) setup_.logger = setup_.loggerSource();
    const std::string body = BuildPackageRequestBody(setup_.installerVersion);
    const std::string request =
        setup_.logger ? setup_.logger->BuildHttpData("/installer/package/index", body) : std::string();
    if (request.empty()) throw "build send data error";

    std::string response;
    for (int pass = 0; !stop_ && response.empty(); ++pass) {
      if (pass != 0) ::Sleep(300);
      response = Attempt(setup_.host, request);
      if (stop_) throw "user cancel";
      if (response.empty()) response = Attempt(setup_.fallbackAddress, request);
    }
    if (stop_) throw "user cancel";

    const std::string data = UnwrapOuterAnswer(response);
    PackageInfo info = ParseInnerAnswer(setup_.logger->DecryptData(data));
    {
      CXMutexLock lock(shared_->mutex);
      shared_->info = std::move(info);
      SortUrlsByRank(shared_->info.urls);
    }
    shared_->state = IPkgInfo::kReady;
    return 0;
  } catch (...) {
    shared_->state = IPkgInfo::kFailed;
    return 1;
  }
}

CPkgInfo::CPkgInfo(const PkgInfoSetup& setup) : shared_(std::make_shared<PkgInfoShared>()) {
  thread_ = new CReadPkgInfoThread(shared_, setup);
}

CPkgInfo::~CPkgInfo() {
  bool ended = !thread_->ThreadHandle();
  for (DWORD waited = 0; !ended && waited < kStopWaitMs; waited += 50) {
    thread_->RequestStop();
    ended = ::WaitForSingleObject(thread_->ThreadHandle(), 50) == WAIT_OBJECT_0;
  }
  if (ended) delete thread_;
  // Otherwise the thread is stuck in a call that ignores the stop; it holds its own reference to
  // the shared state and ends with the process.
  thread_ = nullptr;
}

int64_t CPkgInfo::GetSize() {
  CXMutexLock lock(shared_->mutex);
  return shared_->info.size;
}

int64_t CPkgInfo::GetOriginSize() {
  CXMutexLock lock(shared_->mutex);
  return shared_->info.origin_size;
}

const char* CPkgInfo::GetVersion() {
  CXMutexLock lock(shared_->mutex);
  return shared_->info.version.empty() ? nullptr : shared_->info.version.c_str();
}

uint32_t CPkgInfo::GetUrlCount() {
  CXMutexLock lock(shared_->mutex);
  return static_cast<uint32_t>(shared_->info.urls.size());
}

const char* CPkgInfo::GetUrl(uint32_t index) {
  CXMutexLock lock(shared_->mutex);
  return index < shared_->info.urls.size() ? shared_->info.urls[index].url.c_str() : nullptr;
}

const char* CPkgInfo::GetMd5() {
  CXMutexLock lock(shared_->mutex);
  return shared_->info.md5.empty() ? nullptr : shared_->info.md5.c_str();
}

int32_t CPkgInfo::GetUrlId(uint32_t index) {
  CXMutexLock lock(shared_->mutex);
  return index < shared_->info.urls.size() ? shared_->info.urls[index].id : -1;
}

IPkgInfo* PkgInfoInstance() {
  static std::unique_ptr<CPkgInfo> instance = []() -> std::unique_ptr<CPkgInfo> {
    try {
      PkgInfoSetup setup;
      // The binding may still be loading: the request thread waits for it, not the caller.
      setup.loggerSource = &GetLoggerServer;
      setup.host = TALVO_PKG_HOST;
      setup.fallbackAddress = TALVO_PKG_FALLBACK_IP;
      setup.port = TALVO_PKG_PORT;
      if (IAppInfo* app = AppInfoInstance()) setup.installerVersion = WideToUtf8(app->GetProductVersion(L""));
      return std::unique_ptr<CPkgInfo>(new CPkgInfo(setup));
    } catch (...) {
      return nullptr;
    }
  }();
  return instance.get();
}
