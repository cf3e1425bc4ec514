// The spool file: a sequence of frames, each
//   magic "SNQR" | u32 payload length | u32 CRC-32 of the payload | payload
// with payload = type byte + body. A frame is written with one WriteFile and flushed, so after a
// crash at most the last frame is torn; the reader keeps every whole frame and reports where the
// good part ends, and the writer cuts the file there before it appends.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct SpoolLayout {
  std::vector<FrameRef> frames;  // in file order
  size_t recordFrames = 0;
  uint32_t dropped = 0;          // the last dropped frame's count
  uint64_t validLength = 0;      // end of the last whole frame
  uint64_t skippedBytes = 0;     // damaged bytes between whole frames, and the torn tail
};

SpoolLayout ScanSpool(const char* data, size_t size);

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
