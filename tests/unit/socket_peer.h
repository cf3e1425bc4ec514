// A scripted TCP peer on loopback for the HTTP client tests: it accepts connections one after
// another, reads the request, and answers with the pieces it was given.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/win_sync.h"

struct PeerReply {
  std::vector<std::string> pieces;  // sent one by one with a pause between, so they arrive apart
  bool closeEarly = false;          // close after the pieces without waiting for the client
  int stallMs = 0;                  // then keep the connection open and silent this long
};

class SocketPeer {
 public:
  // Every accepted connection gets the next reply (the last one repeats).
  explicit SocketPeer(std::vector<PeerReply> replies);
  ~SocketPeer();

  uint16_t Port() const { return port_; }
  int Connections() const { return connections_.load(); }
  // What the clients sent, one entry per connection.
  std::vector<std::string> Requests();

 private:
  void Serve();

  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::vector<PeerReply> replies_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::string> requests_;
  CRITICAL_SECTION lock_;
  WinThread thread_;
};

// A socket bound to a free loopback port (not yet listening); `port` gets the port.
SOCKET ListenOnLoopback(uint16_t& port);

// A port on loopback where nothing listens (bound, then closed).
uint16_t UnusedPort();
