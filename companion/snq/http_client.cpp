/*
 * Sends one HTTP POST over WinSock and reads its answer, with one deadline, set from timeoutMs at
 * the start, bounding the waits for connect, send and receive together. HttpPost first asks
 * RouteFor for the origin's route, connects to the proxy or to the origin, and rewrites the
 * request target when a proxy is used. It then sends in chunks and feeds everything received to
 * ParseHttpResponse until that reports a complete answer. Every wait goes through WaitSocket,
 * which checks the cancel event between short select calls, and the route decisions live in one
 * process-wide cache under an SRW lock.
 */
#include "http_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <map>
#include <utility>

#include "common/handles.h"
#include "common/proxy_route.h"

namespace snq {

namespace {

constexpr DWORD kConnectTimeoutMs = 5000;
constexpr DWORD kSliceMs = 50;  // how often a wait looks at the cancel event

// Lets ScopedHandle close sockets with closesocket and treat INVALID_SOCKET as empty.
struct SocketTraits {
  using Handle = SOCKET;
  static Handle Invalid() { return INVALID_SOCKET; }
  static bool IsValid(Handle s) { return s != INVALID_SOCKET; }
  static void Close(Handle s) { ::closesocket(s); }
};
using UniqueSocket = ScopedHandle<SocketTraits>;

// Each HttpPost runs inside its own WSAStartup and WSACleanup pair; cleanup runs only if startup
// succeeded.
class WinsockSession {
 public:
  WinsockSession() {
    WSADATA data;
    ok_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockSession() {
    if (ok_) ::WSACleanup();
  }
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
};

// Frees the getaddrinfo list on every return path of Connect.
struct AddrInfoOwner {
  addrinfo* list = nullptr;
  ~AddrInfoOwner() {
    if (list) ::freeaddrinfo(list);
  }
};

enum class WaitResult { kReady, kTimeout, kCancelled, kError };

bool Cancelled(HANDLE cancel) { return cancel && ::WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0; }

// Waits until the socket can be written (or has failed to connect) or read.
WaitResult WaitSocket(SOCKET s, bool forWrite, HANDLE cancel, ULONGLONG deadline) {
  for (;;) {
    if (Cancelled(cancel)) return WaitResult::kCancelled;
    ULONGLONG now = ::GetTickCount64();
    if (now >= deadline) return WaitResult::kTimeout;
    ULONGLONG left = deadline - now;
    // Waits in slices of at most kSliceMs so the cancel event is checked often: with 120 ms left
    // the slices are 50, 50 and 20 ms.
    DWORD slice = left < kSliceMs ? static_cast<DWORD>(left) : kSliceMs;
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    timeval tv{0, static_cast<long>(slice * 1000)};
    // Asks for writability when forWrite and readability otherwise; the exception set is where
    // WinSock reports a non-blocking connect that failed.
    int n = ::select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &tv);
    if (n == SOCKET_ERROR) return WaitResult::kError;
    if (FD_ISSET(s, &failed)) return WaitResult::kError;
    if (FD_ISSET(s, &ready)) return WaitResult::kReady;
  }
}

PostResult FromWait(WaitResult r) { return r == WaitResult::kCancelled ? PostResult::kCancelled : PostResult::kFailed; }

// A connected, non-blocking socket to one of the host's addresses.
PostResult Connect(const Endpoint& endpoint, HANDLE cancel, ULONGLONG deadline, UniqueSocket* out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  AddrInfoOwner addresses;
  // The port is passed as a decimal string so getaddrinfo fills it into each address.
  if (::getaddrinfo(endpoint.host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &addresses.list) != 0)
    return PostResult::kFailed;
  // Tries the resolved addresses in order; a failure to create, configure or connect one socket
  // moves on to the next address, but a cancel ends the whole attempt.
  for (addrinfo* ai = addresses.list; ai; ai = ai->ai_next) {
    UniqueSocket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!s) continue;
    u_long nonBlocking = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) continue;
    // A connect that returns 0 has already finished and skips the wait.
    if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      if (::WSAGetLastError() != WSAEWOULDBLOCK) continue;
      // Each address gets at most kConnectTimeoutMs, and never more time than the overall deadline
      // allows.
      ULONGLONG connectDeadline = ::GetTickCount64() + kConnectTimeoutMs;
      WaitResult r = WaitSocket(s.get(), true, cancel, connectDeadline < deadline ? connectDeadline : deadline);
      if (r == WaitResult::kCancelled) return PostResult::kCancelled;
      if (r != WaitResult::kReady) continue;
      int error = 0;
      int length = sizeof error;
      // Writability only means the attempt has ended; SO_ERROR tells whether it succeeded.
      if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0 || error != 0)
        continue;
    }
    *out = std::move(s);
    // The socket stays non-blocking, which the send and receive loops in HttpPost rely on.
    return PostResult::kAnswered;
  }
  return PostResult::kFailed;
}

// The route of each origin, decided once per process from the user's proxy settings.
struct RouteCache {
  SRWLOCK lock = SRWLOCK_INIT;
  bool haveSettings = false;
  proxy_route::Settings settings;
  std::map<std::pair<std::string, int>, proxy_route::Route> routes;
};

