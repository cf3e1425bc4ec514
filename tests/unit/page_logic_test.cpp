/*
 * Table-driven tests for the pure helpers behind the pages: size texts, version comparison,
 * install folder and setup command-line building, dialog placement in a work area, and progress
 * percentages. Each row pairs an input with its exact expected output, so a changed rule shows as
 * the failing row.
 */
#include "pages/page_logic.h"

#include <gtest/gtest.h>

TEST(PageLogic, SizeTexts) {
  struct Case {
    int64_t bytes;
    std::wstring text;
  } cases[] = {
      {0, L"0.0 B"},
      {1024, L"1024.0 B"},
      {1536, L"1.5 KB"},
      {1048575, L"1024.0 KB"},
      {1048576, L"1.0 MB"},
      {58990592, L"56.3 MB"},
      {1073741824, L"1.0 GB"},
      {int64_t{5} << 30, L"5.0 GB"},
      {int64_t{1} << 40, L"1.0 TB"},
      {int64_t{3} << 40, L"3.0 TB"},
      // Rounded as "%.1f" rounds the exact quotient: to nearest, an exact half to even.
      {1280, L"1.2 KB"}, {1792, L"1.8 KB"}, {1331, L"1.3 KB"}, {1126, L"1.1 KB"}, {1075, L"1.0 KB"},
      {1048064, L"1023.5 KB"}, {(int64_t{1} << 50) + 1, L"1024.0 TB"}, {-1, L"-1.0 B"},
  };
  // Edge rows: 1024 bytes stays in B while 1048576 becomes 1.0 MB, and 1048575 rounds up to 1024.0
  // KB without changing unit. 2^50+1 stays in TB. For rounding, 1280/1024 = 1.25 goes to 1.2 and
  // 1792/1024 = 1.75 goes to 1.8.
  for (const Case& c : cases) EXPECT_EQ(FormatSizeText(c.bytes), c.text) << c.bytes;
}

TEST(PageLogic, VersionsCompareAsNumbersOverSharedPositions) {
  struct Case {
    std::string package, installed;
    int sign;
  } cases[] = {
      {"1.2.3", "1.2.3", 0}, {"1.2.4", "1.2.3", 1}, {"1.10", "1.9.9", 1}, {"2.0", "2.0.5", 0},
      {"2.0", "2.0.1", 0},   {"1.2", "1.3", -1},    {"1..2.", "1.2", 0},  {"x.1", "0.1", 0},
  };
  for (const Case& c : cases) {
    const int result = CompareVersionTexts(c.package, c.installed);
    // Only the sign is checked. Positions present in both texts compare numerically, so 1.10 beats
    // 1.9.9 and 2.0 equals 2.0.5. Empty parts are skipped, and x reads as 0.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.package << " vs " << c.installed;
  }
}

TEST(PageLogic, InstallFolders) {
  EXPECT_EQ(ProductFolderUnder(L"C:\\Program Files (x86)"), L"C:\\Program Files (x86)\\Velmor\\TalvoPDF\u8f6c\u6362\u5668");
  // The product folder is joined with a single backslash, whether or not the base already ends
  // with one.
  EXPECT_EQ(ProductFolderUnder(L"D:\\"), L"D:\\Velmor\\TalvoPDF\u8f6c\u6362\u5668");
  struct Case {
    std::wstring chosen;
    bool append;
    std::wstring path;
  } cases[] = {
      {L"D:\\", true, L"D:\\Velmor\\TalvoPDF\u8f6c\u6362\u5668"},
      {L"D:\\Tools", true, L"D:\\Tools\\Velmor\\TalvoPDF\u8f6c\u6362\u5668"},
      {L"D:\\Velmor\\TalvoPDF\u8f6c\u6362\u5668\\x", true, L"D:\\Velmor\\TalvoPDF\u8f6c\u6362\u5668\\x"},
      {L"D:\\Tools", false, L"D:\\Tools"},
  };
  // With append set, a path already inside the product folder is kept as is; without append the
  // choice is taken unchanged.
  for (const Case& c : cases) EXPECT_EQ(CustomInstallPath(c.chosen, c.append), c.path) << ::testing::PrintToString(c.chosen);
}

TEST(PageLogic, SetupCommandLine) {
  // The flag only decides whether -noexperience comes before the quoted /DIR.
  EXPECT_EQ(BuildSetupCommandLine(L"C:\\c\\setup.exe", L"D:\\Velmor\\T", true),
            L"\"C:\\c\\setup.exe\" /SILENT /VERYSILENT /SP- /noicons /DIR=\"D:\\Velmor\\T\"");
  EXPECT_EQ(BuildSetupCommandLine(L"C:\\c\\setup.exe", L"D:\\Velmor\\T", false),
            L"\"C:\\c\\setup.exe\" /SILENT /VERYSILENT /SP- /noicons -noexperience /DIR=\"D:\\Velmor\\T\"");
}

TEST(PageLogic, DialogPlacementKeepsTheWindowInsideExceptAtTheTop) {
  const ScreenRect work{0, 0, 1000, 700};
  struct Case {
    ScreenRect window, expected;
    bool moved;
  } cases[] = {
      {{100, 100, 710, 510}, {100, 100, 710, 510}, false},
      {{-50, 100, 560, 510}, {0, 100, 610, 510}, true},
      {{600, 100, 1210, 510}, {390, 100, 1000, 510}, true},
      {{100, 400, 710, 810}, {100, 290, 710, 700}, true},
      {{100, -80, 710, 330}, {100, -80, 710, 330}, false},
  };
  for (const Case& c : cases) {
    bool moved = false;
    // A window past the left, right or bottom edge shifts by its overflow and keeps its size, e.g.
    // right 1210 over 1000 moves it 210 left; one above the top stays put with moved false.
    const ScreenRect r = KeepInsideWorkArea(c.window, work, moved);
    EXPECT_TRUE(r == c.expected) << c.window.left << "," << c.window.top;
    EXPECT_EQ(moved, c.moved);
  }
}

TEST(PageLogic, ProgressPercentages) {
  // With the first three flags false, 100 maps to 80 and 49 to 39; in the next rows 5999 gives 85
  // and 25000 stops at 99.
  EXPECT_EQ(ProgressPercent(false, false, false, 100, 0), 80);
  EXPECT_EQ(ProgressPercent(false, false, false, 49, 0), 39);
  EXPECT_EQ(ProgressPercent(true, true, false, 100, 5999), 85);
  EXPECT_EQ(ProgressPercent(true, true, false, 100, 25000), 99);
  EXPECT_EQ(ProgressPercent(true, false, true, 100, 0), 100);
  EXPECT_EQ(ProgressPercent(true, false, false, 100, 0), 0);
}
