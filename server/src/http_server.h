// The HTTP front: a small HTTP/1.1 server (one request a connection) with routes,
// transport-level checks and JSON error answers around the endpoints.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talvo::server {

class EventStore;
class PackageKeys;

std::int64_t unix_now();

// Limits of the front; every client, however slow or large, is bounded by them.
inline constexpr std::size_t kMaxHeadBytes = 64u << 10;    // request line and headers
inline constexpr int kRequestDeadlineSeconds = 30;         // for the whole request to arrive
inline constexpr std::size_t kMaxOpenConnections = 512;    // still arriving; more wait in the backlog
inline constexpr std::size_t kMaxDiscardBytes = 16u << 20;  // of a refused oversize body

struct HttpServerOptions {
  std::function<std::int64_t()> clock = unix_now;  // the "received" time of a batch
  std::ostream* access_log = nullptr;              // one line per request when set
  const PackageKeys* package_keys = nullptr;       // the package endpoint is served only with keys
  std::string catalog;                             // read again for each package request
};

class HttpServer {
 public:
  explicit HttpServer(EventStore& events, HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Port 0 picks a free port. Returns the bound port, or -1 (also when another server holds it).
  int bind(const std::string& host, int port);

  // Serves until stop(); requests in flight are finished first. False if it could not serve.
  bool run();

  // From any thread, also before run() has started (run() then returns at once).
  void stop();

  struct Request;  // a request that has arrived whole, or the status that refuses it

 private:
  struct Task {
    int fd = -1;
    std::string remote;
    std::shared_ptr<Request> request;
  };
  void serve_connections();
  void worker();
  void answer(const Task& task);
  void enqueue(Task task);

  EventStore& events_;
  HttpServerOptions options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};

  std::mutex upload_mutex_;
  std::mutex log_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Task> queue_;
  bool draining_ = false;
  std::vector<std::thread> workers_;

  std::mutex state_mutex_;
  bool started_ = false;
  bool stop_requested_ = false;
};

}  // namespace talvo::server
