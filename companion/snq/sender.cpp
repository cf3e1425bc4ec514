#include "sender.h"

#include <algorithm>

#include "args.h"
#include "system.h"

namespace snq {

namespace {
constexpr ULONGLONG kLastAttemptMs = 1000;
}  // namespace

SendResult BatchSender::SendOnce(const Endpoint& endpoint, HANDLE cancel, DWORD timeoutMs) {
  leftOver_ = false;
  SpoolContents contents;
  if (!spool_.Load(&contents)) return SendResult::kFailed;
  if (contents.records.empty()) return SendResult::kIdle;
  leftOver_ = true;  // until some are removed

  std::vector<size_t> chosen = SelectBatch(contents.records, batchLimit_);
  std::vector<const Record*> batch;
  std::set<std::string> batchIds;
  for (size_t i : chosen) {
    batch.push_back(&contents.records[i]);
    batchIds.insert(contents.records[i].id);
  }
  BatchHeader header{batch.front()->appId, batch.front()->appName, mid_, contents.dropped};

  HttpResponse response;
  PostResult posted = HttpPost(endpoint, kEventsPath, BuildBatchBody(header, batch), cancel, timeoutMs, &response);
  if (posted == PostResult::kCancelled) return SendResult::kCancelled;
  if (posted == PostResult::kFailed) return SendResult::kFailed;

  if (response.status == 200) {
    std::vector<std::string> acked;
    if (!ParseAckBody(response.body, &acked)) return SendResult::kFailed;
    std::set<std::string> removable;
    for (const std::string& id : acked)
      if (batchIds.count(id)) removable.insert(id);
    if (removable.empty()) return SendResult::kFailed;
    if (!spool_.Remove(removable, contents.dropped, 0)) return SendResult::kFailed;
    leftOver_ = contents.records.size() > removable.size();
    batchLimit_ = kBatchMaxRecords;
    return SendResult::kSent;
  }
  if (response.status == 400 || response.status == 413) {
    // A refused batch is refused again as it is. Halve it to isolate the record at fault; a
    // record refused on its own is dropped (and counted), or it would block the spool forever.
    if (batch.size() > 1) {
      batchLimit_ = std::max<size_t>(1, batch.size() / 2);
      return SendResult::kRejected;
    }
    if (!spool_.Remove(batchIds, 0, 1)) return SendResult::kFailed;
    leftOver_ = contents.records.size() > 1;
    return SendResult::kRejected;
  }
  return SendResult::kFailed;
}

bool RunSendLoop(BatchSender& sender, const SendLoopControl& control) {
  const HANDLE stopAndWake[2] = {control.stop, control.wake};
  const DWORD waitCount = control.wake ? 2 : 1;
  const bool lingers = control.wake && control.lingerMs > 0;
  uint32_t failures = 0;
  ULONGLONG holdUntil = 0;  // while non-zero, new records may wait for company until then
  auto stopped = [&] { return control.stop && ::WaitForSingleObject(control.stop, 0) == WAIT_OBJECT_0; };
  auto remainingMs = [&]() -> ULONGLONG {
    if (!control.deadline) return ~0ull;
    ULONGLONG now = ::GetTickCount64();
    return now >= control.deadline ? 0 : control.deadline - now;
  };
  // Waits for new work; false when the loop should end instead.
  auto waitForWork = [&] {
    if (!control.wake) return false;
    return ::WaitForMultipleObjects(waitCount, stopAndWake, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
  };
  ULONGLONG holdCap = 0;  // no record waits past this for company
  auto startHold = [&] {
    const ULONGLONG now = ::GetTickCount64();
    holdUntil = now + control.lingerMs;
    holdCap = now + std::max<ULONGLONG>(control.lingerMs, control.lingerCapMs);
  };
  // Holds the upload until no record has come for lingerMs (a host's events come in bursts: a
  // click and the work it starts), enough records wait, or the cap is reached; false when stopped.
  auto linger = [&] {
    for (;;) {
      ULONGLONG now = ::GetTickCount64();
      if (now >= holdUntil) break;
      size_t waiting = 0;
      if (!sender.Waiting(&waiting) || waiting >= control.lingerRecords) break;
      DWORD r = ::WaitForMultipleObjects(waitCount, stopAndWake, FALSE, static_cast<DWORD>(holdUntil - now));
      if (r == WAIT_OBJECT_0) return false;
      if (r != WAIT_OBJECT_0 + 1) break;  // the time is up (or the wait failed): send
      holdUntil = std::min(::GetTickCount64() + control.lingerMs, holdCap);
    }
    holdUntil = 0;
    return true;
  };

  // The host's first records are usually committed as the sender starts: they wait like any others.
  if (lingers) startHold();
  for (;;) {
    if (stopped() || remainingMs() == 0) return false;
    Endpoint endpoint;
    if (!control.endpoint || !control.endpoint(&endpoint)) {
      if (!waitForWork()) return false;
      continue;
    }
    if (holdUntil && !linger()) return false;
    DWORD timeout = static_cast<DWORD>(std::min<ULONGLONG>(kRequestTimeoutMs, remainingMs()));
    switch (sender.SendOnce(endpoint, control.stop, timeout)) {
      case SendResult::kSent:
      case SendResult::kRejected:
        failures = 0;
        // What was waiting goes on at once. Records committed since the batch was chosen (the
        // wake event tells) wait for company like any others.
        if (lingers && !sender.LeftOver()) {
          if (!waitForWork()) return false;
          startHold();
        }
        break;
      case SendResult::kIdle:
        failures = 0;
        if (!control.wake) return true;
        if (!waitForWork()) return false;
        if (lingers) startHold();
        break;
      case SendResult::kCancelled:
        return false;
      case SendResult::kFailed: {
        // New records do not cut the pause short: a server that is down should not be hammered.
        ULONGLONG delay = RetryDelayMs(failures < 30 ? failures++ : failures, RandomU32());
        if (control.deadline && delay + kLastAttemptMs > remainingMs()) {
          // One more attempt still fits before the deadline, after a shorter pause.
          if (remainingMs() <= kLastAttemptMs) return false;
          delay = remainingMs() - kLastAttemptMs;
        }
        if (control.stop) {
          if (::WaitForSingleObject(control.stop, static_cast<DWORD>(delay)) == WAIT_OBJECT_0) return false;
        } else {
          ::Sleep(static_cast<DWORD>(delay));
        }
        // Whatever came in during the pause has waited long enough: it goes with the retry.
        if (control.wake) ::WaitForSingleObject(control.wake, 0);
        break;
      }
    }
  }
}

std::string BatchMachineId() {
  const char* mid = MachineId();
  return mid ? std::string(mid) : std::string(32, '0');
}

}  // namespace snq
