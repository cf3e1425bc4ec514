/*
 * Tests the file system helpers: text conversions, file and folder checks, sizes, folder creation
 * and removal, free space, the cache and work folders, the drive probe and the default install
 * path. RecordLog captures every log report into g_logged. FixedOriginSize stands in for the
 * origin-size provider so that the install-path test can force whether the size fits. The tests
 * that swap the providers reset them to nullptr at the end.
 */
#include "app/fsutil.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <climits>
#include <vector>

#include "app/event_ports.h"
#include "app/strutil.h"
#include "common/win_sync.h"
#include "test_support.h"

namespace {

struct LoggedEvent {
  int level;
  std::string area, event, step, message;
};
std::vector<LoggedEvent> g_logged;
void RecordLog(int level, const std::string& area, const std::string& event, const std::string& step,
               const std::string& message) {
  // Keeps all five fields so the install-path test can check each one.
  g_logged.push_back({level, area, event, step, message});
}
// Set by the test before each call to GetDefaultInstallPath, which reads it through
// FixedOriginSize.
int64_t g_originSize = 0;
int64_t FixedOriginSize() { return g_originSize; }

}  // namespace

TEST(FsUtil, TextConversionsRoundTrip) {
  const std::wstring chinese = L"TalvoPDF\u8f6c\u6362\u5668";
  EXPECT_EQ(WideToUtf8(chinese), "TalvoPDF\xe8\xbd\xac\xe6\x8d\xa2\xe5\x99\xa8");
  // Converting to UTF-8 and back must give the original. Empty input gives empty output in both
  // directions.
  EXPECT_EQ(Utf8ToWide(WideToUtf8(chinese)), chinese);
  EXPECT_EQ(AnsiToWide(WideToAnsi(L"C:\\Program Files")), L"C:\\Program Files");
  EXPECT_EQ(AnsiToWide(""), L"");
  EXPECT_EQ(WideToUtf8(L""), "");
}

TEST(FsUtil, ExistenceAndSizeTell_FilesFromFolders) {
  ScratchFolder dir;
  WriteFileBytes(dir / L"five.bin", "12345");
  EXPECT_TRUE(IsFileExist(dir / L"five.bin"));
  EXPECT_FALSE(IsFolderExist(dir / L"five.bin"));
  EXPECT_TRUE(IsFolderExist(dir.Path()));
  // Path() ends in a backslash. Dropping it checks that a folder is still found without the
  // trailing separator.
  EXPECT_TRUE(IsFolderExist(dir.Path().substr(0, dir.Path().size() - 1)));
  EXPECT_FALSE(IsFileExist(dir.Path()));
  EXPECT_FALSE(IsFileExist(dir / L"missing"));
  EXPECT_FALSE(IsFolderExist(dir / L"missing\\deeper"));
  EXPECT_EQ(GetFileSize64(dir / L"five.bin"), 5u);
  // A missing file reports size 0 rather than failing.
  EXPECT_EQ(GetFileSize64(dir / L"missing"), 0u);
  EXPECT_TRUE(DeleteFilePath(dir / L"five.bin"));
  EXPECT_FALSE(IsFileExist(dir / L"five.bin"));
}

TEST(FsUtil, FolderChainCreatesEveryLevelAndFailsBelowAFile) {
  ScratchFolder dir;
  // Mixed separators are accepted, and every missing level is created.
  EXPECT_TRUE(CreateFolderChain(dir / L"a\\b/c"));
  EXPECT_TRUE(IsFolderExist(dir / L"a\\b\\c"));
  EXPECT_TRUE(CreateFolderChain(dir / L"a\\b/c"));  // already there
  WriteFileBytes(dir / L"file", "x");
  // Fails when one level of the chain is an existing file.
  EXPECT_FALSE(CreateFolderChain(dir / L"file\\sub"));
}

TEST(FsUtil, PathParts) {
  EXPECT_EQ(GetFolderOfPath(L"C:\\dir\\sub\\name.exe"), L"C:\\dir\\sub\\");
  EXPECT_EQ(GetFileNameOfPath(L"C:\\dir\\sub\\name.exe"), L"name.exe");
  // A path that already ends in a backslash is its own folder and has an empty file name.
  EXPECT_EQ(GetFolderOfPath(L"C:\\dir\\sub\\"), L"C:\\dir\\sub\\");
  EXPECT_EQ(GetFileNameOfPath(L"C:\\dir\\sub\\"), L"");
  EXPECT_EQ(GetFolderOfPath(L""), L"");
}

