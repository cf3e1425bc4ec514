/*
 * Runs a loopback HTTP listener on its own thread. For each connection, one request is read and
 * its head and body are stored under lock_. The reply is then taken from the script by connection
 * index. An AckAll entry is turned into a 200 listing the record ids found in the body just read,
 * and a Stall entry leaves the socket open in stalled_. The destructor sets stopping_ and closes
 * the listener, so the blocked accept fails and Serve ends.
 */
#include "scripted_server.h"

#include <ws2tcpip.h>

#include <cstdlib>
#include <stdexcept>

// The exact Content-Length plus Connection: close lets a client stop reading either at the
// announced length or at the close.
ScriptedServer::Reply ScriptedServer::Answer(int status, const std::string& body) {
  return Raw("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

ScriptedServer::ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // sin_port stays zero, so bind picks a free port; getsockname then reads it back into address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (listener_ == INVALID_SOCKET || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(address.sin_port);
  thread_ = WinThread(&ScriptedServer::Serve, this);
}

ScriptedServer::~ScriptedServer() {
  // Closing the listener is what wakes the blocked accept, which makes it return INVALID_SOCKET;
  // stopping_ only covers the moment between connections.
  stopping_ = true;
  ::closesocket(listener_);
  thread_.join();
  ::WSACleanup();
}

std::vector<std::string> ScriptedServer::Bodies() {
  std::lock_guard<SrwMutex> guard(lock_);
  return bodies_;
}

std::vector<std::string> ScriptedServer::Heads() {
  std::lock_guard<SrwMutex> guard(lock_);
  return heads_;
}

void ScriptedServer::ReleaseStalled() {
  std::lock_guard<SrwMutex> guard(lock_);
  for (SOCKET s : stalled_) ::closesocket(s);
  stalled_.clear();
}

void ScriptedServer::Serve() {
  for (size_t n = 0; !stopping_; ++n) {
    SOCKET s = ::accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) break;
    // Read the head, then as much body as it announces.
    std::string data;
    char buffer[16384];
    size_t headEnd = std::string::npos, want = 0;
    for (;;) {
      int got = ::recv(s, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<size_t>(got));
      if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
        size_t at = data.find("Content-Length: ");
        // The 16 skips "Content-Length: ", and the header counts only if it lies inside the head.
        // Without it, want is 0 and the body is whatever arrived with the head.
        want = at < headEnd ? std::strtoul(data.c_str() + at + 16, nullptr, 10) : 0;
      }
      if (headEnd != std::string::npos && data.size() >= headEnd + 4 + want) break;
    }
    {
      std::lock_guard<SrwMutex> guard(lock_);
      heads_.push_back(data.substr(0, headEnd));
      // If the peer closed before a full head arrived, headEnd stays npos. The head is then all
      // the data read and the body is empty.
      bodies_.push_back(headEnd == std::string::npos ? std::string() : data.substr(headEnd + 4));
    }
    // The script must not be empty: connection n uses entry n, or the last entry once n runs past
    // the end.
    Reply reply = script_[n < script_.size() ? n : script_.size() - 1];
    if (reply.kind == Reply::kAckAll) {
      std::string acked;
      // Only this thread appends to bodies_, so its last element is the body just stored. Each id
      // is taken as the 32 characters after "id":", so two records give
      // {"acked":["<id1>","<id2>"]}.
      const std::string body = bodies_.back(), marker = "\"id\":\"";
      for (size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1))
        acked += (acked.empty() ? "\"" : ",\"") + body.substr(at + marker.size(), 32) + "\"";
      reply = Answer(200, "{\"acked\":[" + acked + "]}");
    }
    if (reply.kind == Reply::kStall) {
      std::lock_guard<SrwMutex> guard(lock_);
      stalled_.push_back(s);
      continue;
    }
    // kClose sends nothing, so the shutdown and close give the client an end of stream with no
    // answer.
    if (reply.kind == Reply::kAnswer) ::send(s, reply.bytes.data(), static_cast<int>(reply.bytes.size()), 0);
    ::shutdown(s, SD_SEND);
    ::closesocket(s);
  }
  // Sockets still parked by Stall are closed when the loop ends.
  ReleaseStalled();
}
