#include "http_server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "batch_scan.h"
#include "event_api.h"
#include "line_log.h"
#include "package_api.h"

namespace talvo::server {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kEventsPath[] = "/snq/v1/events";
constexpr char kHealthPath[] = "/healthz";
constexpr char kMetricsPath[] = "/metrics";
constexpr char kJson[] = "application/json";
constexpr char kPrometheusText[] = "text/plain; version=0.0.4; charset=utf-8";

// A decoded JSON value costs about this much (measured with jsoncpp: 96-128 bytes).
constexpr std::size_t kTreeBytesPerValue = 160;
// The last part of the body budget is kept for small bodies, so that large uploads filling the
// budget do not turn away the ordinary small batches.
constexpr std::size_t kSmallBodyBytes = 256u << 10;
constexpr std::size_t kSmallReserve = 16u << 20;
// Descriptors kept for the database, the log, the catalog and MHD's own.
constexpr std::size_t kSpareDescriptors = 64;
constexpr std::size_t kDescriptorsPerThread = 3;  // epoll, and the two ends of a wake-up pipe
constexpr std::size_t kDefaultMaxConnections = 4096;
constexpr int kRetryAfterSeconds = 5;

const char* reason(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 411: return "Content-Length required";
    case 413: return "body too large";
    case 415: return "unsupported content encoding";
    case 500: return "internal error";
    case 503: return "server busy, try again later";
    default: return "request failed";
  }
}

bool is_token_char(unsigned char c) {
  return c > 32 && c < 127 && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

bool equals_lower(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// The text form of an address; IPv4 clients of a dual-stack socket as plain IPv4.
std::string address_text(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "-";
  if (!address) return text;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return text;
}

// The same address in its canonical text form, or empty when `text` is not a numeric address.
std::string canonical_address(std::string_view text) {
  const std::string copy(text);
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, copy.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, copy.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
  } else {
    return {};
  }
  return address_text(reinterpret_cast<const sockaddr*>(&storage));
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What the head says, gathered from the header fields MHD has split.
struct Head {
  bool bad_field = false;  // a name that is not a token, a control byte in a value
  int content_lengths = 0;
  std::string content_length;
  bool transfer_encoding = false;
  std::string content_encoding;
  std::string content_type;
  std::string forwarded_for;
  std::string real_ip;
};

MHD_Result gather_field(void* cls, MHD_ValueKind, const char* key, const char* value) {
  Head& head = *static_cast<Head*>(cls);
  const std::string_view name(key ? key : "");
  const std::string_view text(value ? value : "");
  // MHD keeps a blank before the colon, and joins a folded line into the name; both are refused.
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    head.bad_field = true;
  }
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 32 && u != '\t') || u == 127;
      })) {
    head.bad_field = true;
  }
  if (equals_lower(name, "content-length")) {
    ++head.content_lengths;
    head.content_length = std::string(text);
  } else if (equals_lower(name, "transfer-encoding")) {
    head.transfer_encoding = true;
  } else if (equals_lower(name, "content-encoding")) {
    head.content_encoding = std::string(text);
  } else if (equals_lower(name, "content-type")) {
    head.content_type = std::string(text);
  } else if (equals_lower(name, "x-forwarded-for")) {
    // Several fields are one list.
    head.forwarded_for += head.forwarded_for.empty() ? std::string(text) : "," + std::string(text);
  } else if (equals_lower(name, "x-real-ip")) {
    head.real_ip = std::string(text);
  }
  return MHD_YES;
}

bool is_listed(const std::vector<std::string>& list, const std::string& address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

// The client behind a trusted proxy: X-Forwarded-For read from the right, past the proxies we
// trust, to the first address that is not one; else X-Real-IP; else the proxy itself. A value that
// is not an address ends the walk.
std::string forwarded_client(const Head& head, const std::string& peer,
                             const std::vector<std::string>& trusted) {
  std::string client = peer;
  if (!head.forwarded_for.empty()) {
    std::string_view list = head.forwarded_for;
    while (is_listed(trusted, client)) {
      const std::size_t comma = list.rfind(',');
      const std::string address =
          canonical_address(trim(comma == std::string_view::npos ? list : list.substr(comma + 1)));
      if (address.empty()) break;
      client = address;
      if (comma == std::string_view::npos) break;
      list = list.substr(0, comma);
    }
    return client;
  }
  const std::string real_ip = canonical_address(trim(head.real_ip));
  return real_ip.empty() ? client : real_ip;
}

// URLs are taken as sent: no percent-decoding, so a route is matched on the bytes the client sent.
size_t keep_url(void*, MHD_Connection*, char* text) { return std::strlen(text); }

}  // namespace