TEST(FsUtil, RemoveFolderTreeRemovesNestedContent) {
  ScratchFolder dir;
  ASSERT_TRUE(CreateFolderChain(dir / L"tree\\x\\y"));
  WriteFileBytes(dir / L"tree\\top.txt", "1");
  WriteFileBytes(dir / L"tree\\x\\y\\deep.txt", "2");
  EXPECT_TRUE(RemoveFolderTree(dir / L"tree"));
  EXPECT_FALSE(IsFolderExist(dir / L"tree"));
  // An empty path is refused, a missing path counts as removed, and a plain file is deleted like a
  // tree.
  EXPECT_FALSE(RemoveFolderTree(L""));
  EXPECT_TRUE(RemoveFolderTree(dir / L"never-existed"));
  WriteFileBytes(dir / L"plain.txt", "3");
  EXPECT_TRUE(RemoveFolderTree(dir / L"plain.txt"));
  EXPECT_FALSE(IsFileExist(dir / L"plain.txt"));
}

TEST(FsUtil, RemoveFolderTreeNeverFollowsAHostLink) {
  // Laid out by make_links.sh before the tests run. Wine shows a host symbolic link as a folder
  // with the reparse-point attribute but cannot delete one, so only what the removal must never do
  // is checked here: follow the link.
  const std::wstring root = GetFolderOfPath(FixtureExe(L"") + L"..\\unit\\host-links\\");
  if (!IsFolderExist(root + L"alias")) GTEST_SKIP() << "host links were not laid out";
  ASSERT_EQ(ReadFileBytes(root + L"tree\\link\\keep.txt"), "keep");

  // Removal may fail where links cannot be deleted, so only its result's agreement with what
  // remains is checked.
  const bool removed = RemoveFolderTree(root + L"tree");
  EXPECT_EQ(removed, !IsFolderExist(root + L"tree"));
  EXPECT_FALSE(IsFileExist(root + L"tree\\other.txt"));
  // The link's target folder must keep its content whichever way the removal went.
  EXPECT_EQ(ReadFileBytes(root + L"precious\\keep.txt"), "keep");

  EXPECT_EQ(RemoveFolderTree(root + L"alias"), !IsFolderExist(root + L"alias"));
  EXPECT_EQ(ReadFileBytes(root + L"precious\\keep.txt"), "keep");
}

TEST(FsUtil, FreeSpaceOnlyForFixedDrives) {
  wchar_t windows[MAX_PATH] = {};
  ::GetWindowsDirectoryW(windows, MAX_PATH);
  EXPECT_GT(GetFreeSpace(windows), 0);
  EXPECT_GT(GetFreeSpace(std::wstring(windows).substr(0, 2)), 0);  // "C:" alone
  EXPECT_EQ(GetFreeSpace(L""), 0);
  // UNC paths and drives that do not exist report 0.
  EXPECT_EQ(GetFreeSpace(L"\\\\server\\share\\folder"), 0);
  EXPECT_EQ(GetFreeSpace(L"Q:\\no-such-drive"), 0);
}

TEST(FsUtil, CacheFolderIsUnderRoamingAppDataAndExists) {
  const std::wstring cache = GetCacheFolder();
  ASSERT_FALSE(cache.empty());
  // 10 is the length of "VelmorPkg\\": nine letters plus the backslash.
  EXPECT_EQ(cache.substr(cache.size() - 10), L"VelmorPkg\\");
  EXPECT_TRUE(IsFolderExist(cache));
  // A second call returns the same folder.
  EXPECT_EQ(GetCacheFolder(), cache);
}

