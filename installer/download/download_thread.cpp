/*
 * Downloads one piece of a file on its own thread: each cycle connects (taking a connection the
 * owner opened ahead when no proxy is used), sends a GET for bytes position_ through last_,
 * collects the headers and copies body bytes into a 1 MiB buffer flushed to the owner at the
 * piece's own offsets. Run counts connect failures, wrong answers and idle cycles per URL and,
 * when a limit is reached, asks the owner for the next mirror and starts counting again.
 * Cancellation is a flag checked between blocking calls; the destructor also aborts the socket so
 * a blocked call returns. The owner reads the outcome, kComplete, kFailed or kCancel, through
 * State().
 */
#include "download/download_thread.h"

#include <algorithm>

#include "app/event_ports.h"
#include "app/strutil.h"
#include "download/http_parse.h"
#include "download/proxy.h"
#include "download/url_text.h"

// first_ stays at the starting offset; flushes land at first_ + written_. UseUrl resolves the host
// and may throw before the thread is created, so a failed constructor starts no thread.
CDownloadThread::CDownloadThread(const std::string& url, int timeoutMs, int attempts, int64_t position,
                                 int64_t last, int64_t fileSize, IRangeSink* owner, int piece,
                                 const std::string& validator)
    : attempts_(attempts),
      position_(position),
      last_(last),
      first_(position),
      fileSize_(fileSize),
      validator_(validator),
      owner_(owner),
      piece_(piece) {
  UseUrl(url);
  SetTimeouts(timeoutMs, timeoutMs);
  buffer_.resize(kBufferBytes);
  CreateSuspended();
  Start();
}

// The flag is set before aborting, so when the blocked call returns, Run throws at its next check
// instead of starting another request; the loop retries every 50 ms while the thread still runs.
CDownloadThread::~CDownloadThread() {
  state_ = kCancel;
  // Cut the connection until the thread notices: a call it started just before the flag was set
  // is cancelled by the next round.
  if (ThreadHandle()) {
    do Abort();
    while (::WaitForSingleObject(ThreadHandle(), 50) == WAIT_TIMEOUT && IsRunning());
  }
  Join();
  Close();
}

// Run's catch-all catches this and keeps kCancel rather than kFailed.
void CDownloadThread::ThrowIfCancelled() const {
  if (state_ == kCancel) throw "User cancel thread";
}

// A throw from ParseUrl leaves the members unchanged; a throw from Resolve comes after host, port
// and path are already replaced.
void CDownloadThread::UseUrl(const std::string& url) {
  const UrlParts parts = ParseUrl(url);
  url_ = url;
  host_ = parts.host;
  urlPort_ = parts.port;
  path_ = parts.path;
  Resolve(host_, urlPort_);
}

// Keeps asking until a mirror resolves or none is left; without an owner it returns false at once.
// The validator is replaced only when the piece already sends one, so a fresh piece never gains
// If-Range.
bool CDownloadThread::SwitchMirror() {
  // A mirror whose name does not resolve is skipped like one that does not answer.
  for (;;) {
    const MirrorChoice next = owner_ ? owner_->NextMirror(piece_) : MirrorChoice();
    if (next.url.empty()) return false;
    try {
      UseUrl(next.url);
    } catch (const char*) {
      continue;
    }
    if (!validator_.empty()) validator_ = next.validator;
    return true;
  }
}

// Receiving starts only when the whole request went out; the socket is closed after every cycle,
// so each cycle uses a new connection. A wrong answer outranks progress.
CDownloadThread::Cycle CDownloadThread::RunCycle() {
  bool progress = false;
  bool wrong = false;
  const bool complete = SendRangeRequest() && ReceiveRange(&progress, &wrong);
  Close();
  if (complete) return Cycle::kComplete;
  if (wrong) return Cycle::kWrong;
  return progress ? Cycle::kProgress : Cycle::kIdle;
}