struct HttpServer::Connection {
  std::string peer;
  bool trusted = false;  // a configured proxy
};

struct HttpServer::Exchange {
  Clock::time_point start = Clock::now();
  std::string method;
  std::string path;
  std::string client;
  std::string content_type;
  enum class Route { kNone, kEvents, kPackage, kHealth, kMetrics } route = Route::kNone;

  // A refusal decided from the head; its body (if any) is read away and not kept.
  int refusal = 0;
  std::string refusal_allow;
  std::uint64_t discarded = 0;

  std::string body;
  std::size_t reserved = 0;  // of the body budget

  int status = 0;  // of the answer queued; 0 while none is
  std::size_t bytes = 0;
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The C callbacks of MHD, with the server as their closure.
struct Callbacks {
  static MHD_Result accept_policy(void* cls, const sockaddr* address, socklen_t) {
    return static_cast<HttpServer*>(cls)->admit(address_text(address)) ? MHD_YES : MHD_NO;
  }

  static void connection_event(void* cls, MHD_Connection* connection, void** socket_context,
                               MHD_ConnectionNotificationCode code) {
    auto& server = *static_cast<HttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* c = new HttpServer::Connection;
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      c->peer = address_text(info ? info->client_addr : nullptr);
      server.connection_started(*c);
      *socket_context = c;
    } else if (auto* c = static_cast<HttpServer::Connection*>(*socket_context)) {
      server.connection_closed(*c);
      delete c;
      *socket_context = nullptr;
    }
  }

  static MHD_Result queue(MHD_Connection* connection, HttpServer::Exchange& exchange, int status,
                          const std::string& body, const char* type = kJson,
                          const std::string& allow = {}) {
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (!allow.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow.c_str());
    if (status == 503) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER,
                              std::to_string(kRetryAfterSeconds).c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
    MHD_destroy_response(response);
    if (queued == MHD_YES) {
      exchange.status = status;
      exchange.bytes = body.size();
    }
    return queued;
  }

  static MHD_Result refuse(MHD_Connection* connection, HttpServer::Exchange& exchange, int status,
                           const std::string& allow = {}) {
    return queue(connection, exchange, status, error_body(reason(status)), kJson, allow);
  }

  // The first call, with the head complete: every check that needs no body, and the route.
  static MHD_Result begin(HttpServer& server, MHD_Connection* connection, const char* url,
                          const char* method, HttpServer::Exchange& exchange) {
    using Route = HttpServer::Exchange::Route;
    exchange.method = method ? method : "";
    exchange.path = url ? url : "";

    Head head;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, gather_field, &head);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    const auto* client = info ? static_cast<const HttpServer::Connection*>(info->socket_context)
                              : nullptr;
    exchange.client = client ? client->peer : "-";
    if (client && client->trusted) {
      exchange.client = forwarded_client(head, client->peer, server.options_.trusted_proxies);
    }
    exchange.content_type = head.content_type;

    std::uint64_t length = 0;
    bool length_ok = head.content_lengths <= 1;
    if (head.content_lengths == 1) {
      const std::string& v = head.content_length;
      length_ok = !v.empty() && v.size() <= 18 &&
                  std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (length_ok) length = std::stoull(v);
    }
    const bool carries_body =
        exchange.method == "POST" || exchange.method == "PUT" || exchange.method == "PATCH";