// A function-local static, built on first use and shared by every thread.
RouteCache& Routes() {
  static RouteCache cache;
  return cache;
}

// The lock is held while the settings are read and Decide runs, so the first request to an origin
// decides once while other callers wait; later requests take the cached route. When Decide offers
// no route, a default-constructed Route is cached.
proxy_route::Route RouteFor(const Endpoint& endpoint) {
  RouteCache& cache = Routes();
  ::AcquireSRWLockExclusive(&cache.lock);
  const auto key = std::make_pair(endpoint.host, endpoint.port);
  auto found = cache.routes.find(key);
  proxy_route::Route route;
  if (found != cache.routes.end()) {
    route = found->second;
  } else {
    if (!cache.haveSettings) {
      cache.settings = proxy_route::ReadSystemProxySettings();
      cache.haveSettings = true;
    }
    const std::vector<proxy_route::Route> routes = proxy_route::Decide(
        cache.settings, endpoint.host, static_cast<uint16_t>(endpoint.port),
        [](const std::string& url, bool autoDetect, const std::string& pacUrl, std::string* answer) {
          return proxy_route::SystemPacAnswer(url, autoDetect, pacUrl, answer);
        });
    route = routes.empty() ? proxy_route::Route() : routes.front();
    cache.routes[key] = route;
  }
  ::ReleaseSRWLockExclusive(&cache.lock);
  return route;
}

void ForgetProxy(const Endpoint& endpoint) {
  RouteCache& cache = Routes();
  ::AcquireSRWLockExclusive(&cache.lock);
  // Overwrites the origin's cached route with a default Route, even if none was cached, so
  // RouteFor returns it instead of deciding again.
  cache.routes[std::make_pair(endpoint.host, endpoint.port)] = proxy_route::Route();
  ::ReleaseSRWLockExclusive(&cache.lock);
}

// Through a proxy the request line names the absolute URL.
std::string AbsoluteTarget(const std::string& request, const Endpoint& endpoint) {
  const size_t space = request.find(' ');
  // Only a target that starts with '/' is rewritten; any other request line is returned unchanged.
  if (space == std::string::npos || space + 1 >= request.size() || request[space + 1] != '/') return request;
  std::string origin = "http://" + (endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host);
  if (endpoint.port != 80) origin += ":" + std::to_string(endpoint.port);
  return request.substr(0, space + 1) + origin + request.substr(space + 1);
}

}  // namespace

PostResult HttpPost(const Endpoint& endpoint, const char* path, const std::string& body, HANDLE cancel,
                    DWORD timeoutMs, HttpResponse* response) {
  WinsockSession winsock;
  if (!winsock) return PostResult::kFailed;
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  UniqueSocket s;
  const proxy_route::Route route = RouteFor(endpoint);
  bool viaProxy = !route.Direct();
  PostResult connected = PostResult::kFailed;
  if (viaProxy) {
    // Only a plain failure to reach the proxy falls back to the origin; a cancel during the proxy
    // connect is returned unchanged.
    connected = Connect(Endpoint{route.host, route.port}, cancel, deadline, &s);
    if (connected == PostResult::kFailed) {
      // A proxy that cannot be reached: the origin directly, once, and from now on.
      ForgetProxy(endpoint);
      viaProxy = false;
    }
  }
  if (!viaProxy) connected = Connect(endpoint, cancel, deadline, &s);
  if (connected != PostResult::kAnswered) return connected;

  // The request is built for the origin; for a proxy only the target in its first line is
  // rewritten.
  std::string request = BuildPostRequest(endpoint.host, endpoint.port, path, body);
  if (viaProxy) request = AbsoluteTarget(request, endpoint);
  for (size_t sent = 0; sent < request.size();) {
    // Hands at most 64 KiB to each send call; a partial send advances by whatever was taken.
    size_t chunk = request.size() - sent < 65536 ? request.size() - sent : 65536;
    int n = ::send(s.get(), request.data() + sent, static_cast<int>(chunk), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // On would-block, or a send that took nothing, waits for writability under the same deadline;
    // any other error fails the post.
    if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK) return PostResult::kFailed;
    WaitResult r = WaitSocket(s.get(), true, cancel, deadline);
    if (r != WaitResult::kReady) return FromWait(r);
  }

  std::string received;
  char buffer[16384];
  for (;;) {
    // recv returns 0 once the peer closes; that case is parsed too, with closed set, so an answer
    // that ends at connection close can still complete.
    int n = ::recv(s.get(), buffer, sizeof buffer, 0);
    if (n == SOCKET_ERROR) {
      if (::WSAGetLastError() != WSAEWOULDBLOCK) return PostResult::kFailed;
      WaitResult r = WaitSocket(s.get(), false, cancel, deadline);
      if (r != WaitResult::kReady) return FromWait(r);
      continue;
    }
    const bool closed = n == 0;
    received.append(buffer, static_cast<size_t>(n));
    HttpParse state = ParseHttpResponse(received, closed, response);
    if (state == HttpParse::kComplete) return PostResult::kAnswered;
    // An answer that is still incomplete when the peer closes, or that grows past
    // kMaxResponseBytes, fails.
    if (state == HttpParse::kInvalid || closed || received.size() > kMaxResponseBytes) return PostResult::kFailed;
  }
}

}  // namespace snq
