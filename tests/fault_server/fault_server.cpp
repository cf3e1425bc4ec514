// fault_server --listen HOST:PORT --file FILE [--drop-every BYTES] [--die-after BYTES]
// Serves FILE at every path, injecting the fault the path's first segment names:
//   /ok/NAME              HEAD, GET, single byte ranges (cut after --drop-every bytes when given)
//   /drop/N/NAME          like ok, the connection closed after N body bytes
//   /stall/MS/NAME        the head, then MS milliseconds of silence, then the body
//   /redirect/K/NAME      302 to /redirect/K-1/NAME, until K is 0
//   /absredirect/NAME     302 to http://HOST:PORT/ok/NAME
//   /loop/NAME            302 to itself
//   /norange/NAME         200 and the whole file, whatever the Range
//   /badrange/NAME        206 for a range one byte off the one asked
//   /short/N/NAME         206 for at most the first N bytes of the range asked
//   /status/CODE/NAME     that status, no body
//   /split/NAME           the head one byte per send
//   /bigheaders/NAME      6 KiB of X- headers before the real ones
//   /zerolength/NAME      200 with Content-Length: 0
//   /disposition/FNAME/NAME   Content-Disposition with FNAME URL-decoded
// With --die-after the whole server dies (every connection cut, the port closed) once it has sent
// that many body bytes in all: a mirror that goes away in the middle of a download.
// First line on stdout: "listening HOST:PORT". One request per connection, a thread for each.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fault_plan.h"

namespace fault_server {
namespace {

constexpr int kMaxConnections = 512;
constexpr int kReadTimeoutMs = 15000;
constexpr int kSendTimeoutSeconds = 30;
constexpr int kSplitDelayMs = 1;
constexpr int kLingerMs = 1000;
constexpr std::size_t kChunkBytes = 64u << 10;

const char kUsage[] =
    "usage: fault_server --listen HOST:PORT --file FILE [--drop-every BYTES] [--die-after BYTES]\n";

// Body bytes still to send before the server dies; negative: never.
std::atomic<std::int64_t> g_life{-1};

// The part of `length` the server still lives to send.
std::int64_t take_life(std::int64_t length) {
  std::int64_t left = g_life.load();
  for (;;) {
    if (left < 0) return length;
    const std::int64_t take = std::min(left, length);
    if (g_life.compare_exchange_weak(left, left - take)) return take;
  }
}

std::atomic<int> g_connections{0};
std::mutex g_log_mutex;

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  std::cerr << "fault_server: " << line << std::endl;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Everything up to the blank line; nothing when the peer closes, stalls or sends too much.
std::optional<std::string> read_head(int fd, bool* too_big) {
  std::string text;
  char buffer[4096];
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  while (true) {
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string::npos) return text.substr(0, end);
    if (text.size() > kMaxHeadBytes) {
      *too_big = true;
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Waits `ms`, or less when the peer goes away meanwhile. False when it went away.
bool stall(int fd, std::int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buffer[4096];
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && recv(fd, buffer, sizeof buffer, 0) <= 0) return false;
  }
}

bool send_body(int fd, int file, std::int64_t offset, std::int64_t length) {
  std::vector<char> chunk(kChunkBytes);
  while (length > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(length, kChunkBytes));
    const ssize_t n = pread(file, chunk.data(), want, offset);
    if (n <= 0) return false;  // the file shrank under us
    if (!send_all(fd, chunk.data(), static_cast<std::size_t>(n))) return false;
    offset += n;
    length -= n;
  }
  return true;
}

// Closes after the peer has read what was sent: closing with unread request bytes would reset
// the connection and could destroy the answer in flight.
void finish(int fd) {
  shutdown(fd, SHUT_WR);
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) < 0 && errno != EINTR) return;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && recv(fd, buffer, sizeof buffer, 0) <= 0) {
      return;
    }
  }
}

std::string authority_of(int fd) {
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return "127.0.0.1";
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (local.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&local);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&local);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return std::string(host) + ":" + std::to_string(port);
}

