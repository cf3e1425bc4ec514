/*
 * Runs one worker thread that learns where a download comes from. Run takes the package service's
 * URLs when it has them, otherwise the URL it was given or the default URL. Each URL is asked with
 * HEAD requests, retried and followed through redirects, and each source with a usable size is
 * added to result_. The owner gets result_ once through OnUrlInfo, whatever happened, while stop_
 * and slot_ let the destructor cut a query short.
 */
#include "download/url_info.h"

#include <winsock2.h>
#include <mmsystem.h>

#include "app/event_ports.h"
#include "app/fsutil.h"
#include "app/strutil.h"
#include "download/http_parse.h"
#include "download/proxy.h"
#include "download/tcp_http.h"
#include "talvo_config.h"

// An ETag with a value is returned at once; otherwise the first Last-Modified is kept. Example:
// "Last-Modified: X" then "ETag: abc" gives "abc". Header names compare without case.
std::string ValidatorOf(const std::vector<std::string>& lines) {
  std::string modified;
  for (const std::string& line : lines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = AsciiLower(line.substr(0, colon));
    const std::string value = TrimLeft(line.substr(colon + 1), " \t");
    if (name == "etag" && !value.empty()) return value;
    if (name == "last-modified" && modified.empty()) modified = value;
  }
  return modified;
}

QueryConfig QueryConfig::Default() {
  QueryConfig config;
  config.networkTargets = {TALVO_PKG_HOST, TALVO_PKG_FALLBACK_IP};
  config.networkPort = TALVO_PKG_PORT;
  config.defaultUrl = TALVO_DEFAULT_DOWNLOAD_URL;
  return config;
}

QueryUrlInfoThread::QueryUrlInfoThread(const char* url, IUrlInfoSink* owner, QueryConfig config)
    : requestedUrl_(url ? url : ""), owner_(owner), config_(std::move(config)) {
  CreateSuspended();
  Start();
  // A thread that could not be created never starts; the caller sees it through ThreadHandle().
  while (ThreadHandle() && !started_.load()) ::Sleep(5);
}

QueryUrlInfoThread::~QueryUrlInfoThread() {
  // stop_ is set before the slot closes, so a HEAD whose Enter then fails finds the stop and
  // throws.
  stop_ = 1;
  // A query blocked on a slow server returns at once instead of at its time-out.
  slot_.Close();
  Join();
}

void QueryUrlInfoThread::ThrowIfStopped() const {
  if (stop_) throw "user query stop thread";
}

uint32_t QueryUrlInfoThread::Run() {
  started_ = true;
  try {
    bool haveUrls = false;
    if (requestedUrl_.empty()) {
      haveUrls = WaitPackageUrls();
      if (!haveUrls) {
        ThrowIfStopped();
        requestedUrl_ = config_.defaultUrl;
      }
    }
    // A URL given to the constructor is queried directly, without the package service or the
    // network check.
    if (!haveUrls && !QueryUrl(requestedUrl_)) ReportLogEvent(kLogUrlQueryFailed, kStepGetPkgInfo);
  } catch (...) {
    // The owner always gets the result, empty or partial.
  }
  if (owner_) {
    try {
      owner_->OnUrlInfo(result_);
    } catch (...) {
    }
  }
  done_ = true;
  return 0;
}

bool QueryUrlInfoThread::WaitPackageUrls() {
  IPkgInfo* info = config_.pkgInfo;
  if (!info) return false;
  const DWORD start = ::timeGetTime();
  // Polled every 250 ms, which is about 40 rounds for a packageWaitMs of 10000. A failed network
  // check throws out of Run, so the default URL is then not tried.
  while (info->GetState() != IPkgInfo::kReady) {
    if (info->GetState() == IPkgInfo::kFailed) return false;
    ThrowIfStopped();
    if (::timeGetTime() - start >= config_.packageWaitMs) return false;
    CheckNetwork();
    ::Sleep(250);
  }
  const uint32_t count = info->GetUrlCount();
  for (uint32_t i = 0; i < count; ++i) {
    ThrowIfStopped();
    const char* url = info->GetUrl(i);
    try {
      // A null URL becomes empty, which QueryUrl turns down without sending a request.
      QueryUrl(url ? url : "", info->GetUrlId(i));
    } catch (...) {
      // One bad source must not cost the others; only a stop ends the loop.
      ThrowIfStopped();
    }
  }
  return !result_.urls.empty();
}

