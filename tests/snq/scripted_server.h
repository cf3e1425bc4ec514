// A loopback HTTP server for the sender's tests that answers each connection from a script:
// a canned answer, silence, or an immediate close. It records every request it read.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "common/win_sync.h"

class ScriptedServer {
 public:
  struct Reply {
    enum Kind { kAnswer, kClose, kStall, kAckAll } kind = kAnswer;
    std::string bytes;  // the whole answer for kAnswer
  };

  static Reply Answer(int status, const std::string& body);
  static Reply Raw(const std::string& bytes) { return {Reply::kAnswer, bytes}; }
  static Reply Close() { return {Reply::kClose, ""}; }
  static Reply Stall() { return {Reply::kStall, ""}; }
  // 200 acknowledging every record id of the batch.
  static Reply AckAll() { return {Reply::kAckAll, ""}; }

  // The last reply repeats once the script is used up.
  explicit ScriptedServer(std::vector<Reply> script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int Port() const { return port_; }
  // Request bodies in arrival order, and the head (request line and headers) of each.
  std::vector<std::string> Bodies();
  std::vector<std::string> Heads();
  // Closes the connections left hanging by kStall.
  void ReleaseStalled();

 private:
  void Serve();

  std::vector<Reply> script_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  SrwMutex lock_;
  std::vector<std::string> bodies_, heads_;
  std::vector<SOCKET> stalled_;
  WinThread thread_;
};
