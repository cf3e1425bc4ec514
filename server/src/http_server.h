// The HTTP front: routes, transport-level checks and JSON error answers around the endpoints.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

namespace httplib {
class Server;
}

namespace talvo::server {

class EventStore;
class PackageKeys;

std::int64_t unix_now();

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

  // Port 0 picks a free port. Returns the bound port, or -1.
  int bind(const std::string& host, int port);

  // Serves until stop(); requests in flight are finished first. False if it could not serve.
  bool run();

  // From any thread, also before run() has started (run() then returns at once).
  void stop();

 private:
  void add_routes();

  EventStore& events_;
  HttpServerOptions options_;
  std::unique_ptr<httplib::Server> http_;

  std::mutex upload_mutex_;

  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  bool started_ = false;
  bool finished_ = false;
  bool stop_requested_ = false;
};

}  // namespace talvo::server
