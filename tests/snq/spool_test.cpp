// The spool on disk and the reading of attached files.
#include <gtest/gtest.h>

#include <windows.h>

#include "common/handles.h"

#include <string>
#include <vector>

#include "spool.h"
#include "support.h"
#include "system.h"

using namespace snq;

namespace {

Record Numbered(int n, size_t padding = 10) {
  Record r;
  r.id = NewRecordId();
  r.kind = 2;
  r.time = 1797080000;
  r.appId = "83354750";
  r.appName = "win_installer";
  r.ints = {{1, n}};
  r.fields = {{2, std::string(padding, 'p')}};
  return r;
}

std::vector<int> Numbers(const SpoolContents& c) {
  std::vector<int> out;
  for (const auto& r : c.records) out.push_back(r.ints.at(0).second);
  return out;
}

SpoolContents LoadAll(Spool& spool) {
  SpoolContents c;
  EXPECT_TRUE(spool.Load(&c));
  return c;
}

}  // namespace

TEST(SpoolOnDisk, AppendsInOrderAndRemovesOnlyTheGivenIds) {
  ScratchFolder dir;
  Spool spool(dir.Path());
  EXPECT_TRUE(LoadAll(spool).records.empty());  // no file yet
  std::vector<Record> added;
  for (int i = 0; i < 4; ++i) {
    added.push_back(Numbered(i));
    ASSERT_TRUE(spool.Append(added.back()));
  }
  EXPECT_EQ(LoadAll(spool).records, added);

  ASSERT_TRUE(spool.Remove({added[1].id, added[3].id, "not-there"}, 0, 0));
  EXPECT_EQ(Numbers(LoadAll(spool)), (std::vector<int>{0, 2}));
  EXPECT_FALSE(FileExists(spool.Path() + L".tmp"));

  // A second spool object on the same folder (as in another process) sees the same records.
  Spool other(dir.Path());
  EXPECT_EQ(Numbers(LoadAll(other)), (std::vector<int>{0, 2}));
}

