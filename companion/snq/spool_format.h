// The spool file: a sequence of frames, each
//   magic "SNQR" | u32 payload length | u32 CRC-32 of the payload | payload
// with payload = type byte + body. A frame is written with one WriteFile and flushed, so after a
// crash at most the last frame is torn; the reader keeps every whole frame and reports where the
// good part ends, and the writer cuts the file there before it appends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "record.h"

namespace snq {

constexpr size_t kFrameHeaderSize = 12;
constexpr uint32_t kMaxFramePayload = 8 * 1024 * 1024;

enum FrameType : uint8_t {
  kRecordFrame = 1,
  // Body: u32 count of records dropped for lack of room and not yet reported to the server.
  kDroppedFrame = 2,
};

std::string EncodeFrame(FrameType type, const std::string& body);
inline std::string RecordFrame(const Record& r) { return EncodeFrame(kRecordFrame, EncodeRecord(r)); }
std::string DroppedFrame(uint32_t dropped);

// Where the whole, intact frames are, without decoding them.
struct FrameRef {
  size_t offset;
  size_t size;  // header included
  uint8_t type;
};

// Finds the whole, intact frames of a spool fed to it in pieces of any size, in one pass and in
// bounded memory: the bytes go through the checksum once, and a frame header met in damage is
// checked from the running checksums at its two ends, so no damage, however crafted, makes the
// scan go over the same bytes again. Frames are taken as a reader walking the file would: a whole
// frame where the previous one ended, or else the next whole frame after that point.
class FrameScanner {
 public:
  struct Frame {
    uint64_t offset;
    uint32_t size;  // header included
    uint8_t type;
    uint32_t dropped;  // the count of a well-formed dropped frame, else 0
  };
  // `onFrame` gets each frame taken, in file order, as soon as it is known.
  explicit FrameScanner(std::function<void(const Frame&)> onFrame, uint32_t maxPayload = kMaxFramePayload);

  void Feed(const char* data, size_t size);
  // The end of the input: a frame still open there is torn.
  void Finish();

  uint64_t ValidLength() const { return validLength_; }  // end of the last frame taken
  uint64_t SkippedBytes() const { return pos_ - takenBytes_; }
  // Bytes checksummed plus frame headers checked: the scan's work, linear in the input.
  uint64_t Examined() const { return examined_; }

 private:
  enum class State : uint8_t { kPending, kWhole, kBroken };
  struct Candidate {
    uint64_t offset;
    uint32_t length;  // payload
    uint32_t crc;     // as the header says
    uint32_t crcBefore;  // CRC-32 of the input before the payload
    uint32_t dropped;
    uint8_t type;
    State state;
  };
  void Step();  // at pos_, before its byte (if any) goes in
  void CheckHeaderAt(uint64_t p);
  void Resolve(uint64_t seq, uint32_t crcAtEnd);
  void TakeWhatIsKnown();

  std::function<void(const Frame&)> onFrame_;
  uint32_t maxPayload_;
  uint64_t pos_ = 0;
  uint32_t crc_ = 0;  // CRC-32 of the input so far
  // The last bytes and the running CRC-32 before each of them: a header and the start of its
  // payload are read from here.
  static constexpr unsigned kRing = 32;
  char bytes_[kRing] = {};
  uint32_t crcs_[kRing] = {};
  uint64_t nextHeader_ = 0;  // first offset whose header has not been looked at
  // Headers met, in file order, until the frames before them are settled.
  std::deque<Candidate> candidates_;
  uint64_t firstSeq_ = 0;  // sequence number of candidates_.front()
  // (payload end, sequence number) of the candidates whose payload has not all gone by.
  std::priority_queue<std::pair<uint64_t, uint64_t>, std::vector<std::pair<uint64_t, uint64_t>>,
                      std::greater<std::pair<uint64_t, uint64_t>>>
      ends_;
  uint64_t cursor_ = 0;  // where the next frame may start: the end of the last one taken
  uint64_t takenBytes_ = 0;
  uint64_t validLength_ = 0;
  uint64_t examined_ = 0;
};

struct SpoolLayout {
  std::vector<FrameRef> frames;  // in file order
  size_t recordFrames = 0;
  uint32_t dropped = 0;          // the last dropped frame's count
  uint64_t validLength = 0;      // end of the last whole frame
  uint64_t skippedBytes = 0;     // damaged bytes between whole frames, and the torn tail
  uint64_t examined = 0;         // the scan's work (FrameScanner::Examined)
};

SpoolLayout ScanSpool(const char* data, size_t size);

// Whether a whole, intact frame of exactly `size` bytes is at `p`.
bool IsWholeFrame(const char* p, size_t size);

struct SpoolContents {
  std::vector<Record> records;  // in commit order
  uint32_t dropped = 0;         // the last dropped frame's count
  uint64_t validLength = 0;     // end of the last whole frame
  uint64_t skippedBytes = 0;    // damaged bytes between whole frames, and the torn tail
};

SpoolContents ParseSpool(const char* data, size_t size);

// Everything a rewrite of the spool holds: the dropped count first (when non-zero), then the records.
std::string EncodeSpool(const std::vector<Record>& records, uint32_t dropped);

}  // namespace snq
