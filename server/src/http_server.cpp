#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <utility>

#include "event_api.h"
#include "package_api.h"

namespace talvo::server {

// A request as it arrived. `status` other than 0 refuses it before any route sees it.
struct HttpServer::Request {
  int status = 0;
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::string header(const std::string& lower_name) const {
    for (const auto& h : headers)
      if (h.first == lower_name) return h.second;
    return std::string();
  }
  bool has_header(const std::string& lower_name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return h.first == lower_name; });
  }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEventsPath = "/snq/v1/events";
constexpr const char* kJson = "application/json";
constexpr std::size_t kWorkers = 4;
constexpr int kWriteTimeoutSeconds = 10;

const char* reason(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 408: return "request timeout";
    case 411: return "Content-Length required";
    case 413: return "body too large";
    case 415: return "unsupported content encoding";
    case 431: return "headers too large";
    case 500: return "internal error";
    default: return "request failed";
  }
}

const char* status_text(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_token(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c <= 32 || c >= 127 || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// Control characters and bytes over 126 as \xNN, so that no request can write a log line of its own.
std::string printable(const std::string& text) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    if (c < 32 || c > 126 || c == '\\') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Methods that carry a body and so must say how long it is.
bool carries_body(const std::string& method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The request line and headers (without the blank line). Sets request.status on any fault.
// Returns the Content-Length to read (0 when none).
std::uint64_t parse_head(const std::string& head, HttpServer::Request& request) {
  std::size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    request.status = 400;
    return 0;
  }
  request.method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string version = line.substr(sp2 + 1);
  if (!is_token(request.method) || target.empty() || target[0] != '/' ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    request.status = 400;
    return 0;
  }
  for (unsigned char c : target) {
    if (c <= 32 || c >= 127) {
      request.status = 400;
      return 0;
    }
  }
  request.path = target.substr(0, target.find('?'));

  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string field = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    const std::size_t colon = field.find(':');
    // No folded lines, no blank before the colon, a name made of token characters.
    if (colon == std::string::npos || !is_token(field.substr(0, colon))) {
      request.status = 400;
      return 0;
    }
    std::size_t first = colon + 1;
    std::size_t last = field.size();
    while (first < last && (field[first] == ' ' || field[first] == '\t')) ++first;
    while (last > first && (field[last - 1] == ' ' || field[last - 1] == '\t')) --last;
    const std::string value = field.substr(first, last - first);
    for (unsigned char c : value) {
      if ((c < 32 && c != '\t') || c == 127) {
        request.status = 400;
        return 0;
      }
    }
    request.headers.emplace_back(lower(field.substr(0, colon)), value);
  }

  // Only a length this server reads itself; anything else could end the body somewhere else.
  if (request.has_header("transfer-encoding")) {
    request.status = 411;
    return 0;
  }
  int lengths = 0;
  std::uint64_t length = 0;
  for (const auto& h : request.headers) {
    if (h.first != "content-length") continue;
    ++lengths;
    const std::string& v = h.second;
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), ::isdigit)) {
      request.status = 400;
      return 0;
    }
    length = std::stoull(v);
  }
  if (lengths > 1) {
    request.status = 400;
    return 0;
  }
  if (lengths == 0 && carries_body(request.method)) {
    request.status = 411;
    return 0;
  }
  if (request.has_header("content-encoding") && lower(request.header("content-encoding")) != "identity") {
    request.status = 415;
    return 0;
  }
  return length;
}

// One connection while its request arrives.
struct Arriving {
  int fd = -1;
  std::string remote;
  Clock::time_point deadline;
  std::string data;
  std::size_t scanned = 0;           // bytes already searched for the end of the head
  std::shared_ptr<HttpServer::Request> request;  // set once the head is in
  std::size_t body_start = 0;
  std::uint64_t length = 0;
  std::uint64_t discarded = 0;       // of a body too large to keep
  bool discarding = false;
  bool done = false;
};

