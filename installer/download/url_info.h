// The first worker of a download: picks the URLs, follows redirects with HEAD requests, and learns
// the file's size and name.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/threads.h"
#include "download/package_source.h"
#include "download/tcp_http.h"
#include "download/url_text.h"

// One source of the file as its HEAD answered.
struct Mirror {
  std::string url;        // final URL, after redirects
  int32_t id = -1;        // the catalog's id of the URL, -1 when it came from elsewhere
  int64_t size = 0;       // its Content-Length
  std::string validator;  // its ETag, else its Last-Modified, else empty
};

struct UrlInfo {
  int64_t size = 0;
  std::wstring fileName;
  std::vector<std::string> urls;  // final URL of each source that gave a usable size
  std::vector<Mirror> mirrors;    // the same sources, in the same order
};

// The validator of a HEAD answer: its ETag, else its Last-Modified, else empty.
std::string ValidatorOf(const std::vector<std::string>& lines);

class IUrlInfoSink {
 public:
  virtual bool OnUrlInfo(const UrlInfo& info) = 0;
  // A HEAD went out on a direct connection to address:port (network byte order), and later its
  // answer came: usable (a 2xx) or not (none, an error, a redirect elsewhere).
  virtual void OnHeadSent(uint32_t /*address*/, uint16_t /*port*/) {}
  virtual void OnHeadAnswered(uint32_t /*address*/, uint16_t /*port*/, bool /*usable*/) {}

 protected:
  ~IUrlInfoSink() = default;
};

// Fixed places the query needs; production values come from the build configuration.
struct QueryConfig {
  IPkgInfo* pkgInfo = nullptr;                 // null: none, so the default URL
  std::vector<std::string> networkTargets;     // host names or addresses tried by the network check
  uint16_t networkPort = 80;
  std::string defaultUrl;
  DWORD packageWaitMs = 10000;
  static QueryConfig Default();
};

class QueryUrlInfoThread : public CVelmorBasedThread {
 public:
  // Starts the query and returns once the thread is running.
  QueryUrlInfoThread(const char* url, IUrlInfoSink* owner, QueryConfig config = QueryConfig::Default());
  ~QueryUrlInfoThread() override;

  uint32_t Run() override;

  bool IsDone() const { return done_.load(); }
  const UrlInfo& Result() const { return result_; }
  const std::string& RequestedUrl() const { return requestedUrl_; }

  static constexpr int kMaxRedirects = 10;
  // For one HEAD answer's whole header block, however it trickles in.
  static constexpr uint32_t kHeadDeadlineMs = 10000;

 private:
  bool WaitPackageUrls();
  void CheckNetwork();
  bool QueryUrl(const std::string& url, int32_t id = -1);
  void HeadWithRetry(std::string& workingUrl, std::vector<std::string>& lines, int redirects);
  void ThrowIfStopped() const;

  std::atomic<uint8_t> stop_{0};
  std::string requestedUrl_;
  IUrlInfoSink* owner_;
  QueryConfig config_;
  UrlInfo result_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  UrlParts current_;
  CClientSlot slot_;  // the HEAD in progress, for the destructor to abort
};
