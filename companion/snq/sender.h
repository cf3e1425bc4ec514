// Moves records from the spool to the server: one batch at a time, removing from the spool only
// what the server acknowledged, retrying with back-off.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "http_client.h"
#include "spool.h"

namespace snq {

constexpr DWORD kRequestTimeoutMs = 15000;

enum class SendResult {
  kIdle,       // nothing to send
  kSent,       // some records acknowledged and removed
  kRejected,   // the server refused the batch; the next one is smaller (or the record is gone)
  kFailed,     // no usable answer; retry after a pause
  kCancelled,  // the cancel event was signalled
};

class BatchSender {
 public:
  BatchSender(Spool& spool, std::string mid) : spool_(spool), mid_(std::move(mid)) {}

  SendResult SendOnce(const Endpoint& endpoint, HANDLE cancel, DWORD timeoutMs);
  // Whether the last SendOnce left records in the spool that were already there when it chose
  // its batch (more than one batch holds, a refused batch, an incomplete acknowledgement).
  bool LeftOver() const { return leftOver_; }
  // Records waiting in the spool; false when it cannot be read.
  bool Waiting(size_t* records) { return spool_.CountRecords(records); }

 private:
  Spool& spool_;
  std::string mid_;
  size_t batchLimit_ = kBatchMaxRecords;
  bool leftOver_ = false;
};

struct SendLoopControl {
  HANDLE stop = nullptr;  // ends the loop at once when signalled
  HANDLE wake = nullptr;  // auto-reset: new records, or a new endpoint; null when not waiting for more
  // Where to send; false while there is no host yet.
  std::function<bool(Endpoint*)> endpoint;
  ULONGLONG deadline = 0;  // GetTickCount64 value, 0 for none
  // With a wake event: records that arrive hold their upload until none has come for lingerMs,
  // lingerRecords are waiting, or lingerCapMs have passed since the first, so that those committed
  // close together go in one request. They are in the spool all along; stop ends the wait at once,
  // and a retry after a failure does not wait.
  DWORD lingerMs = 0;
  size_t lingerRecords = 0;
  DWORD lingerCapMs = 0;
};

// Sends until stopped, or (without a wake event) until the spool is empty or the deadline passes.
// True when it ended with an empty spool.
bool RunSendLoop(BatchSender& sender, const SendLoopControl& control);

// The machine id for batches; a fixed placeholder when the machine has none, so that the server
// still gets a well-formed batch.
std::string BatchMachineId();

}  // namespace snq