// Takes in what arrived; true when the request is complete or refused.
bool take_in(Arriving& c, bool eof) {
  if (!c.request) {
    const std::size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
    const std::size_t end = c.data.find("\r\n\r\n", from);
    c.scanned = c.data.size();
    if (end == std::string::npos) {
      if (c.data.size() > kMaxHeadBytes) {
        c.request = std::make_shared<HttpServer::Request>();
        c.request->status = 431;
        return true;
      }
      if (eof) {
        c.request = std::make_shared<HttpServer::Request>();
        c.request->status = 400;
        return true;
      }
      return false;
    }
    c.request = std::make_shared<HttpServer::Request>();
    if (end > kMaxHeadBytes) {
      c.request->status = 431;
      return true;
    }
    c.length = parse_head(c.data.substr(0, end), *c.request);
    if (c.request->status != 0) return true;
    c.body_start = end + 4;
    if (c.length > kMaxBodyBytes) {
      // Read the body away before answering, or the client, still writing, would never see the
      // answer; but only so much of it.
      c.discarding = true;
      c.discarded = c.data.size() - c.body_start;
      c.data.clear();
    }
  } else if (c.discarding) {
    c.discarded += c.data.size();
    c.data.clear();
  }
  if (c.discarding) {
    if (c.discarded >= c.length || c.discarded >= kMaxDiscardBytes || eof) {
      c.request->status = 413;
      return true;
    }
    return false;
  }
  if (c.data.size() - c.body_start >= c.length) {
    c.request->body = c.data.substr(c.body_start, static_cast<std::size_t>(c.length));
    return true;
  }
  if (eof) {
    c.request->status = 400;
    return true;
  }
  return false;
}

std::string remote_of(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, text, sizeof text);
  }
  return text;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // gone, or too slow to take the answer within the write time-out
    }
  }
}

// Ends the connection after the answer without a reset that could destroy the answer in flight:
// no more writing, then whatever the client still sends is read away briefly.
void close_gracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  const timeval wait{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char sink[16384];
  std::size_t drained = 0;
  while (drained < (1u << 20)) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

HttpServer::HttpServer(EventStore& events, HttpServerOptions options)
    : events_(events), options_(std::move(options)) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

HttpServer::~HttpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

int HttpServer::bind(const std::string& host, int port) {
  if (listen_fd_ >= 0 || port < 0 || port > 65535) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return -1;
  int bound = -1;
  for (addrinfo* a = found; a && bound < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: a port another server still holds must fail here, not be shared with it.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_storage actual{};
    socklen_t size = sizeof actual;
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&actual), &size) == 0) {
      listen_fd_ = fd;
      bound = ntohs(actual.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(actual).sin6_port
                                                  : reinterpret_cast<sockaddr_in&>(actual).sin_port);
    } else {
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  return bound;
}

bool HttpServer::run() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (stop_requested_) return true;
    if (listen_fd_ < 0 || wake_[0] < 0 || started_) return false;
    started_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    draining_ = false;
  }
  for (std::size_t i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { worker(); });
  serve_connections();
  // Requests that have arrived whole are still answered.
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    draining_ = true;
  }
  queue_changed_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  return true;
}

void HttpServer::stop() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  stop_requested_ = true;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  }
}

