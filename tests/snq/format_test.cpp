// Byte helpers, the record codec and the spool's frame format.
#include <gtest/gtest.h>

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
