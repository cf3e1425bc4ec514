/*
 * Carries HTTP over blocking IPv4 sockets. A CTCPClient is resolved before Connect or Adopt:
 * Resolve picks the origin or its proxy, and Connect dials it, falling back to the origin once if
 * the proxy fails. Sends, receives and header reads then work on socket_, which Abort and Close
 * may touch from another thread. CTCPHttp adds HEAD and whole requests, rewriting the target when
 * going through a proxy. CWarmConnections starts non-blocking connects to one server ahead of
 * time, and hands each one out only after checking that it connected and was not closed.
 */
#include "download/tcp_http.h"

#include "download/http_parse.h"
#include "download/proxy.h"
#include "app/event_ports.h"

namespace {

void ApplyTimeout(SOCKET s, int option, int ms) {
  // The value is milliseconds as a DWORD, the form WinSock takes for SO_RCVTIMEO and SO_SNDTIMEO;
  // a failing setsockopt is ignored.
  DWORD value = static_cast<DWORD>(ms);
  ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

CTCPClient::~CTCPClient() { Close(); }

void CTCPClient::Close() {
  SOCKET s = socket_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) ::closesocket(s);
}

void CTCPClient::Abort() {
  // socket_ is left set, so the owner still closes the socket later through Close.
  SOCKET s = socket_.load();
  if (s == INVALID_SOCKET) return;
  ::shutdown(s, SD_BOTH);
  // Wine does not wake a blocked recv on shutdown; cancelling the I/O does, on Windows too.
  ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

namespace {

bool LookUp(const std::string& host, uint32_t* address) {
  hostent* entry = ::gethostbyname(host.c_str());
  // A failed lookup is asked once more before the name is given up.
  if (!entry) entry = ::gethostbyname(host.c_str());
  if (!entry || !entry->h_addr_list || !entry->h_addr_list[0]) return false;
  *address = *reinterpret_cast<const uint32_t*>(entry->h_addr_list[0]);
  return true;
}

}  // namespace

void CTCPClient::Resolve(const std::string& host, uint16_t port) {
  originHost_ = host;
  originPort_ = port;
  const proxy_route::Route route = ProxyRouteFor(host, port);
  if (!route.Direct()) {
    if (LookUp(route.host, &address_)) {
      port_ = htons(route.port);
      viaProxy_ = true;
      return;
    }
    // A proxy whose name does not resolve is as good as unreachable.
    ProxyUnreachable(host, port);
  }
  viaProxy_ = false;
  if (!LookUp(host, &address_)) throw "Can't resolve host name";
  port_ = htons(port);
}

std::string CTCPClient::RequestTarget(const std::string& path) const {
  if (!viaProxy_) return path;
  std::string origin = "http://" + originHost_;
  if (originPort_ != 80) origin += ":" + std::to_string(originPort_);
  return origin + path;
}

void CTCPClient::SetTimeouts(int receiveMs, int sendMs) {
  const SOCKET s = socket_.load();
  // The values are remembered so Connect and Adopt can apply them to later sockets; the current
  // socket gets only the values that changed.
  if (receiveMs != receiveTimeout_) {
    receiveTimeout_ = receiveMs;
    if (s != INVALID_SOCKET) ApplyTimeout(s, SO_RCVTIMEO, receiveMs);
  }
  if (sendMs != sendTimeout_) {
    sendTimeout_ = sendMs;
    if (s != INVALID_SOCKET) ApplyTimeout(s, SO_SNDTIMEO, sendMs);
  }
}

void CTCPClient::Connect() {
  Close();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == INVALID_SOCKET) throw "Can't create socket";
  // Stored before connect runs, so Close and Abort from another thread already see this socket.
  socket_ = s;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address_;
  to.sin_port = port_;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    if (!viaProxy_) throw "Connect failed";
    // The proxy is down: this origin goes direct from now on, and this connection tries it once.
    ProxyUnreachable(originHost_, originPort_);
    viaProxy_ = false;
    if (!LookUp(originHost_, &address_)) throw "Connect failed";
    port_ = htons(originPort_);
    Close();
    s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) throw "Can't create socket";
    socket_ = s;
    to.sin_addr.s_addr = address_;
    to.sin_port = port_;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) throw "Connect failed";
  }
  // A value of -1 leaves the system default in place.
  if (receiveTimeout_ != -1) ApplyTimeout(s, SO_RCVTIMEO, receiveTimeout_);
  if (sendTimeout_ != -1) ApplyTimeout(s, SO_SNDTIMEO, sendTimeout_);
}