    const std::string& path = exchange.path;
    const bool bad_target = path.empty() || path[0] != '/' ||
                            std::any_of(path.begin(), path.end(), [](char c) {
                              const auto u = static_cast<unsigned char>(c);
                              return u <= 32 || u >= 127;
                            });
    if (bad_target || head.bad_field) {
      exchange.refusal = 400;
    } else if (head.transfer_encoding) {
      // Only a length this server reads itself; the body's end is then never in doubt.
      return refuse(connection, exchange, 411);
    } else if (!length_ok) {
      exchange.refusal = 400;
    } else if (head.content_lengths == 0 && carries_body) {
      exchange.refusal = 411;
    } else if (!head.content_encoding.empty() &&
               !equals_lower(trim(head.content_encoding), "identity")) {
      exchange.refusal = 415;
    } else {
      const char* allowed = nullptr;
      if (path == kEventsPath) {
        exchange.route = Route::kEvents;
        allowed = "POST";
      } else if (server.options_.package_keys && path == kPackagePath) {
        exchange.route = Route::kPackage;
        allowed = "POST";
      } else if (path == kHealthPath) {
        exchange.route = Route::kHealth;
        allowed = "GET";
      } else if (path == kMetricsPath) {
        exchange.route = Route::kMetrics;
        allowed = "GET";
      }
      if (!allowed) {
        exchange.refusal = 404;
      } else if (exchange.method != allowed) {
        exchange.refusal = 405;
        exchange.refusal_allow = allowed;
      } else if (length > kMaxBodyBytes) {
        exchange.refusal = 413;
      } else if (exchange.route == Route::kEvents && !is_json_content_type(head.content_type)) {
        exchange.refusal = 415;
      }
    }
    if (exchange.refusal != 0) {
      // A client still writing its body would take the reset of a closed connection for the
      // answer, so a body of reasonable size is read away first; a larger one is not waited for.
      if (length == 0 || length > kMaxDiscardBytes) {
        return refuse(connection, exchange, exchange.refusal, exchange.refusal_allow);
      }
      return MHD_YES;
    }
    if (length > 0 && (exchange.route == Route::kEvents || exchange.route == Route::kPackage)) {
      // Address space only: the pages are touched as the bytes arrive.
      exchange.body.reserve(static_cast<std::size_t>(length));
    }
    return MHD_YES;
  }

  // Body bytes as they arrive. False when the connection is to be dropped.
  static bool take(HttpServer& server, HttpServer::Exchange& exchange, const char* data,
                   std::size_t size) {
    if (Clock::now() - exchange.start > std::chrono::seconds(kBodyDeadlineSeconds)) return false;
    if (exchange.refusal != 0) {
      exchange.discarded += size;
      return true;
    }
    if (exchange.route != HttpServer::Exchange::Route::kEvents &&
        exchange.route != HttpServer::Exchange::Route::kPackage) {
      return true;  // a body where none is wanted is not kept
    }
    if (!server.reserve_budget(exchange, size)) {
      exchange.refusal = 503;
      // Swapped out: assigning an empty string keeps the capacity, and the bytes in it.
      std::string().swap(exchange.body);
      server.release_budget(exchange);
      return true;
    }
    exchange.body.append(data, size);
    return true;
  }

  // The whole request is in.
  static MHD_Result answer(HttpServer& server, MHD_Connection* connection,
                           HttpServer::Exchange& exchange) {
    using Route = HttpServer::Exchange::Route;
    if (exchange.refusal != 0) {
      return refuse(connection, exchange, exchange.refusal, exchange.refusal_allow);
    }
    switch (exchange.route) {
      case Route::kHealth: {
        bool answers = true;
        if (server.options_.database_answers) {
          try {
            answers = server.options_.database_answers();
          } catch (...) {
            answers = false;
          }
        }
        return answers ? queue(connection, exchange, 200, "{\"status\": \"ok\"}")
                       : queue(connection, exchange, 503, error_body("database not answering"));
      }
      case Route::kMetrics:
        return queue(connection, exchange, 200, server.metrics_.render(), kPrometheusText);
      case Route::kEvents:
      case Route::kPackage:
        break;
      case Route::kNone:
        return refuse(connection, exchange, 404);
    }

    ApiResponse api;
    try {
      if (exchange.route == Route::kEvents) {
        // The decoded tree and batch are budgeted before they are built.
        const BatchScan scan = scan_event_batch(exchange.body);
        const std::size_t decoding = scan.values * kTreeBytesPerValue + exchange.body.size();
        if (scan.error.empty() && !server.reserve_budget(exchange, decoding)) {
          std::string().swap(exchange.body);
          server.release_budget(exchange);
          return refuse(connection, exchange, 503);
        }
        UploadOutcome outcome;
        api = handle_event_upload(exchange.content_type, exchange.body, server.events_,
                                  server.options_.clock(), &outcome);
        if (outcome.stored) {
          server.metrics_.count_batch(outcome.records, outcome.new_records, outcome.commit_seconds);
        }
        if (outcome.store_failed) server.metrics_.count_database_error();
        // Give a large tree's memory back rather than keep each thread's peak.
        if (scan.values > 100'000) malloc_trim(0);
      } else {
        api = handle_package_request(*server.options_.package_keys, server.options_.catalog,
                                     exchange.body, server.events_, server.options_.clock());
      }
    } catch (...) {
      api = {500, {}};
    }
    std::string().swap(exchange.body);
    server.release_budget(exchange);
    if (api.status >= 400 && api.body.empty()) api.body = error_body(reason(api.status));
    return queue(connection, exchange, api.status, api.body);
  }

  static MHD_Result request(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char*, const char* upload_data,
                            size_t* upload_data_size, void** request_context) {
    auto& server = *static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<HttpServer::Exchange*>(*request_context);
    if (!exchange) {
      exchange = new HttpServer::Exchange;
      *request_context = exchange;
      {
        std::lock_guard<std::mutex> lock(server.state_mutex_);
        ++server.in_flight_;
      }
      return begin(server, connection, url, method, *exchange);
    }
    if (*upload_data_size != 0) {
      const bool keep = take(server, *exchange, upload_data, *upload_data_size);
      *upload_data_size = 0;
      return keep ? MHD_YES : MHD_NO;
    }
    return answer(server, connection, *exchange);
  }

  static void completed(void* cls, MHD_Connection*, void** request_context,
                        MHD_RequestTerminationCode) {
    auto& server = *static_cast<HttpServer*>(cls);
    auto* exchange = static_cast<HttpServer::Exchange*>(*request_context);
    if (!exchange) return;
    *request_context = nullptr;
    server.release_budget(*exchange);
    const double ms =
        std::chrono::duration<double, std::milli>(Clock::now() - exchange->start).count();
    server.metrics_.count_request(path_label(exchange->path), exchange->status);
    if (server.options_.log) {
      char duration[32];
      std::snprintf(duration, sizeof duration, "%.3f", ms);
      server.options_.log->write(iso8601_utc_now() + ' ' + printable(exchange->client) + ' ' +
                                 printable(exchange->method) + ' ' + printable(exchange->path) +
                                 ' ' + std::to_string(exchange->status) + ' ' +
                                 std::to_string(exchange->bytes) + ' ' + duration);
    }
    delete exchange;
    {
      std::lock_guard<std::mutex> lock(server.state_mutex_);
      --server.in_flight_;
    }
    server.state_changed_.notify_all();
  }
};

