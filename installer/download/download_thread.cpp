#include "download/download_thread.h"

#include <algorithm>

#include "app/event_ports.h"
#include "app/strutil.h"
#include "download/http_parse.h"
#include "download/url_text.h"

CDownloadThread::CDownloadThread(const std::string& url, int timeoutMs, int attempts, int64_t position,
                                 int64_t last, int64_t fileSize, IRangeSink* owner, int piece)
    : attempts_(attempts),
      position_(position),
      last_(last),
      first_(position),
      fileSize_(fileSize),
      url_(url),
      owner_(owner),
      piece_(piece) {
  const UrlParts parts = ParseUrl(url);
  host_ = parts.host;
  urlPort_ = parts.port;
  path_ = parts.path;
  Resolve(host_, urlPort_);
  SetTimeouts(timeoutMs, timeoutMs);
  buffer_.resize(kBufferBytes);
  CreateSuspended();
  Start();
}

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

void CDownloadThread::ThrowIfCancelled() const {
  if (state_ == kCancel) throw "User cancel thread";
}

uint32_t CDownloadThread::Run() {
  ::Sleep(10);
  try {
    int connectFailures = 0;
    for (int cycle = 0; cycle < attempts_; ++cycle) {
      ThrowIfCancelled();
      try {
        Connect();
      } catch (const char*) {
        if (++connectFailures <= 10) {
          ::Sleep(10);
          continue;
        }
        ReportLogEvent(kLogDownloadFailed, kStepConnectTimes);
        throw "1";
      }
      if (SendRangeRequest() && ReceiveRange()) state_ = kComplete;
      Close();
      if (state_ == kComplete) break;
      ::Sleep(10);
    }
    if (state_ == kComplete) return 0;
    ThrowIfCancelled();
    ReportLogEvent(kLogDownloadFailed, kStepLoopTimes);
    throw "download failed";
  } catch (...) {
    if (state_ != kCancel) state_ = kFailed;
    return static_cast<uint32_t>(-1);
  }
}

bool CDownloadThread::SendRangeRequest() {
  const std::string request = BuildRangeRequest(host_, path_, position_, last_);
  size_t sent = 0;
  while (sent < request.size()) {
    ThrowIfCancelled();
    const int chunk = static_cast<int>(std::min<size_t>(1024, request.size() - sent));
    const int n = ::send(Socket(), request.data() + sent, chunk, 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

CDownloadThread::HeaderOutcome CDownloadThread::ExamineHeaders(size_t& bodyStart) {
  const size_t end = headerBytes_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Headers may arrive in many pieces; keep them (up to a cap) instead of losing bytes.
    return headerBytes_.size() >= kMaxHeaderBytes ? HeaderOutcome::kReconnect : HeaderOutcome::kNeedMore;
  }
  const std::vector<std::string> lines = ParseHeaderBlock(headerBytes_.substr(0, end + 4)).lines;
  const int status = StatusOf(lines);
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
  // Nothing is written unless the answer is exactly the range asked for.
  if (!IsAcceptableRangeResponse(lines, position_, last_, fileSize_)) return HeaderOutcome::kReconnect;
  bodyStart = end + 4;
  return HeaderOutcome::kBody;
}

bool CDownloadThread::ReceiveRange() {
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
        return false;
      }
      windowStart = now;
      windowBytes = 0;
    }
    const size_t room = std::min<size_t>(sizeof chunk, kBufferBytes - fill_);
    const int n = ::recv(Socket(), chunk, static_cast<int>(room), 0);
    if (n <= 0) {
      if (!awaitingHeaders_) FlushBuffer();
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
    // Never take a byte past the piece's end, whatever the server sends.
    const int64_t room64 = last_ + 1 - position_;
    if (static_cast<int64_t>(count) > room64) count = static_cast<size_t>(std::max<int64_t>(room64, 0));
    std::copy(data, data + count, buffer_.begin() + static_cast<long>(fill_));
    fill_ += count;
    position_ += static_cast<int64_t>(count);
    if (fill_ >= kBufferBytes || position_ >= last_ + 1) FlushBuffer();
    if (position_ >= last_ + 1) return true;
  }
}

void CDownloadThread::FlushBuffer() {
  if (fill_ == 0) return;
  if (!owner_ || !owner_->WriteAt(piece_, buffer_.data(), static_cast<uint32_t>(fill_), first_ + written_)) {
    ReportLogEvent(kLogDownloadFailed, kStepWriteFile);
    throw " write file failed";
  }
  written_ += static_cast<int64_t>(fill_);
  fill_ = 0;
}