TEST(FsUtil, DriveProbeNeverTouchesAnExistingVelmorPkgFolder) {
  const std::wstring drive = GetDriveWithMostSpace();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(drive.back(), L'\\');
  const std::wstring existing = drive + L"VelmorPkg";
  // Records whether this test created the folder, so that cleanup removes only what the test
  // added.
  const bool madeHere = !IsFolderExist(existing);
  ASSERT_TRUE(CreateFolderChain(existing + L"\\Snq"));
  WriteFileBytes(existing + L"\\Snq\\keep.bin", "data");

  // Drives sharing one host file system swap places as other tests write, so only the choice's
  // form is stable here.
  EXPECT_FALSE(GetDriveWithMostSpace().empty());
  EXPECT_EQ(ReadFileBytes(existing + L"\\Snq\\keep.bin"), "data");

  // The probe leaves nothing behind in the drive's root.
  CFindFile find;
  bool leftover = false;
  // Any file matching this name left in the drive root means the probe did not clean up after
  // itself.
  if (find.First(drive, L"VelmorPkg.probe.*")) leftover = true;
  EXPECT_FALSE(leftover);

  // Removes the whole folder only if this test made it; otherwise only the file it added.
  if (madeHere) RemoveFolderTree(existing);
  else DeleteFilePath(existing + L"\\Snq\\keep.bin");
}

TEST(FsUtil, DefaultInstallPathPrefersProgramFilesAndReportsWhenNothingFits) {
  wchar_t programFiles[MAX_PATH] = {};
  ASSERT_TRUE(SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, programFiles)));
  SetOriginSizeProvider(&FixedOriginSize);
  SetLogReporter(&RecordLog);
  g_logged.clear();

  // A small origin size fits on the Program Files drive, so that path is returned and nothing is
  // logged.
  g_originSize = 1024;
  EXPECT_EQ(GetDefaultInstallPath(), programFiles);
  EXPECT_TRUE(g_logged.empty());

  // No drive can hold LLONG_MAX bytes, so the result is empty and exactly one report is made,
  // whose step is a drive root such as "C:\\".
  g_originSize = LLONG_MAX;
  EXPECT_EQ(GetDefaultInstallPath(), L"");
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].level, 2);
  EXPECT_EQ(g_logged[0].area, "0002");
  EXPECT_EQ(g_logged[0].event, "0001");
  EXPECT_EQ(g_logged[0].step.size(), 3u);  // the picked drive's root
  EXPECT_EQ(g_logged[0].step.substr(1), ":\\");
  EXPECT_EQ(g_logged[0].message, "");

  // With nullptr the provider falls back to the default origin size.
  SetOriginSizeProvider(nullptr);
  SetLogReporter(nullptr);
  EXPECT_EQ(CurrentOriginSize(), kDefaultOriginSize);
}

TEST(FsUtil, WorkFolderIsPerRunAndRemovedAtExit) {
  ASSERT_FALSE(GetWorkFolder().empty());
  EXPECT_TRUE(IsFolderExist(GetWorkFolder()));
  EXPECT_EQ(GetWorkFolder().back(), L'\\');

  // Two children started within the same second, each alive while the other starts.
  const std::wstring child = L"\"" + FixtureExe(L"test_child.exe") + L"\" workfolder 1500";
  std::string first, second;
  WinThread a([&] { first = RunAndCapture(child); });
  WinThread b([&] { second = RunAndCapture(child); });
  a.join();
  b.join();

  // Drops the trailing CR and LF from the captured output before comparing.
  auto trim = [](std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  };
  first = trim(first);
  second = trim(second);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  // Children started together must get distinct folders, and each folder must be gone after its
  // child exits.
  EXPECT_NE(first, second);
  EXPECT_NE(first.find("VelmorPkg_"), std::string::npos);
  EXPECT_FALSE(IsFolderExist(Utf8ToWide(first)));
  EXPECT_FALSE(IsFolderExist(Utf8ToWide(second)));
}

TEST(FsUtil, LaunchPathSurvivesTheAnsiCodePage) {
  ScratchFolder dir;
  const std::wstring program = dir / L"TalvoPDF\u8f6c\u6362\u5668.exe";
  WriteFileBytes(program, "MZ");
  const std::string launch = AnsiPathForLaunch(program);
  // Whatever the code page, the narrow text names the same file.
  EXPECT_TRUE(IsFileExist(AnsiToWide(launch))) << launch;
  // An empty path gives empty narrow text.
  EXPECT_EQ(AnsiPathForLaunch(L""), "");
}