HttpServer::HttpServer(EventStore& events, HttpServerOptions options)
    : events_(events), options_(std::move(options)) {
  for (std::string& proxy : options_.trusted_proxies) {
    const std::string canonical = canonical_address(proxy);
    if (!canonical.empty()) proxy = canonical;
  }
}

HttpServer::~HttpServer() {
  stop();
  if (daemon_) MHD_stop_daemon(daemon_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

int open_listener(const std::string& host, int port, BindFailure* failure) {
  *failure = BindFailure::kOther;
  if (port < 0 || port > 65535) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints,
                  &found) != 0) {
    *failure = BindFailure::kBadAddress;
    return -1;
  }
  int listening = -1;
  int error = 0;
  for (addrinfo* a = found; a && listening < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    // SO_REUSEADDR only: a port another server still holds must fail here, not be shared with it.
    const int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 511) == 0) {
      listening = fd;
    } else {
      if (error == 0 || errno == EADDRINUSE) error = errno;
      ::close(fd);
    }
  }
  freeaddrinfo(found);
  if (listening >= 0) {
    *failure = BindFailure::kNone;
  } else if (error == EADDRINUSE) {
    *failure = BindFailure::kInUse;
  } else if (error == EADDRNOTAVAIL || error == EAFNOSUPPORT) {
    *failure = BindFailure::kBadAddress;
  }
  return listening;
}

int HttpServer::bind(const std::string& host, int port) {
  if (listen_fd_ >= 0) return -1;
  const int fd = open_listener(host, port, &bind_failure_);
  return fd < 0 ? -1 : adopt(fd);
}

int HttpServer::adopt(int listen_fd) {
  sockaddr_storage actual{};
  socklen_t size = sizeof actual;
  if (listen_fd_ >= 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&actual), &size) != 0) {
    ::close(listen_fd);
    return -1;
  }
  listen_fd_ = listen_fd;
  return ntohs(actual.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(actual).sin6_port
                                            : reinterpret_cast<sockaddr_in&>(actual).sin_port);
}

