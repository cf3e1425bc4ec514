#include "sender.h"

#include <algorithm>

#include "args.h"
#include "system.h"

namespace snq {

namespace {
constexpr ULONGLONG kLastAttemptMs = 1000;
}  // namespace

SendResult BatchSender::SendOnce(const Endpoint& endpoint, HANDLE cancel, DWORD timeoutMs) {
  SpoolContents contents;
  if (!spool_.Load(&contents)) return SendResult::kFailed;
  if (contents.records.empty()) return SendResult::kIdle;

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
    return spool_.Remove(batchIds, 0, 1) ? SendResult::kRejected : SendResult::kFailed;
  }
  return SendResult::kFailed;
}

bool RunSendLoop(BatchSender& sender, const SendLoopControl& control) {
  const HANDLE stopAndWake[2] = {control.stop, control.wake};
  const DWORD waitCount = control.wake ? 2 : 1;
  uint32_t failures = 0;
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

  for (;;) {
    if (stopped() || remainingMs() == 0) return false;
    Endpoint endpoint;
    if (!control.endpoint || !control.endpoint(&endpoint)) {
      if (!waitForWork()) return false;
      continue;
    }
    DWORD timeout = static_cast<DWORD>(std::min<ULONGLONG>(kRequestTimeoutMs, remainingMs()));
    switch (sender.SendOnce(endpoint, control.stop, timeout)) {
      case SendResult::kSent:
      case SendResult::kRejected:
        failures = 0;
        break;
      case SendResult::kIdle:
        failures = 0;
        if (!control.wake) return true;
        if (!waitForWork()) return false;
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
