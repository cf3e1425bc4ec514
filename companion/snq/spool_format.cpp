#include "spool_format.h"

#include <cstring>

#include "bytes.h"

namespace snq {

namespace {

const char kFrameMagic[4] = {'S', 'N', 'Q', 'R'};

// Length of the whole frame starting at p, or 0 when no whole, intact frame starts there.
size_t WholeFrameAt(const char* p, size_t available) {
  if (available < kFrameHeaderSize || std::memcmp(p, kFrameMagic, 4) != 0) return 0;
  uint32_t length = GetU32(p + 4);
  if (length == 0 || length > kMaxFramePayload || available - kFrameHeaderSize < length) return 0;
  if (Crc32(p + kFrameHeaderSize, length) != GetU32(p + 8)) return 0;
  return kFrameHeaderSize + length;
}

}  // namespace

std::string EncodeFrame(FrameType type, const std::string& body) {
  std::string payload;
  payload.reserve(1 + body.size());
  PutU8(&payload, type);
  payload += body;
  std::string frame(kFrameMagic, 4);
  frame.reserve(kFrameHeaderSize + payload.size());
  PutU32(&frame, static_cast<uint32_t>(payload.size()));
  PutU32(&frame, Crc32(payload.data(), payload.size()));
  frame += payload;
  return frame;
}

std::string DroppedFrame(uint32_t dropped) {
  std::string body;
  PutU32(&body, dropped);
  return EncodeFrame(kDroppedFrame, body);
}

SpoolLayout ScanSpool(const char* data, size_t size) {
  SpoolLayout out;
  size_t pos = 0;
  while (pos < size) {
    size_t frame = WholeFrameAt(data + pos, size - pos);
    if (frame == 0) {
      // Damage: resume at the next intact frame, if any; what follows the last one is a torn tail.
      size_t next = pos + 1;
      while (next < size && WholeFrameAt(data + next, size - next) == 0) ++next;
      out.skippedBytes += next - pos;
      pos = next;
      continue;
    }
    const char* payload = data + pos + kFrameHeaderSize;
    const uint8_t type = static_cast<uint8_t>(payload[0]);
    if (type == kRecordFrame) ++out.recordFrames;
    if (type == kDroppedFrame && frame == kFrameHeaderSize + 5) out.dropped = GetU32(payload + 1);
    out.frames.push_back({pos, frame, type});
    pos += frame;
    out.validLength = pos;
  }
  return out;
}

SpoolContents ParseSpool(const char* data, size_t size) {
  SpoolLayout layout = ScanSpool(data, size);
  SpoolContents out;
  out.dropped = layout.dropped;
  out.validLength = layout.validLength;
  out.skippedBytes = layout.skippedBytes;
  out.records.reserve(layout.recordFrames);
  for (const FrameRef& f : layout.frames) {
    if (f.type != kRecordFrame) continue;  // frames of unknown type (a later version's) are passed over
    Record record;
    const char* body = data + f.offset + kFrameHeaderSize + 1;
    if (DecodeRecord(body, f.size - kFrameHeaderSize - 1, &record)) out.records.push_back(std::move(record));
  }
  return out;
}

std::string EncodeSpool(const std::vector<Record>& records, uint32_t dropped) {
  std::string out;
  if (dropped > 0) out += DroppedFrame(dropped);
  for (const auto& r : records) out += RecordFrame(r);
  return out;
}

}  // namespace snq
