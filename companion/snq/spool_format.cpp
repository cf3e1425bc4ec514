#include "spool_format.h"

#include <cstring>

#include "bytes.h"

namespace snq {

namespace {

const char kFrameMagic[4] = {'S', 'N', 'Q', 'R'};

constexpr size_t kPeek = 5;  // payload bytes read with a header: the type and a dropped count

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

FrameScanner::FrameScanner(std::function<void(const Frame&)> onFrame, uint32_t maxPayload)
    : onFrame_(std::move(onFrame)), maxPayload_(maxPayload) {}

void FrameScanner::Feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    Step();
    bytes_[pos_ % kRing] = data[i];
    crc_ = Crc32Update(crc_, data + i, 1);
    ++pos_;
    ++examined_;
  }
}

void FrameScanner::Step() {
  crcs_[pos_ % kRing] = crc_;
  while (!ends_.empty() && ends_.top().first == pos_) {
    const uint64_t seq = ends_.top().second;
    ends_.pop();
    Resolve(seq, crc_);
  }
  // A header is looked at once its first payload bytes are in too.
  if (pos_ >= kFrameHeaderSize + kPeek) CheckHeaderAt(pos_ - kFrameHeaderSize - kPeek);
}

void FrameScanner::Finish() {
  Step();
  // Headers too near the end for a full peek: only frames short enough to be whole remain.
  while (nextHeader_ + kFrameHeaderSize <= pos_) CheckHeaderAt(nextHeader_);
  while (!ends_.empty()) {  // payloads that run past the end: torn
    const uint64_t seq = ends_.top().second;
    ends_.pop();
    if (seq >= firstSeq_) candidates_[static_cast<size_t>(seq - firstSeq_)].state = State::kBroken;
  }
  TakeWhatIsKnown();
}

void FrameScanner::CheckHeaderAt(uint64_t p) {
  nextHeader_ = p + 1;
  if (p < cursor_) return;  // inside a frame already taken
  char header[kFrameHeaderSize];
  for (size_t i = 0; i < kFrameHeaderSize; ++i) header[i] = bytes_[(p + i) % kRing];
  if (std::memcmp(header, kFrameMagic, 4) != 0) return;
  const uint32_t length = GetU32(header + 4);
  if (length == 0 || length > maxPayload_) return;
  const uint64_t payload = p + kFrameHeaderSize, end = payload + length;
  if (end > pos_ && pos_ - payload < kPeek) return;  // at the end of the input, and longer than what is left
  ++examined_;
  Candidate c{p, length, GetU32(header + 8), crcs_[payload % kRing], 0, 0, State::kPending};
  c.type = static_cast<uint8_t>(bytes_[payload % kRing]);
  if (c.type == kDroppedFrame && length == 5) {
    char count[4];
    for (size_t i = 0; i < 4; ++i) count[i] = bytes_[(payload + 1 + i) % kRing];
    c.dropped = GetU32(count);
  }
  const uint64_t seq = firstSeq_ + candidates_.size();
  candidates_.push_back(c);
  if (end <= pos_)
    Resolve(seq, crcs_[end % kRing]);  // a payload short enough to be all in already
  else
    ends_.push({end, seq});
}

void FrameScanner::Resolve(uint64_t seq, uint32_t crcAtEnd) {
  if (seq < firstSeq_) return;  // passed over already
  Candidate& c = candidates_[static_cast<size_t>(seq - firstSeq_)];
  // CRC(before + payload) = Combine(CRC(before), CRC(payload), length); Combine is linear in
  // both CRCs, so the payload's own CRC comes out of the two running values.
  const uint32_t payloadCrc = crcAtEnd ^ Crc32Combine(c.crcBefore, 0, c.length);
  c.state = payloadCrc == c.crc ? State::kWhole : State::kBroken;
  TakeWhatIsKnown();
}

void FrameScanner::TakeWhatIsKnown() {
  while (!candidates_.empty()) {
    const Candidate& c = candidates_.front();
    if (c.offset >= cursor_ && c.state == State::kPending) return;  // an earlier frame may still start here
    if (c.offset >= cursor_ && c.state == State::kWhole) {
      const Frame frame{c.offset, static_cast<uint32_t>(kFrameHeaderSize + c.length), c.type, c.dropped};
      cursor_ = validLength_ = c.offset + frame.size;
      takenBytes_ += frame.size;
      onFrame_(frame);
    }
    candidates_.pop_front();
    ++firstSeq_;
  }
}

SpoolLayout ScanSpool(const char* data, size_t size) {
  SpoolLayout out;
  FrameScanner scanner([&](const FrameScanner::Frame& f) {
    if (f.type == kRecordFrame) ++out.recordFrames;
    if (f.type == kDroppedFrame && f.size == kFrameHeaderSize + 5) out.dropped = f.dropped;
    out.frames.push_back({static_cast<size_t>(f.offset), f.size, f.type});
  });
  scanner.Feed(data, size);
  scanner.Finish();
  out.validLength = scanner.ValidLength();
  out.skippedBytes = scanner.SkippedBytes();
  out.examined = scanner.Examined();
  return out;
}

bool IsWholeFrame(const char* p, size_t size) {
  if (size <= kFrameHeaderSize || std::memcmp(p, kFrameMagic, 4) != 0) return false;
  const uint32_t length = GetU32(p + 4);
  return length == size - kFrameHeaderSize && Crc32(p + kFrameHeaderSize, length) == GetU32(p + 8);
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
