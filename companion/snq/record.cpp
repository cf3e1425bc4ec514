/*
 * Turns a Record into a versioned binary form and back. EncodeRecord writes a version byte and
 * then each part in a fixed order, with strings as a length followed by their bytes and a count
 * before each list. DecodeRecord reads the same order through Reader, where every read first
 * checks how many bytes are left, so short or forged input fails instead of reading past the end.
 * The record is built aside and handed out only when every byte has been used.
 */
#include "record.h"

#include "bytes.h"

namespace snq {

namespace {

constexpr uint8_t kRecordVersion = 1;

// Writes a 4-byte length followed by the bytes, which Reader::String reads back.
void PutString(std::string* out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

class Reader {
 public:
  Reader(const char* data, size_t size) : p_(data), end_(data + size) {}

  bool U8(uint8_t* v) {
    if (end_ - p_ < 1) return false;
    *v = static_cast<uint8_t>(*p_++);
    return true;
  }
  bool U32(uint32_t* v) {
    if (end_ - p_ < 4) return false;
    *v = GetU32(p_);
    p_ += 4;
    return true;
  }
  bool I32(int32_t* v) {
    uint32_t u;
    if (!U32(&u)) return false;
    *v = static_cast<int32_t>(u);
    return true;
  }
  bool U64(uint64_t* v) {
    if (end_ - p_ < 8) return false;
    *v = GetU64(p_);
    p_ += 8;
    return true;
  }
  bool String(std::string* s) {
    uint32_t n;
    // The length is checked against the bytes left before anything is copied, so a forged length
    // cannot reach past the end.
    if (!U32(&n) || static_cast<size_t>(end_ - p_) < n) return false;
    s->assign(p_, n);
    p_ += n;
    return true;
  }
  // A count of entries, each at least min_entry bytes long, that the rest can actually hold.
  bool Count(uint32_t* n, size_t min_entry) {
    // Dividing instead of multiplying keeps the check from overflowing. With 100 bytes left and
    // min_entry 8, at most 12 entries pass, so a forged count cannot make resize allocate huge
    // lists.
    return U32(n) && *n <= static_cast<size_t>(end_ - p_) / min_entry;
  }
  bool AtEnd() const { return p_ == end_; }

 private:
  const char* p_;
  const char* end_;
};

}  // namespace

// Only kinds 1, 2 and 4 count as known.
bool IsKnownKind(int32_t kind) { return kind == 1 || kind == 2 || kind == 4; }

size_t Record::PayloadBytes() const {
  size_t n = 0;
  // Also counts file names, and adds 8 bytes for each int pair.
  for (const auto& f : fields) n += f.second.size();
  for (const auto& f : files) n += f.content.size() + f.name.size();
  return n + 8 * ints.size();
}

std::string EncodeRecord(const Record& r) {
  std::string out;
  // The reserve is only an estimate; the string still grows if the estimate is short.
  out.reserve(64 + r.PayloadBytes() + 8 * (r.fields.size() + r.files.size()));
  PutU8(&out, kRecordVersion);
  PutString(&out, r.id);
  // kind and time are written as unsigned values and cast back on decoding, so negative values
  // round-trip.
  PutU32(&out, static_cast<uint32_t>(r.kind));
  PutU64(&out, static_cast<uint64_t>(r.time));
  PutString(&out, r.appId);
  PutString(&out, r.appName);
  PutU32(&out, static_cast<uint32_t>(r.ints.size()));
  for (const auto& i : r.ints) {
    PutU32(&out, static_cast<uint32_t>(i.first));
    PutU32(&out, static_cast<uint32_t>(i.second));
  }
  PutU32(&out, static_cast<uint32_t>(r.fields.size()));
  for (const auto& f : r.fields) {
    PutU32(&out, static_cast<uint32_t>(f.first));
    PutString(&out, f.second);
  }
  PutU32(&out, static_cast<uint32_t>(r.files.size()));
  for (const auto& f : r.files) {
    PutU32(&out, static_cast<uint32_t>(f.key));
    PutString(&out, f.name);
    PutU64(&out, f.size);
    PutU8(&out, f.truncated ? 1 : 0);
    PutString(&out, f.content);
  }
  return out;
}

bool DecodeRecord(const char* data, size_t size, Record* record) {
  Reader in(data, size);
  Record r;
  uint8_t version = 0;
  uint32_t kind = 0, count = 0;
  uint64_t time = 0;
  // Any other version byte is refused.
  if (!in.U8(&version) || version != kRecordVersion) return false;
  if (!in.String(&r.id) || !in.U32(&kind) || !in.U64(&time) || !in.String(&r.appId) || !in.String(&r.appName))
    return false;
  r.kind = static_cast<int32_t>(kind);
  r.time = static_cast<int64_t>(time);
  // 8 is the size of one int pair (two 4-byte values) and the smallest possible field (a 4-byte
  // key and a 4-byte length).
  if (!in.Count(&count, 8)) return false;
  r.ints.resize(count);
  for (auto& i : r.ints)
    if (!in.I32(&i.first) || !in.I32(&i.second)) return false;
  if (!in.Count(&count, 8)) return false;
  r.fields.resize(count);
  for (auto& f : r.fields)
    if (!in.I32(&f.first) || !in.String(&f.second)) return false;
  if (!in.Count(&count, 25)) return false;
  r.files.resize(count);
  for (auto& f : r.files) {
    uint8_t truncated = 0;
    // A truncated flag other than 0 or 1 is refused, so every accepted record re-encodes to the
    // same bytes.
    if (!in.I32(&f.key) || !in.String(&f.name) || !in.U64(&f.size) || !in.U8(&truncated) || truncated > 1 ||
        !in.String(&f.content))
      return false;
    f.truncated = truncated == 1;
  }
  // Trailing bytes after the last file make the record invalid.
  if (!in.AtEnd()) return false;
  *record = std::move(r);
  return true;
}

}  // namespace snq
