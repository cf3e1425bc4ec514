// The HTTP front: libmicrohttpd reads and frames the requests (one a connection, epoll, a small
// pool of threads); this file adds the routes, the checks of the head that the library leaves to
// its user, the memory budget of request bodies, the access log and the counters.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "metrics.h"

struct MHD_Daemon;
struct MHD_Connection;

namespace talvo::server {

class EventStore;
class LineLog;
class PackageKeys;

std::int64_t unix_now();

// Limits of the front; every client, however slow or large, is bounded by them.
inline constexpr std::size_t kHeadBufferBytes = 64u << 10;  // request line, headers and their index
inline constexpr int kIdleTimeoutSeconds = 15;              // a connection that sends nothing
inline constexpr int kBodyDeadlineSeconds = 30;             // from the head to the body's last byte
inline constexpr std::size_t kMaxDiscardBytes = 16u << 20;  // of a refused body, read away
inline constexpr int kDrainSeconds = 10;                    // a stop waits this long for requests

struct HttpServerOptions {
  std::function<std::int64_t()> clock = unix_now;  // the "received" time of a batch
  LineLog* log = nullptr;                          // one access line per request when set
  const PackageKeys* package_keys = nullptr;       // the package endpoint is served only with keys
  std::string catalog;                             // read again for each package request
  std::function<bool()> database_answers;          // GET /healthz; unset counts as answering
  // Peers whose X-Forwarded-For / X-Real-IP name the client, and which the per-client connection
  // limit does not count (the proxy carries many clients). Numeric addresses.
  std::vector<std::string> trusted_proxies;
  std::size_t connections_per_client = 64;
  std::size_t max_connections = 0;          // 0: what the descriptor limit leaves room for
  std::size_t body_budget = 160u << 20;     // request bodies and their decoding, all requests
  // Each thread serves its connections in turn and a batch holds its thread until its group commit
  // is done; enough of them let many batches share one commit.
  unsigned threads = 32;
  int idle_timeout_seconds = kIdleTimeoutSeconds;
};

enum class BindFailure { kNone, kBadAddress, kInUse, kOther };

// A listening TCP socket on host:port (port 0 picks a free one), or -1 and `*failure` says why.
// SO_REUSEADDR only: a port another server holds, even one that allows sharing it, is kInUse.
int open_listener(const std::string& host, int port, BindFailure* failure);

class HttpServer {
 public:
  using BindFailure = talvo::server::BindFailure;

  explicit HttpServer(EventStore& events, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Port 0 picks a free port. Returns the bound port, or -1 (then bind_failure() says why; a port
  // another server holds, even one that allows sharing it, is kInUse).
  int bind(const std::string& host, int port);
  BindFailure bind_failure() const { return bind_failure_; }
  // Serves on a socket from open_listener (and closes it). Returns its port, or -1.
  int adopt(int listen_fd);

  // Serves until stop(); then takes no new connection and lets requests in flight finish (up to
  // kDrainSeconds). False if it could not serve.
  bool run();

  // From any thread, also before run() has started (run() then returns at once).
  void stop();

  const Metrics& metrics() const { return metrics_; }

  struct Exchange;    // one request
  struct Connection;  // one client connection

 private:
  friend struct Callbacks;

  bool admit(const std::string& peer);
  void connection_started(Connection& connection);
  void connection_closed(Connection& connection);
  void release_budget(Exchange& exchange);
  bool reserve_budget(Exchange& exchange, std::size_t bytes);

  EventStore& events_;
  HttpServerOptions options_;
  Metrics metrics_;
  int listen_fd_ = -1;
  BindFailure bind_failure_ = BindFailure::kNone;
  MHD_Daemon* daemon_ = nullptr;

  std::mutex clients_mutex_;
  std::map<std::string, std::size_t> connections_by_peer_;

  std::mutex budget_mutex_;
  std::size_t budget_used_ = 0;

  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool started_ = false;
  bool stop_requested_ = false;
  std::size_t in_flight_ = 0;
};

}  // namespace talvo::server
