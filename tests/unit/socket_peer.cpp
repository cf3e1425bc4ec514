/*
 * Runs a scripted loopback TCP server on its own thread. The constructor binds a system-chosen
 * port, listens and starts Serve, which accepts one connection at a time, records the request,
 * sends the scripted reply pieces and closes. Requests are shared with the test thread under the
 * critical section, while the connection count and stop flag are atomics. The destructor sets
 * stop_ and closes the listener, so the blocked accept fails and Serve returns before the join.
 */
#include "socket_peer.h"

namespace {
// A static object whose constructor starts Winsock before any test creates a socket.
struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(1, 1), &data);
  }
} g_winsock;

}  // namespace

SOCKET ListenOnLoopback(uint16_t& port) {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves port 0, so the system picks a free port, which getsockname then
  // reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int length = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &length);
  port = ntohs(addr.sin_port);
  return s;
}

uint16_t UnusedPort() {
  uint16_t port = 0;
  ::closesocket(ListenOnLoopback(port));
  return port;
}

SocketPeer::SocketPeer(std::vector<PeerReply> replies) : replies_(std::move(replies)) {
  ::InitializeCriticalSection(&lock_);
  listener_ = ListenOnLoopback(port_);
  ::listen(listener_, 8);
  // The thread starts last, once port_ and the listening socket are ready, since Serve uses them.
  thread_ = WinThread([this] { Serve(); });
}

SocketPeer::~SocketPeer() {
  stop_ = true;
  ::closesocket(listener_);
  thread_.join();
  ::DeleteCriticalSection(&lock_);
}

std::vector<std::string> SocketPeer::Requests() {
  ::EnterCriticalSection(&lock_);
  std::vector<std::string> copy = requests_;
  ::LeaveCriticalSection(&lock_);
  return copy;
}

void SocketPeer::Serve() {
  while (!stop_) {
    SOCKET client = ::accept(listener_, nullptr, nullptr);
    if (client == INVALID_SOCKET) return;
    const int index = connections_++;
    // Indices past the end reuse the last reply; with four replies, the fifth and later
    // connections get replies_[3].
    const PeerReply& reply = replies_[std::min<size_t>(static_cast<size_t>(index), replies_.size() - 1)];
    // Read what the client sends until it pauses.
    DWORD timeout = 300;
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    // The 300 ms receive timeout set above ends this loop when the client pauses, for requests
    // that never end in a blank line.
    std::string request;
    char buffer[4096];
    for (;;) {
      int n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      // Stops as soon as the data ends in a blank line, the end of an HTTP header block.
      if (request.find("\r\n\r\n") != std::string::npos && request.size() > 4 &&
          request.compare(request.size() - 4, 4, "\r\n\r\n") == 0) {
        break;
      }
    }
    ::EnterCriticalSection(&lock_);
    requests_.push_back(request);
    ::LeaveCriticalSection(&lock_);
    for (const std::string& piece : reply.pieces) {
      // The 30 ms pause after each piece makes the client see the pieces as separate reads. A stop
      // or a failed send ends the reply early.
      if (stop_ || ::send(client, piece.data(), static_cast<int>(piece.size()), 0) <= 0) break;
      ::Sleep(30);
    }
    // The stall is slept in 20 ms steps so stop_ can cut it short.
    for (int waited = 0; waited < reply.stallMs && !stop_; waited += 20) ::Sleep(20);
    if (!reply.closeEarly) {
      // Let the client finish reading before the connection goes.
      ::shutdown(client, SD_SEND);
      while (::recv(client, buffer, sizeof buffer, 0) > 0) {
      }
    }
    ::closesocket(client);
  }
}
