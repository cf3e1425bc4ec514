// Byte helpers, the record codec and the spool's frame format.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bytes.h"
#include "record.h"
#include "spool_format.h"

using namespace snq;

namespace {

Record SampleRecord(int n) {
  Record r;
  r.id = std::string(31, 'a') + static_cast<char>('0' + n % 10);
  r.kind = 4;
  r.time = 1797080000 + n;
  r.appId = "83354750";
  r.appName = "win_installer";
  r.ints = {{50, n}, {50, -1}, {53, 2147483647}};
  r.fields = {{51, "0001"}, {52, std::string("\0\xff\x80", 3)}, {54, ""}};
  AttachedFile file;
  file.name = "crash.dmp";
  file.size = 5000;
  file.truncated = true;
  file.content = std::string(100, static_cast<char>(n));
  r.files = {file};
  return r;
}

// The plain reading of a spool, kept as the reference: at each point a whole frame or, failing
// that, the next offset where one starts (every frame header checked by its full CRC).
SpoolLayout ReferenceScan(const std::string& data) {
  auto wholeAt = [&](size_t p) -> size_t {
    if (data.size() - p < kFrameHeaderSize || data.compare(p, 4, "SNQR") != 0) return 0;
    const uint32_t length = GetU32(data.data() + p + 4);
    if (length == 0 || length > kMaxFramePayload || data.size() - p - kFrameHeaderSize < length) return 0;
    return Crc32(data.data() + p + kFrameHeaderSize, length) == GetU32(data.data() + p + 8) ? kFrameHeaderSize + length
                                                                                              : 0;
  };
  SpoolLayout out;
  for (size_t pos = 0; pos < data.size();) {
    const size_t frame = wholeAt(pos);
    if (frame == 0) {
      ++out.skippedBytes;
      ++pos;
      continue;
    }
    out.frames.push_back({pos, frame, static_cast<uint8_t>(data[pos + kFrameHeaderSize])});
    pos += frame;
    out.validLength = pos;
  }
  return out;
}

std::string Frames(const std::vector<Record>& records) {
  std::string out;
  for (const auto& r : records) out += RecordFrame(r);
  return out;
}

}  // namespace

TEST(Bytes, Crc32MatchesTheZipChecksum) {
  const struct {
    std::string data;
    uint32_t crc;
  } cases[] = {
      {"", 0u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) EXPECT_EQ(Crc32(c.data.data(), c.data.size()), c.crc) << c.data;

  // Combining the CRCs of two parts gives the CRC of the whole, at every split.
  const std::string text = "The quick brown fox jumps over the lazy dog" + std::string(300, '\x9c');
  for (size_t cut = 0; cut <= text.size(); cut += 7) {
    const uint32_t a = Crc32(text.data(), cut), b = Crc32(text.data() + cut, text.size() - cut);
    EXPECT_EQ(Crc32Combine(a, b, text.size() - cut), Crc32(text.data(), text.size())) << cut;
    EXPECT_EQ(Crc32Update(a, text.data() + cut, text.size() - cut), Crc32(text.data(), text.size())) << cut;
  }
}

TEST(Bytes, Base64EncodesAndStrictlyDecodes) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Base64Encode(v.first), v.second);
    std::string back;
    ASSERT_TRUE(Base64Decode(v.second, &back)) << v.second;
    EXPECT_EQ(back, v.first);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string back;
  ASSERT_TRUE(Base64Decode(Base64Encode(all), &back));
  EXPECT_EQ(back, all);

  for (const char* bad : {"Zg=", "Zg=a", "Z===", "=Zg=", "Zm9v!A==", "Zm 9v", "Zg==Zg==", "Zm9v\n", "Zh==", "Zm9="})
    EXPECT_FALSE(Base64Decode(bad, &back)) << bad;
}

