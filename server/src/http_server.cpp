#include "http_server.h"

#include <httplib.h>

#include <chrono>
#include <ostream>
#include <vector>

#include "event_api.h"
#include "package_api.h"

namespace talvo::server {
namespace {

constexpr const char* kEventsPath = "/snq/v1/events";
constexpr const char* kJson = "application/json";

const char* reason(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 411:
      return "Content-Length required";
    case 413:
      return "body too large";
    case 415:
      return "unsupported content encoding";
    case 500:
      return "internal error";
    default:
      return "request failed";
  }
}

// Methods whose body httplib reads until the peer closes when no Content-Length is given.
bool body_read_to_close(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI";
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpServer::HttpServer(EventStore& events, HttpServerOptions options)
    : events_(events), options_(std::move(options)), http_(std::make_unique<httplib::Server>()) {
  http_->set_payload_max_length(kMaxBodyBytes);
  // Senders close after each request; one request a connection also means an unread body
  // can never be taken for the next request.
  http_->set_keep_alive_max_count(1);
  http_->set_read_timeout(10);
  http_->set_write_timeout(10);
  add_routes();
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::add_routes() {
  using httplib::Request;
  using httplib::Response;
  using HandlerResponse = httplib::Server::HandlerResponse;

  // Runs before httplib reads the body. httplib applies the payload cap only to bodies with a
  // Content-Length, and would inflate a gzip body past any cap, so other forms are refused.
  http_->set_pre_routing_handler([](const Request& req, Response& res) {
    if (req.has_header("Transfer-Encoding") ||
        (body_read_to_close(req.method) && !req.has_header("Content-Length"))) {
      res.status = 411;
    } else if (req.has_header("Content-Encoding") &&
               req.get_header_value("Content-Encoding") != "identity") {
      res.status = 415;
    } else {
      return HandlerResponse::Unhandled;
    }
    return HandlerResponse::Handled;
  });

  http_->Post(kEventsPath, [this](const Request& req, Response& res) {
    // One upload decoded at a time: jsoncpp's tree of a hostile 8 MiB body can take fifty
    // times that, and SQLite writes one batch at a time anyway.
    std::lock_guard<std::mutex> one_at_a_time(upload_mutex_);
    const ApiResponse answer = handle_event_upload(req.get_header_value("Content-Type"), req.body,
                                                   events_, options_.clock());
    res.status = answer.status;
    res.set_content(answer.body, kJson);
  });

  if (options_.package_keys) {
    // No content-type check: whatever the body, an envelope that does not open gets code 1.
    http_->Post(kPackagePath, [this](const Request& req, Response& res) {
      const ApiResponse answer = handle_package_request(*options_.package_keys, options_.catalog,
                                                        req.body, events_, options_.clock());
      res.status = answer.status;
      res.set_content(answer.body, kJson);
    });
  }

  const auto not_allowed = [](const Request&, Response& res) {
    res.status = 405;
    res.set_header("Allow", "POST");
  };
  std::vector<const char*> paths = {kEventsPath};
  if (options_.package_keys) paths.push_back(kPackagePath);
  for (const char* path : paths) {
    http_->Get(path, not_allowed);
    http_->Put(path, not_allowed);
    http_->Patch(path, not_allowed);
    http_->Delete(path, not_allowed);
    http_->Options(path, not_allowed);
  }

  // Every 4xx/5xx answer is JSON, also those httplib makes itself (404, 413, ...).
  http_->set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) res.set_content(error_body(reason(res.status)), kJson);
  });
  http_->set_exception_handler([](const Request&, Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content(error_body(reason(500)), kJson);
  });

  if (options_.access_log) {
    http_->set_logger([log = options_.access_log](const Request& req, const Response& res) {
      *log << "server: " << req.remote_addr << ' ' << req.method << ' ' << req.path << ' '
           << res.status << std::endl;
    });
  }
}

int HttpServer::bind(const std::string& host, int port) {
  if (port == 0) return http_->bind_to_any_port(host);
  return http_->bind_to_port(host, port) ? port : -1;
}

bool HttpServer::run() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (stop_requested_) return true;
    started_ = true;
  }
  const bool served = http_->listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    finished_ = true;
  }
  state_changed_.notify_all();
  return served;
}

void HttpServer::stop() {
  std::unique_lock<std::mutex> lock(state_mutex_);
  stop_requested_ = true;
  // httplib ignores stop() until its accept loop runs, so repeat it until run() returns.
  while (started_ && !finished_) {
    http_->stop();
    state_changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace talvo::server
