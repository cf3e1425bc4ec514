// A minimal blocking HTTP/1.1 client on WinSock. Every failure is thrown as a C string.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/win_sync.h"

class CTCPClient {
 public:
  CTCPClient() = default;
  virtual ~CTCPClient();
  CTCPClient(const CTCPClient&) = delete;
  CTCPClient& operator=(const CTCPClient&) = delete;

  // Looks up where a connection to http://host:port/ goes: the origin itself, or the proxy the
  // system settings choose for it (then requests carry the absolute URL as their target).
  void Resolve(const std::string& host, uint16_t port);
  void SetTimeouts(int receiveMs, int sendMs);
  // A limit for the whole header block (0: none), for a server that trickles it byte by byte
  // within each receive time-out.
  void SetHeaderDeadline(uint32_t ms) { headerDeadlineMs_ = ms; }
  // When the proxy cannot be reached, the origin is tried once directly, and the run goes on
  // without that proxy for this origin.
  void Connect();
  void SendAll(const std::string& text);
  void RecvExact(size_t count, char* buffer);
  // Reads the header block (up to 4096 bytes); returns its Content-Length (0 when absent).
  int64_t ReadHeaders(std::vector<std::string>& lines, std::string& status);

  // Takes over a socket already connected to the resolved address (CWarmConnections), with the
  // time-outs Connect would give it.
  void Adopt(SOCKET s);

  // Makes a blocked send or receive on this client return at once; safe from another thread.
  void Abort();
  void Close();
  SOCKET Socket() const { return socket_; }
  // Where Connect goes, in network byte order.
  uint32_t RemoteAddress() const { return address_; }
  uint16_t RemotePort() const { return port_; }

  bool ViaProxy() const { return viaProxy_; }
  // The request target for `path` on the resolved origin: the path itself, or through a proxy
  // the absolute URL.
  std::string RequestTarget(const std::string& path) const;
  // A status that, through a proxy, is the proxy refusing to pass the request on.
  static bool IsProxyRefusal(int status) { return status == 407 || status == 403 || status == 502; }

  static constexpr size_t kMaxHeaderBytes = 4096;

 protected:
  uint32_t address_ = 0;  // network byte order
  uint16_t port_ = 0;     // network byte order
  int receiveTimeout_ = -1;
  int sendTimeout_ = -1;
  uint32_t headerDeadlineMs_ = 0;
  std::atomic<SOCKET> socket_{INVALID_SOCKET};
  std::string originHost_;
  uint16_t originPort_ = 0;  // host byte order
  bool viaProxy_ = false;
};

class CTCPHttp : public CTCPClient {
 public:
  // `sent`, when given, runs once the request is on its way and before its answer is read.
  void Head(const std::string& host, const std::string& path, std::vector<std::string>& lines, std::string& status,
            const std::function<void()>& sent = {});
  // Through a proxy, a request text written for the origin ("GET /path ...") goes out with the
  // absolute URL as its target; otherwise unchanged.
  std::string ForRoute(const std::string& requestText) const;
  // Sends a complete request and returns the body of the stated length. Answers of this kind are
  // small, so a length that is negative or above kMaxBodyBytes is refused.
  std::string Request(const std::string& requestText);

  static constexpr int64_t kMaxBodyBytes = 4 * 1024 * 1024;
};

// The client a worker thread is blocked in, so that another thread can end the work at once: the
// worker enters its client before each request and leaves after; Close() aborts the one in use
// and admits no other.
class CClientSlot {
 public:
  // False once the slot is closed: the worker must not start the request.
  bool Enter(CTCPClient* client) {
    std::lock_guard<SrwMutex> guard(lock_);
    if (closed_) return false;
    client_ = client;
    return true;
  }
  void Leave() {
    std::lock_guard<SrwMutex> guard(lock_);
    client_ = nullptr;
  }
  void Close() {
    std::lock_guard<SrwMutex> guard(lock_);
    closed_ = true;
    if (client_) client_->Abort();
  }

 private:
  SrwMutex lock_;
  CTCPClient* client_ = nullptr;
  bool closed_ = false;
};

// Connections opened ahead to the server a download's pieces will ask. The size query's HEAD and
// the pieces' ranged requests go to one server one after the other; opened while the HEAD is
// being answered, the pieces' connections are ready when their ranges are known, one round trip
// sooner (200 ms on a long link). Direct routes only: through a proxy, a connection is the proxy's.
class CWarmConnections {
 public:
  CWarmConnections() = default;
  ~CWarmConnections() { Reset(); }
  CWarmConnections(const CWarmConnections&) = delete;
  CWarmConnections& operator=(const CWarmConnections&) = delete;

  // Starts `count` connects to address:port (network byte order), once per server: none while
  // connections are held, and none to a server whose held ones were dropped.
  void Open(uint32_t address, uint16_t port, int count);
  // A held connection to address:port, established and still open, in blocking mode; waits at
  // most `waitMs` for a connect still in progress, and not once `cancelled` says so.
  // INVALID_SOCKET when there is none. Asked for another server, the held connections are of no
  // use and are closed.
  SOCKET Take(uint32_t address, uint16_t port, DWORD waitMs, const std::function<bool()>& cancelled = {});
  // Closes the held connections to address:port; that server is not connected to ahead again.
  void DropFor(uint32_t address, uint16_t port);
  // Closes every held connection and forgets which servers were connected to: a new start.
  void Reset();
  size_t Held();

 private:
  void DropLocked();

  SrwMutex lock_;
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  std::vector<SOCKET> sockets_;
  std::vector<uint64_t> opened_;  // servers connections were opened to (address << 16 | port)
};