TEST(RecordCodec, RoundTripKeepsEveryValueAndTheWritingOrder) {
  Record r = SampleRecord(7);
  AttachedFile second;
  second.name = "\xe6\x97\xa5\xe5\xbf\x97.log";  // UTF-8 name
  second.size = 0;
  r.files.push_back(second);
  const std::string bytes = EncodeRecord(r);
  Record back;
  ASSERT_TRUE(DecodeRecord(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(back, r);
}

TEST(RecordCodec, RejectsEveryTruncationTrailingBytesAndImpossibleCounts) {
  const std::string bytes = EncodeRecord(SampleRecord(3));
  Record back;
  for (size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(DecodeRecord(bytes.data(), n, &back)) << n;
  const std::string longer = bytes + "x";
  EXPECT_FALSE(DecodeRecord(longer.data(), longer.size(), &back));

  // An ints count no record of this size can hold must fail, not allocate.
  Record empty;
  empty.id = "x";
  std::string huge = EncodeRecord(empty);
  const size_t intsCount = huge.size() - 12;  // ints, fields and files counts end the record
  huge[intsCount] = huge[intsCount + 1] = huge[intsCount + 2] = huge[intsCount + 3] = '\xff';
  EXPECT_FALSE(DecodeRecord(huge.data(), huge.size(), &back));
}

TEST(SpoolFormat, TornTailAtEveryLengthKeepsTheWholeFrames) {
  const std::vector<Record> records = {SampleRecord(1), SampleRecord(2), SampleRecord(3)};
  const std::string whole = Frames({records[0], records[1]});
  const std::string all = Frames(records);
  for (size_t cut = whole.size(); cut < all.size(); ++cut) {
    SpoolContents c = ParseSpool(all.data(), cut);
    ASSERT_EQ(c.records.size(), 2u) << cut;
    EXPECT_EQ(c.records[0], records[0]);
    EXPECT_EQ(c.records[1], records[1]);
    EXPECT_EQ(c.validLength, whole.size());
    EXPECT_EQ(c.skippedBytes, cut - whole.size());
  }
  SpoolContents c = ParseSpool(all.data(), all.size());
  EXPECT_EQ(c.records.size(), 3u);
  EXPECT_EQ(c.validLength, all.size());
  EXPECT_EQ(c.skippedBytes, 0u);
}

TEST(SpoolFormat, ZeroFilledTailAsLeftByALostWriteIsDropped) {
  const std::string frames = Frames({SampleRecord(1)});
  const std::string file = frames + std::string(4096, '\0');
  SpoolContents c = ParseSpool(file.data(), file.size());
  EXPECT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.validLength, frames.size());
}

TEST(SpoolFormat, DamageInsideOneFrameLosesOnlyThatFrame) {
  const std::vector<Record> records = {SampleRecord(1), SampleRecord(2), SampleRecord(3)};
  const size_t first = RecordFrame(records[0]).size(), second = RecordFrame(records[1]).size();
  const std::vector<size_t> damaged = {first + 2, first + 6, first + 10, first + 40, first + second - 1};
  for (size_t at : damaged) {
    std::string file = Frames(records);
    file[at] = static_cast<char>(file[at] ^ 0x20);
    SpoolContents c = ParseSpool(file.data(), file.size());
    ASSERT_EQ(c.records.size(), 2u) << at;
    EXPECT_EQ(c.records[0], records[0]);
    EXPECT_EQ(c.records[1], records[2]);
    EXPECT_EQ(c.validLength, file.size());
    EXPECT_EQ(c.skippedBytes, second);
  }
}

TEST(SpoolFormat, DroppedCountIsTheLastDroppedFrameAndUnknownFramesArePassedOver) {
  const std::string file = DroppedFrame(3) + RecordFrame(SampleRecord(1)) + EncodeFrame(FrameType(9), "future") +
                           DroppedFrame(5) + RecordFrame(SampleRecord(2));
  SpoolContents c = ParseSpool(file.data(), file.size());
  EXPECT_EQ(c.dropped, 5u);
  ASSERT_EQ(c.records.size(), 2u);
  EXPECT_EQ(c.validLength, file.size());
  EXPECT_EQ(c.skippedBytes, 0u);

  const std::string rewritten = EncodeSpool(c.records, c.dropped);
  SpoolContents again = ParseSpool(rewritten.data(), rewritten.size());
  EXPECT_EQ(again.records, c.records);
  EXPECT_EQ(again.dropped, 5u);
  EXPECT_EQ(EncodeSpool(c.records, 0), Frames(c.records));
}

// Damage of every kind, including whole frames hidden inside other frames' payloads and headers
// whose payload runs past the end: the one-pass scan, fed in pieces of any size, finds exactly
// the frames the plain reading finds.
TEST(SpoolFormat, OnePassScanAgreesWithThePlainReadingOnRandomDamage) {
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 300; ++round) {
    std::string file;
    for (int i = 0, n = 1 + next() % 6; i < n; ++i) {
      std::string frame = RecordFrame(SampleRecord(i));
      switch (next() % 6) {
        case 0:  // a flipped byte
          frame[next() % frame.size()] ^= static_cast<char>(1 + next() % 255);
          break;
        case 1:  // a whole frame inside this one's payload
          frame.insert(kFrameHeaderSize + 1 + next() % 100, EncodeFrame(kRecordFrame, "x"));
          break;
        case 2:  // torn
          frame.resize(next() % frame.size());
          break;
        case 3:  // garbage before it, with a header or two
          file += std::string(next() % 40, 'g') + (next() % 2 ? std::string("SNQR\x05\0\0\0abcd", 12) : std::string("SNQ"));
          break;
      }
      file += frame;
    }
    if (next() % 2) file += DroppedFrame(next());
    const SpoolLayout expected = ReferenceScan(file);
    const size_t piece = 1 + next() % 64;
    std::vector<FrameRef> frames;
    FrameScanner scanner([&](const FrameScanner::Frame& f) {
      frames.push_back({static_cast<size_t>(f.offset), f.size, f.type});
    });
    for (size_t at = 0; at < file.size(); at += piece) scanner.Feed(file.data() + at, std::min(piece, file.size() - at));
    scanner.Finish();
    ASSERT_EQ(frames.size(), expected.frames.size()) << round;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].offset, expected.frames[i].offset) << round;
      EXPECT_EQ(frames[i].size, expected.frames[i].size) << round;
      EXPECT_EQ(frames[i].type, expected.frames[i].type) << round;
    }
    EXPECT_EQ(scanner.ValidLength(), expected.validLength) << round;
    EXPECT_EQ(scanner.SkippedBytes(), expected.skippedBytes) << round;
  }
}

// 1 MiB of frame headers, each claiming the rest of the file as its payload under a wrong CRC,
// and one good record at the end: the plain reading checksums the rest of the file at every
// header (some 45 GB for this file); the scan must stay within a small multiple of its size.
TEST(SpoolFormat, CraftedHeadersCostLinearWork) {
  const std::string good = RecordFrame(SampleRecord(1));
  std::string file;
  const size_t total = 1024 * 1024;
  while (file.size() + kFrameHeaderSize + good.size() <= total) {
    const uint32_t rest = static_cast<uint32_t>(total - file.size() - kFrameHeaderSize);
    file += "SNQR";
    PutU32(&file, rest);
    PutU32(&file, 0x12345678u);
  }
  file += std::string(total - good.size() - file.size(), 'z') + good;
  ASSERT_EQ(file.size(), total);

  const SpoolLayout layout = ScanSpool(file.data(), file.size());
  ASSERT_EQ(layout.frames.size(), 1u);
  EXPECT_EQ(layout.frames[0].offset, total - good.size());
  EXPECT_EQ(layout.skippedBytes, total - good.size());
  EXPECT_LE(layout.examined, 2 * total);
  EXPECT_GE(layout.examined, total);  // every byte went through the checksum once
}