void CTCPClient::Adopt(SOCKET s) {
  Close();
  socket_ = s;
  if (receiveTimeout_ != -1) ApplyTimeout(s, SO_RCVTIMEO, receiveTimeout_);
  if (sendTimeout_ != -1) ApplyTimeout(s, SO_SNDTIMEO, sendTimeout_);
}

void CTCPClient::SendAll(const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    int n = ::send(socket_.load(), text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n == SOCKET_ERROR) throw "socket send failed";
    if (n == 0) throw "Server can't recv data";
    sent += static_cast<size_t>(n);
  }
}

void CTCPClient::RecvExact(size_t count, char* buffer) {
  size_t got = 0;
  while (got < count) {
    int n = ::recv(socket_.load(), buffer + got, static_cast<int>(count - got), 0);
    if (n == SOCKET_ERROR) throw "socket recv failed";
    // Zero means the peer closed the connection before count bytes arrived.
    if (n == 0) throw "Server can't send data";
    got += static_cast<size_t>(n);
  }
}

int64_t CTCPClient::ReadHeaders(std::vector<std::string>& lines, std::string& status) {
  std::string block;
  HeaderTerminator terminator;
  const ULONGLONG deadline = headerDeadlineMs_ ? ::GetTickCount64() + headerDeadlineMs_ : 0;
  for (;;) {
    // Checked only between bytes. A recv that is blocked at the deadline still waits out its
    // receive time-out, so with 10000 ms and a 3000 ms time-out the block can take about 13
    // seconds.
    if (deadline && ::GetTickCount64() > deadline) throw "socket recv failed";
    char byte = 0;
    // One byte at a time, so nothing past the header block is taken from the socket and the body
    // stays there for RecvExact.
    RecvExact(1, &byte);
    block.push_back(byte);
    if (terminator.Feed(byte)) break;
    // At 4096 bytes reading stops, and the partial block is parsed as it is.
    if (block.size() >= kMaxHeaderBytes) break;
  }
  HeaderBlock parsed = ParseHeaderBlock(block);
  lines = std::move(parsed.lines);
  status = parsed.status;
  return parsed.contentLength;
}

void CTCPHttp::Head(const std::string& host, const std::string& path, std::vector<std::string>& lines,
                    std::string& status, const std::function<void()>& sent) {
  Connect();
  SendAll(BuildHeadRequest(host, RequestTarget(path)));
  if (sent) sent();
  ReadHeaders(lines, status);
}

std::string CTCPHttp::ForRoute(const std::string& requestText) const {
  if (!viaProxy_) return requestText;
  const size_t space = requestText.find(' ');
  // A target that does not start with '/' is already absolute, or the line is not a request line,
  // so it is left alone.
  if (space == std::string::npos || space + 1 >= requestText.size() || requestText[space + 1] != '/')
    return requestText;
  const size_t end = requestText.find(' ', space + 1);
  if (end == std::string::npos) return requestText;
  return requestText.substr(0, space + 1) + RequestTarget(requestText.substr(space + 1, end - space - 1)) +
         requestText.substr(end);
}

