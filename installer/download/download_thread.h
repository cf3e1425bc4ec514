// Downloads one byte range of the file with ranged GET requests, resuming after dropped
// connections, and hands the bytes to its owner.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/threads.h"
#include "download/tcp_http.h"

// Where a piece may continue when its URL gives up on it.
struct MirrorChoice {
  std::string url;        // empty: no mirror left
  std::string validator;  // sent as If-Range when the piece holds bytes of an earlier run
};

class IRangeSink {
 public:
  // Writes `count` bytes at `offset` of the shared file for piece `piece`; false on failure.
  virtual bool WriteAt(int piece, const char* bytes, uint32_t count, int64_t offset) = 0;
  // The piece cannot make progress on its URL: the next mirror to continue on from its own
  // position, or an empty URL when there is none.
  virtual MirrorChoice NextMirror(int /*piece*/) { return MirrorChoice(); }
  // Whether NextMirror would have one to offer.
  virtual bool HasMirrorAfter(int /*piece*/) { return false; }
  // A connection to address:port (network byte order) opened ahead, or INVALID_SOCKET; gives up
  // waiting for one still connecting once `cancelled` says so.
  virtual SOCKET TakeConnection(uint32_t /*address*/, uint16_t /*port*/, const std::function<bool()>& /*cancelled*/) {
    return INVALID_SOCKET;
  }

 protected:
  ~IRangeSink() = default;
};

class CDownloadThread : public CVelmorBasedThread, public CTCPClient {
 public:
  enum State { kWorking = 1, kCancel = 3, kComplete = 4, kFailed = 5 };

  // Throws "invalid url", "invalid host" or "Can't resolve host name". `fileSize` is the size of
  // the whole file, so that a plain 200 answer is accepted only for a range that spans it.
  // `validator` (may be empty) goes out as If-Range: the piece continues bytes of an earlier run.
  CDownloadThread(const std::string& url, int timeoutMs, int attempts, int64_t position, int64_t last,
                  int64_t fileSize, IRangeSink* owner, int piece, const std::string& validator = std::string());
  ~CDownloadThread() override;

  uint32_t Run() override;
  int State() const { return state_.load(); }

  static constexpr size_t kBufferBytes = 1024 * 1024;
  static constexpr size_t kMaxHeaderBytes = 16 * 1024;
  // A cycle that gets fewer bytes than this in a window of this length is given up and the range
  // asked for again: a server that trickles within the receive time-out would hold it forever.
  static constexpr uint32_t kStallWindowMs = 5000;
  static constexpr size_t kStallMinBytes = 2048;
  // A server that gives a wrong status or Content-Range this many times in a row will not change
  // its mind: the piece stops asking it.
  static constexpr int kMaxWrongAnswers = 3;
  // With another mirror to go to, this many cycles in a row without a byte leave the URL.
  static constexpr int kMaxIdleCyclesWithMirror = 10;

 private:
  bool SendRangeRequest();
  // True when the range is complete; `progress` tells whether body bytes arrived, `wrong`
  // whether the answer was one that may not be written.
  bool ReceiveRange(bool* progress = nullptr, bool* wrong = nullptr);
  // Parses the collected header bytes; false with `retry` set means reconnect (redirect or an
  // unacceptable answer), true means the body starts at `bodyStart`.
  enum class HeaderOutcome { kNeedMore, kBody, kReconnect, kWrong };
  enum class Cycle { kComplete, kProgress, kIdle, kWrong };
  Cycle RunCycle();
  // Moves to the next mirror; false when there is none.
  bool SwitchMirror();
  void UseUrl(const std::string& url);
  HeaderOutcome ExamineHeaders(size_t& bodyStart);
  void FlushBuffer();
  void ThrowIfCancelled() const;

  std::atomic<int> state_{kWorking};
  std::vector<char> buffer_;
  size_t fill_ = 0;
  std::string host_;
  uint16_t urlPort_ = 80;
  std::string path_;
  int attempts_;
  int64_t position_;
  int64_t last_;
  int64_t first_;
  int64_t written_ = 0;
  int64_t fileSize_;
  int64_t answerEnd_ = 0;  // last byte the current answer carries
  std::string validator_;
  std::string url_;
  bool awaitingHeaders_ = true;
  std::string headerBytes_;
  IRangeSink* owner_;
  int piece_;
};