void QueryUrlInfoThread::CheckNetwork() {
  for (const std::string& target : config_.networkTargets) {
    ThrowIfStopped();
    try {
      // Reaching the server is enough: connected, then closed unused.
      CTCPClient probe;
      probe.Resolve(target, config_.networkPort);
      probe.Connect();
      return;
    } catch (const char*) {
      // This target failed; try the next.
    }
  }
  ReportLogEvent(kLogUrlQueryFailed, kStepNetWork);
  throw "network connect error";
}

bool QueryUrlInfoThread::QueryUrl(const std::string& url, int32_t id) {
  if (url.empty()) return false;
  // current_ is the origin that a relative Location is resolved against, both for this URL and for
  // every redirect it follows.
  current_ = ParseUrl(url);
  std::string working = url;
  std::vector<std::string> lines;
  HeadWithRetry(working, lines, 0);
  if (lines.empty()) {
    ReportLogEvent(kLogUrlQueryFailed, kStepHeaders);
    throw "http get url header information error";
  }
  // Name and size come from the first source that gives a positive size. Example: sources of 1000
  // and 1200 bytes give size 1000, with mirror sizes 1000 and 1200.
  if (result_.fileName.empty()) result_.fileName = DownloadFileName(AnsiToWide(DownloadNameText(lines, working)));
  if (result_.size <= 0) result_.size = ContentLength(lines);
  if (result_.size <= 0) {
    result_.fileName.clear();
    return false;
  }
  result_.urls.push_back(working);
  result_.mirrors.push_back(Mirror{working, id, ContentLength(lines), ValidatorOf(lines)});
  return true;
}

void QueryUrlInfoThread::HeadWithRetry(std::string& workingUrl, std::vector<std::string>& lines, int redirects) {
  lines.clear();
  const UrlParts target = ParseUrl(workingUrl);
  bool viaProxy = false;
  for (int attempt = 0; attempt < 10; ++attempt) {
    ThrowIfStopped();
    CTCPHttp http;
    http.Resolve(target.host, target.port);
    http.SetTimeouts(3000, 3000);
    http.SetHeaderDeadline(kHeadDeadlineMs);
    // Enter fails only after the destructor has closed the slot, and by then stop_ is already set.
    if (!slot_.Enter(&http)) ThrowIfStopped();
    std::string status;
    bool sent = false;
    try {
      http.Head(target.host, target.path, lines, status, [&] {
        // sent stays false through a proxy, so neither callback fires for a proxied HEAD.
        sent = !http.ViaProxy();
        if (sent && owner_) owner_->OnHeadSent(http.RemoteAddress(), http.RemotePort());
      });
    } catch (...) {
      lines.clear();
    }
    slot_.Leave();
    viaProxy = http.ViaProxy();
    if (sent && owner_) {
      const int answered = StatusOf(lines);
      owner_->OnHeadAnswered(http.RemoteAddress(), http.RemotePort(), answered >= 200 && answered <= 299);
    }
    // Only an attempt that got no headers at all is retried; an error status is not.
    if (!lines.empty()) break;
    if (attempt < 9) {
      ::Sleep(100);
    } else {
      ReportLogEvent(kLogUrlQueryFailed, kStepRetryTimes);
    }
  }
  const int status = StatusOf(lines);
  if (viaProxy && CTCPClient::IsProxyRefusal(status))
    ReportProxyRefusal(kLogUrlQueryFailed, target.host, target.port, status);
  if (status < 0 || status >= 400) {
    lines.clear();
    return;
  }
  if (status < 300) return;
  const std::string location = FindLocation(lines);
  if (location.empty()) return;
  // The chain stops at kMaxRedirects hops, so an eleventh Location fails the query.
  if (redirects >= kMaxRedirects) {
    lines.clear();  // a loop or an endless chain: the query fails as having no headers
    return;
  }
  workingUrl = RedirectTarget(location, current_.host, current_.port);
  HeadWithRetry(workingUrl, lines, redirects + 1);
}
