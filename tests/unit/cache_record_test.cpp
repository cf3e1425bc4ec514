#include "download/cache_record.h"

#include <gtest/gtest.h>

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