bool HttpServer::run() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (stop_requested_) return true;
    if (listen_fd_ < 0 || started_) return false;
    started_ = true;
  }
  std::size_t limit = options_.max_connections ? options_.max_connections : kDefaultMaxConnections;
  unsigned threads = std::max(1u, options_.threads);
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    // Each thread keeps an epoll descriptor and a wake-up pipe: under a low descriptor limit,
    // fewer threads, so that connections still get most of it.
    threads = std::min<unsigned>(threads, std::max<unsigned>(1, static_cast<unsigned>(files.rlim_cur / 32)));
    // Connections never take the last descriptors: at the limit MHD stops accepting, instead of
    // meeting EMFILE in accept() and the database meeting it when it opens a file.
    const std::size_t spare = kSpareDescriptors + kDescriptorsPerThread * threads;
    const std::size_t room = files.rlim_cur > spare ? files.rlim_cur - spare : 0;
    limit = std::min(limit, room);
  }
  limit = std::max<std::size_t>(limit, threads);

  // No Date header: answers are the same bytes whenever they are sent (the package endpoint's
  // refusals must not be told apart), and nginx in front dates them.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_SUPPRESS_DATE_NO_CLOCK, 0, &Callbacks::accept_policy, this,
      &Callbacks::request, this,
      MHD_OPTION_LISTEN_SOCKET, listen_fd_,
      MHD_OPTION_THREAD_POOL_SIZE, threads,
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limit),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.idle_timeout_seconds),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kHeadBufferBytes,
      MHD_OPTION_STRICT_FOR_CLIENT, 1,
      MHD_OPTION_UNESCAPE_CALLBACK, &keep_url, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::completed, this,
      MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::connection_event, this,
      MHD_OPTION_END);
  if (!daemon_) return false;

  std::unique_lock<std::mutex> lock(state_mutex_);
  state_changed_.wait(lock, [this] { return stop_requested_; });
  // No new connections; the requests that have begun are answered.
  const MHD_socket listening = MHD_quiesce_daemon(daemon_);
  if (listening != MHD_INVALID_SOCKET && listening == listen_fd_) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  state_changed_.wait_for(lock, std::chrono::seconds(kDrainSeconds), [this] { return in_flight_ == 0; });
  lock.unlock();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  return true;
}

void HttpServer::stop() {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    stop_requested_ = true;
  }
  state_changed_.notify_all();
}

bool HttpServer::admit(const std::string& peer) {
  if (is_listed(options_.trusted_proxies, peer)) return true;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  const auto found = connections_by_peer_.find(peer);
  return found == connections_by_peer_.end() || found->second < options_.connections_per_client;
}

void HttpServer::connection_started(Connection& connection) {
  connection.trusted = is_listed(options_.trusted_proxies, connection.peer);
  metrics_.connection_opened();
  if (connection.trusted) return;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  ++connections_by_peer_[connection.peer];
}

void HttpServer::connection_closed(Connection& connection) {
  metrics_.connection_closed();
  if (connection.trusted) return;
  std::lock_guard<std::mutex> lock(clients_mutex_);
  const auto found = connections_by_peer_.find(connection.peer);
  if (found != connections_by_peer_.end() && --found->second == 0) connections_by_peer_.erase(found);
}

bool HttpServer::reserve_budget(Exchange& exchange, std::size_t bytes) {
  std::lock_guard<std::mutex> lock(budget_mutex_);
  const std::size_t total = exchange.reserved + bytes;
  const std::size_t cap = total <= kSmallBodyBytes || options_.body_budget <= kSmallReserve
                              ? options_.body_budget
                              : options_.body_budget - kSmallReserve;
  if (budget_used_ + bytes > cap) return false;
  budget_used_ += bytes;
  exchange.reserved = total;
  metrics_.set_body_bytes(budget_used_);
  return true;
}

void HttpServer::release_budget(Exchange& exchange) {
  std::lock_guard<std::mutex> lock(budget_mutex_);
  budget_used_ -= exchange.reserved;
  exchange.reserved = 0;
  metrics_.set_body_bytes(budget_used_);
}

}  // namespace talvo::server