// Setting cycle to -1 before continue makes the next pass cycle 0, so a new mirror gets the full
// attempts_. Connect failures also use cycles: with attempts_ 5 and every connect failing, the
// loop ends after five cycles and reports kStepLoopTimes before the eleventh failure could switch
// mirrors.
uint32_t CDownloadThread::Run() {
  ::Sleep(10);
  try {
    // Counted per URL: a new mirror starts with a clean slate.
    int connectFailures = 0;
    int wrongInARow = 0;
    int idleInARow = 0;
    for (int cycle = 0; cycle < attempts_; ++cycle) {
      ThrowIfCancelled();
      try {
        // A warm connection is only used for direct connections; the lambda lets the owner stop
        // waiting once cancel is set.
        const SOCKET warm =
            owner_ && !ViaProxy()
                ? owner_->TakeConnection(RemoteAddress(), RemotePort(), [this] { return state_ == kCancel; })
                : INVALID_SOCKET;
        if (warm != INVALID_SOCKET) {
          Adopt(warm);
        } else {
          Connect();
        }
      } catch (const char*) {
        if (++connectFailures <= 10) {
          ::Sleep(10);
          continue;
        }
        if (SwitchMirror()) {
          connectFailures = wrongInARow = idleInARow = 0;
          cycle = -1;
          continue;
        }
        ReportLogEvent(kLogDownloadFailed, kStepConnectTimes);
        throw "1";
      }
      // A progress cycle resets both counters; an idle cycle resets only the wrong-answer count; a
      // wrong answer also counts as idle.
      switch (RunCycle()) {
        case Cycle::kComplete:
          state_ = kComplete;
          break;
        case Cycle::kProgress:
          wrongInARow = idleInARow = 0;
          break;
        case Cycle::kIdle:
          wrongInARow = 0;
          ++idleInARow;
          break;
        case Cycle::kWrong:
          ++wrongInARow;
          ++idleInARow;
          break;
      }
      if (state_ == kComplete) break;
      // Leaves the URL after 3 wrong answers in a row, when cycles run out, or after 10 idle
      // cycles while another mirror exists; with no mirror left the loop ends and the failure is
      // reported.
      const bool givenUp = wrongInARow >= kMaxWrongAnswers || cycle + 1 >= attempts_ ||
                           (idleInARow >= kMaxIdleCyclesWithMirror && owner_ && owner_->HasMirrorAfter(piece_));
      if (givenUp) {
        if (!SwitchMirror()) break;
        connectFailures = wrongInARow = idleInARow = 0;
        cycle = -1;
        continue;
      }
      ::Sleep(10);
    }
    if (state_ == kComplete) return 0;
    // A cancellation is reported as such, not as a failed download.
    ThrowIfCancelled();
    ReportLogEvent(kLogDownloadFailed, kStepLoopTimes);
    throw "download failed";
  } catch (...) {
    if (state_ != kCancel) state_ = kFailed;
    return static_cast<uint32_t>(-1);
  }
}