TEST(SpoolOnDisk, WhenFullTheOldestGoAndAreCountedUntilABatchReportsThem) {
  const size_t frame = RecordFrame(Numbered(0)).size();
  const struct {
    const char* what;
    SpoolLimits limits;
  } cases[] = {
      {"by count", {3, 1 << 20}},
      {"by bytes", {100, 3 * frame + 17}},  // three records and the dropped frame
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchFolder dir;
    Spool spool(dir.Path(), c.limits);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(spool.Append(Numbered(i)));
    SpoolContents contents = LoadAll(spool);
    EXPECT_EQ(Numbers(contents), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(contents.dropped, 2u);

    // Acknowledging a batch that reported 2 clears the count; records dropped since stay counted.
    ASSERT_TRUE(spool.Append(Numbered(5)));
    contents = LoadAll(spool);
    EXPECT_EQ(contents.dropped, 3u);
    ASSERT_TRUE(spool.Remove({contents.records[0].id}, 2, 0));
    contents = LoadAll(spool);
    EXPECT_EQ(Numbers(contents), (std::vector<int>{4, 5}));
    EXPECT_EQ(contents.dropped, 1u);
    ASSERT_TRUE(spool.Remove({}, 1, 0));
    EXPECT_EQ(LoadAll(spool).dropped, 0u);
  }
}

TEST(SpoolOnDisk, RecordLargerThanTheWholeSpoolIsRefused) {
  ScratchFolder dir;
  Spool spool(dir.Path(), {10, 1000});
  EXPECT_FALSE(spool.Append(Numbered(0, 2000)));
  EXPECT_TRUE(spool.Append(Numbered(1)));
  EXPECT_EQ(Numbers(LoadAll(spool)), std::vector<int>{1});
}

TEST(SpoolOnDisk, TornTailFixtureKeepsWholeFramesAndIsCutBeforeTheNextAppend) {
  ScratchFolder dir;
  // The torn frame was longer than the next one, so appending over it would leave garbage behind.
  const Record a = Numbered(1), b = Numbered(2), torn = Numbered(3, 5000), next = Numbered(4);
  const std::string whole = RecordFrame(a) + RecordFrame(b);
  const std::string tornFrame = RecordFrame(torn);
  WriteFileBytes(dir / kSpoolFileName, whole + tornFrame.substr(0, tornFrame.size() - 100));

  Spool spool(dir.Path());
  EXPECT_EQ(Numbers(LoadAll(spool)), (std::vector<int>{1, 2}));
  ASSERT_TRUE(spool.Append(next));
  EXPECT_EQ(ReadFileBytes(dir / kSpoolFileName), whole + RecordFrame(next));
  EXPECT_EQ(Numbers(LoadAll(spool)), (std::vector<int>{1, 2, 4}));
}

TEST(SpoolOnDisk, DamageInTheMiddleIsCleanedByTheNextAppend) {
  ScratchFolder dir;
  const Record a = Numbered(1), b = Numbered(2), c = Numbered(3);
  std::string bytes = RecordFrame(a) + RecordFrame(b) + RecordFrame(c);
  bytes[RecordFrame(a).size() + 20] ^= 1;
  WriteFileBytes(dir / kSpoolFileName, bytes);
  Spool spool(dir.Path());
  const Record d = Numbered(4);
  ASSERT_TRUE(spool.Append(d));
  EXPECT_EQ(ReadFileBytes(dir / kSpoolFileName), RecordFrame(a) + RecordFrame(c) + RecordFrame(d));
}

// Writes `size` bytes of `fill` to the end of an open file, a MiB at a time.
static void AppendFill(HANDLE file, uint64_t size, char fill) {
  const std::string block(1 << 20, fill);
  for (uint64_t left = size; left > 0;) {
    DWORD n = static_cast<DWORD>(left < block.size() ? left : block.size()), written = 0;
    ASSERT_TRUE(::WriteFile(file, block.data(), n, &written, nullptr));
    left -= written;
  }
}

// Outside damage grew the spool past what is ever read whole: a fake frame claiming 8 MiB and
// tens of MiB of garbage, before the last records or after all of them. The whole records are
// saved (streamed, not read whole), the spool is rewritten small, and commits go on.
TEST(SpoolOnDisk, SpoolGrownPastTheReadLimitIsRecoveredAndTakesCommitsAgain) {
  for (bool garbageInTheMiddle : {true, false}) {
    SCOPED_TRACE(garbageInTheMiddle);
    ScratchFolder dir;
    std::string before, after;
    for (int i = 1; i <= 3; ++i) before += RecordFrame(Numbered(i));
    for (int i = 4; i <= 5; ++i) (garbageInTheMiddle ? after : before) += RecordFrame(Numbered(i));
    std::string fake = "SNQR";
    fake += std::string("\x00\x00\x80\x00", 4);  // 8 MiB
    fake += "crc!";
    {
      UniqueFile file(::CreateFileW((dir / kSpoolFileName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
      ASSERT_TRUE(file);
      DWORD written = 0;
      const std::string head = before + fake;
      ASSERT_TRUE(::WriteFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr));
      AppendFill(file.get(), 65ull << 20, '\xa5');
      ASSERT_TRUE(::WriteFile(file.get(), after.data(), static_cast<DWORD>(after.size()), &written, nullptr));
    }

    Spool spool(dir.Path());
    EXPECT_EQ(Numbers(LoadAll(spool)), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_LT(ReadFileBytes(dir / kSpoolFileName).size(), 4096u);
    ASSERT_TRUE(spool.Append(Numbered(6)));
    SpoolContents contents = LoadAll(spool);
    EXPECT_EQ(Numbers(contents), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(contents.dropped, 0u);
    EXPECT_EQ(contents.skippedBytes, 0u);
    EXPECT_FALSE(FileExists(spool.Path() + L".tmp"));
  }
}

// A damaged spool too large to read whole that holds more whole records than the spool may keep:
// the newest stay, the others are counted as dropped, as when the spool is full.
TEST(SpoolOnDisk, RecoveryKeepsTheNewestRecordsWithinTheLimits) {
  ScratchFolder dir;
  std::string records;
  for (int i = 0; i < 10; ++i) records += RecordFrame(Numbered(i));
  {
    UniqueFile file(::CreateFileW((dir / kSpoolFileName).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(file);
    AppendFill(file.get(), 65ull << 20, '\0');
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file.get(), records.data(), static_cast<DWORD>(records.size()), &written, nullptr));
  }
  Spool spool(dir.Path(), {4, 1 << 20});
  SpoolContents contents = LoadAll(spool);
  EXPECT_EQ(Numbers(contents), (std::vector<int>{6, 7, 8, 9}));
  EXPECT_EQ(contents.dropped, 6u);
}

TEST(SpoolOnDisk, TempFileOfAnInterruptedRewriteDoesNotMatter) {
  ScratchFolder dir;
  Spool spool(dir.Path());
  const Record a = Numbered(1), b = Numbered(2);
  ASSERT_TRUE(spool.Append(a));
  ASSERT_TRUE(spool.Append(b));
  WriteFileBytes(spool.Path() + L".tmp", "half a rewrite");
  EXPECT_EQ(Numbers(LoadAll(spool)), (std::vector<int>{1, 2}));
  ASSERT_TRUE(spool.Remove({a.id}, 0, 0));
  EXPECT_EQ(Numbers(LoadAll(spool)), std::vector<int>{2});
  EXPECT_FALSE(FileExists(spool.Path() + L".tmp"));
}

TEST(AttachedFiles, OnlyExistingRegularFilesAreReadUpToTheCap) {
  ScratchFolder dir;
  WriteFileBytes(dir / L"small.dmp", "MDMP-small");
  WriteFileBytes(dir / L"big.log", std::string(5000, 'b'));
  WriteFileBytes(dir / L"empty.txt", "");
  ::CreateDirectoryW((dir / L"folder.dmp").c_str(), nullptr);
  const std::string base = Narrow(dir.Path());
  const struct {
    std::string field;
    size_t cap;
    bool attached;
    std::string name;
    uint64_t size;
    size_t kept;
    bool truncated;
  } cases[] = {
      {base + "small.dmp", 4096, true, "small.dmp", 10, 10, false},
      {base + "small.dmp" + std::string(1, '\0'), 4096, true, "small.dmp", 10, 10, false},  // NUL counted in
      {base + "big.log", 4096, true, "big.log", 5000, 4096, true},
      {base + "big.log", 5000, true, "big.log", 5000, 5000, false},
      {base + "empty.txt", 4096, true, "empty.txt", 0, 0, false},
      {base + "missing.dmp", 4096, false, "", 0, 0, false},
      {base + "folder.dmp", 4096, false, "", 0, 0, false},
      {"", 4096, false, "", 0, 0, false},
      {"NUL", 4096, false, "", 0, 0, false},
  };
  for (const auto& c : cases) {
    AttachedFile file;
    ASSERT_EQ(ReadAttachedFile(c.field, c.cap, &file), c.attached) << c.field;
    if (!c.attached) continue;
    EXPECT_EQ(file.key, 55);
    EXPECT_EQ(file.name, c.name);
    EXPECT_EQ(file.size, c.size);
    EXPECT_EQ(file.content.size(), c.kept);
    EXPECT_EQ(file.truncated, c.truncated);
  }
  AttachedFile file;
  ASSERT_TRUE(ReadAttachedFile(base + "small.dmp", 4096, &file));
  EXPECT_EQ(file.content, "MDMP-small");
}

TEST(AttachedFiles, PathBytesAreInTheAnsiCodePage) {
  ScratchFolder dir;
  const std::wstring name = L"r\u00e9sum\u00e9.log";  // representable in the Western code pages
  const std::string ansi = Narrow(dir / name);
  if (AnsiToWide(ansi) != dir / name) GTEST_SKIP() << "the ANSI code page cannot spell the name";
  WriteFileBytes(dir / name, "x");
  AttachedFile file;
  ASSERT_TRUE(ReadAttachedFile(ansi, 10, &file));
  EXPECT_EQ(file.name, "r\xc3\xa9sum\xc3\xa9.log");  // UTF-8 on the wire
}
