// A minimal blocking HTTP/1.1 client on WinSock. Every failure is thrown as a C string.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstdint>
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

  void Resolve(const std::string& host, uint16_t port);
  void SetTimeouts(int receiveMs, int sendMs);
  // A limit for the whole header block (0: none), for a server that trickles it byte by byte
  // within each receive time-out.
  void SetHeaderDeadline(uint32_t ms) { headerDeadlineMs_ = ms; }
  void Connect();
  void SendAll(const std::string& text);
  void RecvExact(size_t count, char* buffer);
  // Reads the header block (up to 4096 bytes); returns its Content-Length (0 when absent).
  int64_t ReadHeaders(std::vector<std::string>& lines, std::string& status);

  // Makes a blocked send or receive on this client return at once; safe from another thread.
  void Abort();
  void Close();
  SOCKET Socket() const { return socket_; }

  static constexpr size_t kMaxHeaderBytes = 4096;

 protected:
  uint32_t address_ = 0;  // network byte order
  uint16_t port_ = 0;     // network byte order
  int receiveTimeout_ = -1;
  int sendTimeout_ = -1;
  uint32_t headerDeadlineMs_ = 0;
  std::atomic<SOCKET> socket_{INVALID_SOCKET};
};

class CTCPHttp : public CTCPClient {
 public:
  void Head(const std::string& host, const std::string& path, std::vector<std::string>& lines, std::string& status);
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
