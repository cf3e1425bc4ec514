#include "download/cache_record.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/fsutil.h"
#include "test_support.h"

TEST(FileMd5, DigestsOfFiles) {
  ScratchFolder dir;
  WriteFileBytes(dir / L"abc", "abc");
  WriteFileBytes(dir / L"empty", "");
  std::string big(3 * 1024 * 1024 + 17, 'x');  // several read blocks
  WriteFileBytes(dir / L"big", big);
  EXPECT_EQ(FileMd5(dir / L"abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(FileMd5(dir / L"empty"), "");
  EXPECT_EQ(FileMd5(dir / L"missing"), "");
  EXPECT_EQ(FileMd5(dir / L"big").size(), 32u);
}

// The same bytes fed in parts of any size give the file's digest; a finished stream takes no more.
TEST(Md5Stream, PartsGiveTheDigestOfTheWhole) {
  ScratchFolder dir;
  std::string bytes(1024 * 1024 + 333, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  WriteFileBytes(dir / L"file", bytes);
  const std::string whole = FileMd5(dir / L"file");
  for (size_t part : {size_t(1), size_t(63), size_t(64), size_t(65), size_t(4096), size_t(1024 * 1024), bytes.size()}) {
    SCOPED_TRACE(part);
    Md5Stream md5;
    for (size_t at = 0; at < bytes.size(); at += part) md5.Add(bytes.data() + at, std::min(part, bytes.size() - at));
    EXPECT_EQ(md5.Finish(), whole);
  }
  Md5Stream abc;
  abc.Add("a", 1);
  abc.Add("bc", 2);
  EXPECT_EQ(abc.Finish(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(abc.Add("d", 1));
  EXPECT_EQ(abc.Finish(), "");
}

namespace {
std::wstring IniValue(const std::wstring& ini, const wchar_t* key) {
  wchar_t value[1024] = {};
  ::GetPrivateProfileStringW(L"General", key, L"", value, 1023, ini.c_str());
  return value;
}
const std::wstring kAbcMd5 = L"900150983cd24fb0d6963f7d28e17f72";
}  // namespace

TEST(CacheRecord, KeepsOnlyRecordsWhoseFileStillMatches) {
  ScratchFolder dir;
  const std::wstring ini = dir / L"config.ini";
  {
    CacheRecord fresh(ini, dir.Path());
    EXPECT_TRUE(IsFileExist(ini));  // an empty record is written at first load
    EXPECT_EQ(fresh.Path(), L"");
  }
  WriteFileBytes(dir / L"setup.exe", "abc");
  {
    CacheRecord record(ini, dir.Path());
    EXPECT_TRUE(record.SetCacheRecord(kAbcMd5, dir / L"setup.exe", false));
    EXPECT_EQ(IniValue(ini, L"md5"), kAbcMd5);
    // The same record again writes nothing: the file stays gone.
    DeleteFilePath(ini);
    EXPECT_TRUE(record.SetCacheRecord(kAbcMd5, dir / L"setup.exe", false));
    EXPECT_FALSE(IsFileExist(ini));
    // Hex digits compare without regard to case; any other digit does not match.
    EXPECT_TRUE(record.SetCacheRecord(L"900150983CD24FB0D6963F7D28E17F72", dir / L"setup.exe", false));
    EXPECT_FALSE(record.SetCacheRecord(L"900150983cd24fb0d6963f7d28e17f73", dir / L"setup.exe", false));
    EXPECT_EQ(record.Path(), L"");
    EXPECT_TRUE(record.SetCacheRecord(kAbcMd5, dir / L"setup.exe", false));
  }
  EXPECT_EQ(CacheRecord(ini, dir.Path()).Path(), dir / L"setup.exe");
  {
    // The file's digest known beforehand (hashed as it was written) stands in for reading it, and a
    // wrong one is refused like a wrong file.
    CacheRecord record(ini, dir.Path());
    EXPECT_FALSE(record.SetCacheRecord(kAbcMd5, dir / L"setup.exe", false, "900150983cd24fb0d6963f7d28e17f73"));
    EXPECT_EQ(record.Path(), L"");
    EXPECT_EQ(IniValue(ini, L"path"), L"");
    EXPECT_FALSE(record.SetCacheRecord(kAbcMd5, dir / L"setup.exe", false, ""));
    EXPECT_TRUE(record.SetCacheRecord(kAbcMd5, dir / L"setup.exe", false, "900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(IniValue(ini, L"path"), dir / L"setup.exe");
  }
  WriteFileBytes(dir / L"setup.exe", "changed");
  EXPECT_EQ(CacheRecord(ini, dir.Path()).Path(), L"");
  DeleteFilePath(dir / L"setup.exe");
  EXPECT_EQ(CacheRecord(ini, dir.Path()).Path(), L"");
}

TEST(CacheRecord, RecordsOutsideTheFolderAreDropped) {
  ScratchFolder dir, elsewhere;
  const std::wstring ini = dir / L"config.ini";
  WriteFileBytes(elsewhere / L"setup.exe", "abc");
  ::WritePrivateProfileStringW(L"General", L"md5", kAbcMd5.c_str(), ini.c_str());
  ::WritePrivateProfileStringW(L"General", L"path", (elsewhere / L"setup.exe").c_str(), ini.c_str());
  CacheRecord record(ini, dir.Path());
  EXPECT_EQ(record.Path(), L"");
  EXPECT_EQ(IniValue(ini, L"path"), L"");
  EXPECT_FALSE(record.SetCacheRecord(kAbcMd5, elsewhere / L"setup.exe", false));
  EXPECT_FALSE(record.SetCacheRecord(kAbcMd5, dir / L"..\\setup.exe", false));
}