// One thread reads every connection as its bytes come, so slow or stalled clients cost only a
// place in the list until their deadline; whole requests go to the workers.
void HttpServer::serve_connections() {
  std::vector<Arriving> arriving;
  std::vector<pollfd> polled;
  char buffer[65536];
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (stop_requested_) break;
    }
    const Clock::time_point now = Clock::now();
    int wait_ms = 1000;
    for (const Arriving& c : arriving) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(wait_ms, left + 1)));
    }
    polled.clear();
    polled.push_back({wake_[0], POLLIN, 0});
    const bool accepting = arriving.size() < kMaxOpenConnections;
    polled.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const Arriving& c : arriving) polled.push_back({c.fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), wait_ms) < 0 && errno != EINTR) break;

    if (polled[0].revents) {
      while (::read(wake_[0], buffer, sizeof buffer) > 0) {
      }
      continue;  // the loop's head looks at the stop request
    }
    for (std::size_t i = 0; i < arriving.size(); ++i) {
      Arriving& c = arriving[i];
      if (!polled[i + 2].revents) continue;
      bool eof = false;
      for (;;) {
        const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          c.data.append(buffer, static_cast<std::size_t>(n));
          if (c.data.size() > kMaxHeadBytes + kMaxBodyBytes) break;  // no more than a request holds
          continue;
        }
        if (n == 0) eof = true;
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK) eof = true;
        break;
      }
      c.done = take_in(c, eof);
    }
    const Clock::time_point after = Clock::now();
    for (Arriving& c : arriving) {
      if (!c.done && after >= c.deadline) {
        if (!c.request) c.request = std::make_shared<Request>();
        c.request->status = c.discarding ? 413 : 408;
        c.done = true;
      }
      if (c.done) enqueue({c.fd, std::move(c.remote), std::move(c.request)});
    }
    arriving.erase(std::remove_if(arriving.begin(), arriving.end(), [](const Arriving& c) { return c.done; }),
                   arriving.end());

    if (accepting && polled[1].revents) {
      while (arriving.size() < kMaxOpenConnections) {
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        Arriving c;
        c.fd = fd;
        c.remote = remote_of(address);
        c.deadline = Clock::now() + std::chrono::seconds(kRequestDeadlineSeconds);
        arriving.push_back(std::move(c));
      }
    }
  }
  for (Arriving& c : arriving) ::close(c.fd);
}

void HttpServer::enqueue(Task task) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_changed_.notify_one();
}

void HttpServer::worker() {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      queue_changed_.wait(lock, [this] { return !queue_.empty() || draining_; });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    answer(task);
  }
}

void HttpServer::answer(const Task& task) {
  const Request& req = *task.request;
  int status = req.status;
  std::string body;
  bool allow_post = false;
  if (status == 0) {
    const bool events = req.path == kEventsPath;
    const bool package = options_.package_keys && req.path == kPackagePath;
    if (!events && !package) {
      status = 404;
    } else if (req.method != "POST") {
      status = 405;
      allow_post = true;
    } else {
      try {
        ApiResponse api;
        if (events) {
          // One upload decoded at a time: jsoncpp's tree of a hostile 8 MiB body can take many
          // times that, and SQLite writes one batch at a time anyway.
          std::lock_guard<std::mutex> one_at_a_time(upload_mutex_);
          api = handle_event_upload(req.header("content-type"), req.body, events_, options_.clock());
          // Give the tree's memory back, or each thread keeps the peak of the largest upload.
          malloc_trim(0);
        } else {
          // No content-type check: whatever the body, an envelope that does not open gets code 1.
          api = handle_package_request(*options_.package_keys, options_.catalog, req.body, events_,
                                       options_.clock());
        }
        status = api.status;
        body = api.body;
      } catch (...) {
        status = 500;
      }
    }
  }
  // Every 4xx/5xx answer is JSON.
  if (status >= 400 && body.empty()) body = error_body(reason(status));

  std::string bytes = "HTTP/1.1 " + std::to_string(status) + ' ' + status_text(status) + "\r\n";
  bytes += std::string("Content-Type: ") + kJson + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (allow_post) bytes += "Allow: POST\r\n";
  bytes += "Connection: close\r\n\r\n";
  bytes += body;

  const int flags = fcntl(task.fd, F_GETFL);
  if (flags >= 0) fcntl(task.fd, F_SETFL, flags & ~O_NONBLOCK);
  const timeval wait{kWriteTimeoutSeconds, 0};
  setsockopt(task.fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  send_all(task.fd, bytes);
  close_gracefully(task.fd);

  if (options_.access_log) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    *options_.access_log << "server: " << task.remote << ' '
                         << (req.method.empty() ? std::string("-") : printable(req.method)) << ' '
                         << (req.path.empty() ? std::string("-") : printable(req.path)) << ' ' << status
                         << std::endl;
  }
}

}  // namespace talvo::server