std::string CTCPHttp::Request(const std::string& requestText) {
  Connect();
  SendAll(ForRoute(requestText));
  std::vector<std::string> lines;
  std::string status;
  const int64_t length = ReadHeaders(lines, status);
  // Only a proxy's refusal is treated specially; the same status from the origin goes on to the
  // length checks.
  if (viaProxy_ && IsProxyRefusal(StatusOf(lines))) {
    ReportProxyRefusal(kLogUrlQueryFailed, originHost_, originPort_, StatusOf(lines));
    throw "proxy refused the request";
  }
  if (length < 0 || length > kMaxBodyBytes) throw "invalid content length";
  if (length == 0) return std::string();
  std::string body(static_cast<size_t>(length), '\0');
  RecvExact(body.size(), &body[0]);
  return body;
}

void CWarmConnections::Open(uint32_t address, uint16_t port, int count) {
  std::lock_guard<SrwMutex> guard(lock_);
  const uint64_t server = (static_cast<uint64_t>(address) << 16) | port;
  // Held sockets block a warm-up for any server. A server already in opened_ is never warmed
  // twice, even after its sockets were taken or dropped.
  if (!sockets_.empty()) return;
  for (uint64_t opened : opened_) {
    if (opened == server) return;
  }
  opened_.push_back(server);
  address_ = address;
  port_ = port;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = port;
  for (int i = 0; i < count; ++i) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) break;
    u_long nonBlocking = 1;
    // A non-blocking connect reports WSAEWOULDBLOCK while it is still in progress. Any other
    // failure stops the loop and keeps the sockets opened so far.
    if (::ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
        (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
         ::WSAGetLastError() != WSAEWOULDBLOCK)) {
      ::closesocket(s);
      break;
    }
    sockets_.push_back(s);
  }
}

SOCKET CWarmConnections::Take(uint32_t address, uint16_t port, DWORD waitMs, const std::function<bool()>& cancelled) {
  SOCKET s = INVALID_SOCKET;
  {
    std::lock_guard<SrwMutex> guard(lock_);
    if (sockets_.empty()) return INVALID_SOCKET;
    if (address != address_ || port != port_) {
      DropLocked();
      return INVALID_SOCKET;
    }
    // Popped under the lock and waited for outside it, so other calls are not held up by the wait.
    s = sockets_.back();
    sockets_.pop_back();
  }
  // Waited for in short steps, so that a stop is not held up by a connect that hangs.
  bool connected = false;
  // The wait is at most waitMs, in 50 ms steps: 200 ms gives four selects. A waitMs of 0 gives
  // none, and the socket is then closed.
  for (DWORD waited = 0; !connected && waited < waitMs && !(cancelled && cancelled()); waited += 50) {
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval step{0, 50 * 1000};
    const int ready = ::select(0, nullptr, &writable, &failed, &step);
    // On Windows a failed non-blocking connect shows up in the except set.
    if (ready < 0 || FD_ISSET(s, &failed)) break;
    connected = ready > 0 && FD_ISSET(s, &writable);
  }
  int error = 0;
  int size = sizeof error;
  bool usable = connected &&
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 && error == 0;
  if (usable) {
    // Nothing was asked on it yet, so anything to read is the server closing it.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    // Any readiness to read, whether data or end of stream, marks the socket unusable.
    usable = ::select(0, &readable, nullptr, nullptr, &now) == 0;
  }
  u_long blocking = 0;
  if (usable) usable = ::ioctlsocket(s, FIONBIO, &blocking) == 0;
  if (!usable) {
    ::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

void CWarmConnections::Reset() {
  std::lock_guard<SrwMutex> guard(lock_);
  DropLocked();
  // Forgetting opened_ lets Open warm any server again.
  opened_.clear();
}

void CWarmConnections::DropFor(uint32_t address, uint16_t port) {
  std::lock_guard<SrwMutex> guard(lock_);
  // opened_ is kept, so Open will not warm this server again.
  if (address == address_ && port == port_) DropLocked();
}

size_t CWarmConnections::Held() {
  std::lock_guard<SrwMutex> guard(lock_);
  return sockets_.size();
}

void CWarmConnections::DropLocked() {
  for (SOCKET s : sockets_) ::closesocket(s);
  sockets_.clear();
}