void serve_connection(int raw_fd, int file, std::int64_t drop_every) {
  const Fd fd(raw_fd);
  const timeval send_limit{kSendTimeoutSeconds, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);

  bool too_big = false;
  const std::optional<std::string> head_text = read_head(fd.get(), &too_big);
  if (!head_text && !too_big) return;  // closed or silent: nothing to answer
  struct stat info {};
  const std::int64_t size = fstat(file, &info) == 0 ? info.st_size : 0;
  const Options options{drop_every, authority_of(fd.get())};
  std::optional<RequestHead> head;
  if (head_text) head = parse_request_head(*head_text);
  const Plan plan = plan_response(head, size, options);
  log_line((head ? head->method + " " + head->target : std::string("(unreadable request)")) +
           (head && head->range ? " Range: " + *head->range : "") + " -> " +
           std::to_string(plan.status));

  const std::string text = plan.head_text();
  if (plan.split_head) {
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (char c : text) {
      if (!send_all(fd.get(), &c, 1)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(kSplitDelayMs));
    }
  } else if (!send_all(fd.get(), text.data(), text.size())) {
    return;
  }
  if (plan.body_length > 0) {
    if (plan.stall_ms > 0 && !stall(fd.get(), plan.stall_ms)) return;
    const std::int64_t length =
        plan.drop_after >= 0 ? std::min(plan.body_length, plan.drop_after) : plan.body_length;
    const std::int64_t lived = take_life(length);
    const bool sent = send_body(fd.get(), file, plan.body_offset, lived);
    if (lived < length || g_life.load() == 0) {
      log_line("died after its last body bytes");
      _exit(0);
    }
    if (!sent) return;
  }
  finish(fd.get());
}

bool split_listen(const std::string& text, std::string* host, std::string* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  *host = text.substr(0, colon);
  *port = text.substr(colon + 1);
  if (host->size() > 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  return port->find_first_not_of("0123456789") == std::string::npos && port->size() <= 5;
}

int listen_on(const std::string& host, const std::string& port, int* bound_port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
  *bound_port =
      ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return fd;
}

}  // namespace
}  // namespace fault_server

int main(int argc, char** argv) {
  using namespace fault_server;
  std::string listen_text, file_path;
  std::int64_t drop_every = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "fault_server: " << name << " needs a value\n" << kUsage;
      return 2;
    }
    const std::string value = argv[++i];
    if (name == "--listen") {
      listen_text = value;
    } else if (name == "--file") {
      file_path = value;
    } else if (name == "--drop-every" &&
               value.find_first_not_of("0123456789") == std::string::npos && !value.empty() &&
               value.size() <= 15) {
      drop_every = std::stoll(value);
    } else if (name == "--die-after" &&
               value.find_first_not_of("0123456789") == std::string::npos && !value.empty() &&
               value.size() <= 15) {
      g_life = std::stoll(value);
    } else {
      std::cerr << "fault_server: bad option " << name << ' ' << value << '\n' << kUsage;
      return 2;
    }
  }
  std::string host, port;
  if (listen_text.empty() || file_path.empty() || !split_listen(listen_text, &host, &port)) {
    std::cerr << kUsage;
    return 2;
  }
  const int file = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    std::cerr << "fault_server: cannot open " << file_path << '\n';
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  int bound_port = 0;
  const int listener = listen_on(host, port, &bound_port);
  if (listener < 0) {
    std::cerr << "fault_server: cannot listen on " << listen_text << '\n';
    return 1;
  }
  std::cout << "listening " << host << ':' << bound_port << std::endl;

  while (true) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EMFILE || error == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // wait for threads to end
      } else if (error != EINTR && error != ECONNABORTED) {
        std::cerr << "fault_server: accept failed: " << std::strerror(error) << '\n';
        return 1;
      }
      continue;
    }
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      --g_connections;
      close(fd);
      continue;
    }
    try {
      std::thread([fd, file, drop_every] {
        serve_connection(fd, file, drop_every);
        --g_connections;
      }).detach();
    } catch (const std::system_error&) {
      --g_connections;
      close(fd);
    }
  }
}
