/*
 * Tests ExtractZipArchive on archives built during the test with minizip. Unsafe entry names are
 * skipped while plain ones overwrite existing files. A broken entry either stops extraction or is
 * skipped, as the ZipFailurePolicy says. Unreadable or missing archives fail. Listing compares the
 * folder contents after each run.
 */
#include "app/zip_extract.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <minizip/iowin32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/fsutil.h"
#include "test_support.h"

namespace {

struct Entry {
  std::string name;
  std::string content;
  bool badCrc = false;  // stored raw with a wrong checksum, so reading it fails
};

void WriteZip(const std::wstring& path, const std::vector<Entry>& entries) {
  zlib_filefunc64_def io;
  fill_win32_filefunc64W(&io);
  // Uses the wide-path Win32 file functions for opening. An ASSERT in this void helper returns
  // only from the helper, so the calling test goes on.
  zipFile zip = zipOpen2_64(path.c_str(), APPEND_STATUS_CREATE, nullptr, &io);
  ASSERT_NE(zip, nullptr);
  for (const Entry& e : entries) {
    zip_fileinfo info{};
    if (e.badCrc) {
      // Method 0, level 0 and raw set to 1 store the content as it is, and the checksum given at
      // close is kept instead of being computed.
      ASSERT_EQ(zipOpenNewFileInZip2(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 1), ZIP_OK);
      zipWriteInFileInZip(zip, e.content.data(), static_cast<unsigned>(e.content.size()));
      // A raw close takes the uncompressed size and checksum as given, so the stored checksum does
      // not match the content and reading the entry fails.
      zipCloseFileInZipRaw(zip, e.content.size(), 0xdeadbeef);
    } else {
      ASSERT_EQ(zipOpenNewFileInZip(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                    Z_DEFAULT_COMPRESSION),
                ZIP_OK);
      zipWriteInFileInZip(zip, e.content.data(), static_cast<unsigned>(e.content.size()));
      zipCloseFileInZip(zip);
    }
  }
  zipClose(zip, nullptr);
}

std::vector<std::wstring> Listing(const std::wstring& folder) {
  std::vector<std::wstring> names;
  CFindFile find;
  if (find.First(folder, L"*")) {
    do names.push_back(find.Name());
    while (find.Next());
  }
  // Sorting makes the comparison independent of the order in which the file system lists names.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(ZipExtract, WritesOnlyPlainNamesInsideTheFolder) {
  ScratchFolder dir;
  ASSERT_TRUE(CreateFolderChain(dir / L"dest"));
  // Of the eight entries only good.dll may be written: parent steps, a subfolder, a drive prefix,
  // a device name and even the empty plain file are left out, and the call still reports success.
  WriteZip(dir / L"a.zip", {{"../evil.txt", "x"},
                            {"..\\evil2.txt", "x"},
                            {"sub/inner.txt", "x"},
                            {"C:evil3.txt", "x"},
                            {"..", "x"},
                            {"CON", "x"},
                            {"empty.txt", ""},
                            {"good.dll", std::string(5000, 'g')}});
  // A file already in place checks that extraction replaces its content.
  WriteFileBytes(dir / L"dest\\good.dll", "stale content to be overwritten");

  EXPECT_TRUE(ExtractZipArchive(dir / L"a.zip", dir / L"dest", ZipFailurePolicy::kStopAtFirstFailure));
  EXPECT_EQ(Listing(dir / L"dest"), std::vector<std::wstring>{L"good.dll"});
  EXPECT_EQ(ReadFileBytes(dir / L"dest\\good.dll"), std::string(5000, 'g'));
  // The listing of the scratch root shows that nothing was written beside dest.
  EXPECT_EQ(Listing(dir.Path()), (std::vector<std::wstring>{L"a.zip", L"dest"}));
}

TEST(ZipExtract, FailingEntryStopsTheSkinButOnlyItselfForTheLibrary) {
  ScratchFolder dir;
  WriteZip(dir / L"b.zip", {{"first.txt", "1"}, {"broken.bin", "payload", true}, {"last.txt", "3"}});
  ASSERT_TRUE(CreateFolderChain(dir / L"stop"));
  ASSERT_TRUE(CreateFolderChain(dir / L"skip"));

  // Entries are taken in archive order, so stopping at broken.bin leaves only first.txt.
  EXPECT_FALSE(ExtractZipArchive(dir / L"b.zip", dir / L"stop", ZipFailurePolicy::kStopAtFirstFailure));
  EXPECT_EQ(Listing(dir / L"stop"), std::vector<std::wstring>{L"first.txt"});

  // When skipping, the call still succeeds and last.txt after the failure is written.
  EXPECT_TRUE(ExtractZipArchive(dir / L"b.zip", dir / L"skip", ZipFailurePolicy::kSkipFailedEntry));
  EXPECT_EQ(Listing(dir / L"skip"), (std::vector<std::wstring>{L"first.txt", L"last.txt"}));  // no torn broken.bin
}

TEST(ZipExtract, UnreadableArchivesFail) {
  ScratchFolder dir;
  WriteFileBytes(dir / L"junk.zip", "this is not a zip archive");
  // A file that is not an archive and a path that does not exist both return false, even when
  // failed entries are to be skipped.
  EXPECT_FALSE(ExtractZipArchive(dir / L"junk.zip", dir.Path(), ZipFailurePolicy::kSkipFailedEntry));
  EXPECT_FALSE(ExtractZipArchive(dir / L"missing.zip", dir.Path(), ZipFailurePolicy::kSkipFailedEntry));
}