// If-Range goes just before the User-Agent line; a request without that header carries none. With
// If-Range the server may answer the whole file, which the range check accepts only for a range
// spanning it.
bool CDownloadThread::SendRangeRequest() {
  std::string request = BuildRangeRequest(host_, RequestTarget(path_), position_, last_);
  if (!validator_.empty()) {
    // Bytes of an earlier run are only continued while the file is the one they came from.
    const size_t agent = request.find("User-Agent:");
    if (agent != std::string::npos) request.insert(agent, "If-Range:" + validator_ + "\r\n");
  }
  size_t sent = 0;
  while (sent < request.size()) {
    ThrowIfCancelled();
    // Sent in chunks of at most 1024 bytes; a send returning zero or less fails the cycle without
    // throwing.
    const int chunk = static_cast<int>(std::min<size_t>(1024, request.size() - sent));
    const int n = ::send(Socket(), request.data() + sent, chunk, 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// A 3xx with Location replaces host, port and path (url_ keeps the original) and asks for a
// reconnect; one without Location reconnects to the same address. Proxy refusals count as wrong
// answers.
CDownloadThread::HeaderOutcome CDownloadThread::ExamineHeaders(size_t& bodyStart) {
  const size_t end = headerBytes_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Headers may arrive in many pieces; keep them (up to a cap) instead of losing bytes.
    return headerBytes_.size() >= kMaxHeaderBytes ? HeaderOutcome::kReconnect : HeaderOutcome::kNeedMore;
  }
  const std::vector<std::string> lines = ParseHeaderBlock(headerBytes_.substr(0, end + 4)).lines;
  const int status = StatusOf(lines);
  if (ViaProxy() && IsProxyRefusal(status)) {
    ReportProxyRefusal(kLogDownloadFailed, host_, urlPort_, status);
    return HeaderOutcome::kWrong;
  }
  if (status >= 300 && status <= 399) {
    const std::string location = FindLocation(lines, true);
    if (!location.empty()) {
      const UrlParts parts = ParseUrl(location);
      host_ = parts.host;
      urlPort_ = parts.port;
      path_ = parts.path;
      Resolve(host_, urlPort_);
    }
    return HeaderOutcome::kReconnect;
  }
  // Nothing is written unless the answer is the range asked for, or its start.
  answerEnd_ = AcceptableRangeEnd(lines, position_, last_, fileSize_);
  // A negative end marks an answer whose status or Content-Range does not fit the requested range.
  if (answerEnd_ < 0) return HeaderOutcome::kWrong;
  bodyStart = end + 4;
  return HeaderOutcome::kBody;
}

// Progress is measured by position_ moving past its start, so buffered bytes are flushed before it
// is reported. Each 5 s window must bring at least 2048 bytes, header bytes included; 1500 bytes
// in a window ends the cycle.
bool CDownloadThread::ReceiveRange(bool* progress, bool* wrong) {
  const int64_t startPosition = position_;
  bool ignored = false;
  if (!progress) progress = &ignored;
  if (!wrong) wrong = &ignored;
  *progress = *wrong = false;
  fill_ = 0;
  awaitingHeaders_ = true;
  headerBytes_.clear();
  char chunk[1024];
  std::string pending;
  ULONGLONG windowStart = ::GetTickCount64();
  size_t windowBytes = 0;
  for (;;) {
    ThrowIfCancelled();
    const ULONGLONG now = ::GetTickCount64();
    if (now - windowStart >= kStallWindowMs) {
      if (windowBytes < kStallMinBytes) {
        if (!awaitingHeaders_) FlushBuffer();
        *progress = position_ > startPosition;
        return false;
      }
      windowStart = now;
      windowBytes = 0;
    }
    // Limits each read to the buffer's free space: with 100 bytes left, recv asks for 100.
    const size_t room = std::min<size_t>(sizeof chunk, kBufferBytes - fill_);
    const int n = ::recv(Socket(), chunk, static_cast<int>(room), 0);
    if (n <= 0) {
      if (!awaitingHeaders_) FlushBuffer();
      *progress = position_ > startPosition;
      return false;
    }
    windowBytes += static_cast<size_t>(n);
    const char* data = chunk;
    size_t count = static_cast<size_t>(n);
    if (awaitingHeaders_) {
      headerBytes_.append(chunk, count);
      size_t bodyStart = 0;
      switch (ExamineHeaders(bodyStart)) {
        case HeaderOutcome::kNeedMore:
          continue;
        case HeaderOutcome::kReconnect:
          return false;
        case HeaderOutcome::kWrong:
          *wrong = true;
          return false;
        case HeaderOutcome::kBody:
          break;
      }
      awaitingHeaders_ = false;
      // Whatever followed the terminator is body.
      pending.assign(headerBytes_, bodyStart, std::string::npos);
      headerBytes_.clear();
      data = pending.data();
      count = pending.size();
    }
    // Never take a byte past the answer's end (the piece's end, or less for a short answer),
    // whatever the server sends.
    const int64_t room64 = answerEnd_ + 1 - position_;
    // Example: answerEnd_ 999, position_ 990, 50 bytes received: only 10 are kept, the rest
    // dropped.
    if (static_cast<int64_t>(count) > room64) count = static_cast<size_t>(std::max<int64_t>(room64, 0));
    std::copy(data, data + count, buffer_.begin() + static_cast<long>(fill_));
    fill_ += count;
    position_ += static_cast<int64_t>(count);
    // Flushing when the answer ends makes the owner's position match position_ before the cycle
    // returns.
    if (fill_ >= kBufferBytes || position_ >= answerEnd_ + 1) FlushBuffer();
    if (position_ >= last_ + 1) return true;
    if (position_ >= answerEnd_ + 1) {
      // A short answer is used up: ask for the rest on a new connection.
      *progress = true;
      return false;
    }
  }
}

// Writes at first_ + written_, the offset just past the last flushed byte. Missing owner or a
// failed write throws, ending Run as failed; an empty buffer does nothing.
void CDownloadThread::FlushBuffer() {
  if (fill_ == 0) return;
  if (!owner_ || !owner_->WriteAt(piece_, buffer_.data(), static_cast<uint32_t>(fill_), first_ + written_)) {
    ReportLogEvent(kLogDownloadFailed, kStepWriteFile);
    throw " write file failed";
  }
  written_ += static_cast<int64_t>(fill_);
  fill_ = 0;
}
