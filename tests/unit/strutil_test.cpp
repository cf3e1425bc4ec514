/*
 * Tests the string helpers: splitting on a delimiter set, left trimming, substring search, 64-bit
 * parsing and formatting, trailing path separators, folder chains, plain file-name checks and
 * ASCII-only case-blind comparison. Most checks are case tables run in a loop, with the input
 * streamed into the failure message, and several helpers are checked in both narrow and wide
 * forms.
 */
#include "app/strutil.h"

#include <gtest/gtest.h>

#include <climits>

using Parts = std::vector<std::string>;
using WParts = std::vector<std::wstring>;

TEST(StrUtil, SplitNeverYieldsEmptyParts) {
  struct Case {
    std::string text, delimiters;
    Parts expected;
  } cases[] = {
      {"1..2.", ".", {"1", "2"}},
      {"", ".", {}},
      {"...", ".", {}},
      {"a", "", {"a"}},
      {"a,b;;c,", ",;", {"a", "b", "c"}},
      {"3.2.1.0", ".", {"3", "2", "1", "0"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitString(c.text, c.delimiters), c.expected) << c.text;
  // Either slash splits here, and doubled or trailing separators vanish just as in the narrow
  // cases.
  EXPECT_EQ(SplitString(std::wstring(L"C:\\a//b\\"), std::wstring(L"\\/")), (WParts{L"C:", L"a", L"b"}));
}

TEST(StrUtil, TrimLeftAndFind) {
  // Only leading characters from the set are removed; trailing spaces stay.
  EXPECT_EQ(TrimLeft("  x y ", " "), "x y ");
  EXPECT_EQ(TrimLeft(" \t", " \t"), "");
  EXPECT_EQ(TrimLeft("", " "), "");
  struct Case {
    std::string text, pattern;
    int expected;
  } cases[] = {{"abc", "c", 2}, {"abab", "ab", 0}, {"abc", "", -1}, {"", "a", -1}, {"abc", "abcd", -1}};
  for (const Case& c : cases) EXPECT_EQ(FindString(c.text, c.pattern), c.expected) << c.text << "/" << c.pattern;
  EXPECT_EQ(FindString(std::wstring(L"C:\\Program Files"), std::wstring(L"Files")), 11);
  EXPECT_EQ(FindString(std::wstring(L""), std::wstring(L"x")), -1);
}

TEST(StrUtil, NumbersParseLikePercentLldAndRoundTrip) {
  struct Case {
    std::string text;
    int64_t expected;
  } cases[] = {
      {"123", 123},
      {"-5", -5},
      {"  42x", 42},
      {"+7", 7},
      {"abc", 0},
      {"", 0},
      {"4294967296", 4294967296LL},
      {"9223372036854775807", LLONG_MAX},
      {"99999999999999999999", LLONG_MAX},  // clamps, never wraps
      {"-99999999999999999999", LLONG_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseInt64(c.text), c.expected) << c.text;
  for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{58990592}, int64_t{LLONG_MAX}, int64_t{LLONG_MIN}}) {
    EXPECT_EQ(ParseInt64(FormatInt64(v)), v);
  }
  // LLONG_MIN has no positive counterpart, so its text is checked exactly.
  EXPECT_EQ(FormatInt64(LLONG_MIN), "-9223372036854775808");
}

TEST(StrUtil, TrailingSeparator) {
  struct Case {
    std::wstring in, out;
  } cases[] = {
      {L"C:\\dir\\", L"C:\\dir\\"}, {L"C:/dir/", L"C:/dir/"}, {L"C:\\dir", L"C:\\dir\\"}, {L"", L""}, {L"C:", L"C:\\"}};
  for (const Case& c : cases) EXPECT_EQ(EnsureTrailingSeparator(c.in), c.out);
}

TEST(StrUtil, FolderChainStepsKeepTheRoot) {
  EXPECT_EQ(FolderChainSteps(L"C:\\a/b\\"), (WParts{L"C:/a/", L"C:/a/b/"}));
  EXPECT_EQ(FolderChainSteps(L"C:\\"), WParts{});
  // A UNC path keeps its \\server\share\ prefix; the share itself is never "created".
  EXPECT_EQ(FolderChainSteps(L"\\\\server\\share\\Roaming\\VelmorPkg\\"),
            (WParts{L"\\\\server\\share\\Roaming/", L"\\\\server\\share\\Roaming/VelmorPkg/"}));
  // A server name with no share yields no steps.
  EXPECT_EQ(FolderChainSteps(L"\\\\server"), WParts{});
}

TEST(StrUtil, PlainFileNames) {
  // Allowed names include spaces, non-ASCII letters, and device-like stems such as COM0, COM with
  // superscript 4, or LPT followed by more characters.
  for (const wchar_t* ok : {L"Snq.dll", L"setup v2.exe", L"TalvoPDF\u8f6c\u6362\u5668.exe", L"console.txt", L"COM0",
                            L"COM\u2074", L"LPT\u00b2x"}) {
    EXPECT_TRUE(IsPlainFileName(ok)) << ok;
  }
  // Rejected names are empty or dot names, names with any slash, a drive colon or a control
  // character, and reserved device names in any case. The device rule also catches a device name
  // with an extension, a space before the extension, or a superscript 1 to 3 after COM or LPT.
  for (const wchar_t* bad : {L"", L".", L"..", L"../x", L"a\\b", L"a/b", L"C:x", L"a\tb", L"CON", L"nul.txt",
                             L"Com1", L"lpt9.log", L"aux .txt", L"COM\u00b9", L"com\u00b2.txt", L"LPT\u00b3 .log"}) {
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  }
}

TEST(StrUtil, WideNumbersAndCaseBlindEquality) {
  // Reading stops at the dot, so 12.3 gives 12.
  EXPECT_EQ(ParseInt64(std::wstring(L" 12.3")), 12);
  EXPECT_EQ(ParseInt64(std::wstring(L"-7x")), -7);
  // Digits from outside ASCII are no digits.
  EXPECT_EQ(ParseInt64(std::wstring(L"\uff11\uff12")), 0);
  // Reading stops at the first non-ASCII digit and keeps what came before it.
  EXPECT_EQ(ParseInt64(std::wstring(L"1\u0662")), 1);
  EXPECT_TRUE(EqualsIgnoringAsciiCase(std::string("D41D8CD98F00B204E9800998ECF8427E"),
                                      std::string("d41d8cd98f00b204e9800998ecf8427e")));
  EXPECT_FALSE(EqualsIgnoringAsciiCase(std::string("abc"), std::string("abcd")));
  // '[' and '{' differ by the same 0x20 as letter cases, yet only letters are folded.
  EXPECT_FALSE(EqualsIgnoringAsciiCase(std::string("a["), std::string("A{")));
  EXPECT_TRUE(EqualsIgnoringAsciiCase(std::wstring(L"Config.INI"), std::wstring(L"config.ini")));
  // Dotless i is outside ASCII, so it is never folded to i.
  EXPECT_FALSE(EqualsIgnoringAsciiCase(std::wstring(L"\u0131"), std::wstring(L"i")));
}
