/*
 * Tests the download URL and header text helpers: parsing http URLs into host, port and path,
 * resolving redirect locations, choosing a stored file name from header lines or the URL,
 * comparing dotted versions, and building and checking byte-range requests. Each test runs a table
 * of cases, and each failure message prints the input of its row. ParseUrl reports a rejection by
 * throwing a C string, which the tests compare with the expected text.
 */
#include "download/url_text.h"

#include <gtest/gtest.h>

#include "download/http_parse.h"

using Lines = std::vector<std::string>;

namespace {

// The offered name widened one byte to one character, as any code page does for ASCII.
std::wstring StoredName(const Lines& lines, const std::string& url) {
  // Chains the two steps: DownloadNameText picks the text and DownloadFileName vets it. Widening
  // each byte by its own value matches the code page only for ASCII, so the non-ASCII cases below
  // call DownloadFileName with wide text directly.
  const std::string offered = DownloadNameText(lines, url);
  return DownloadFileName(std::wstring(offered.begin(), offered.end()));
}

}  // namespace

// The good rows show that the scheme matches without regard to case, that the default port is 80
// and that the query stays in the path. Repeated and trailing slashes are dropped, so "/a//b/"
// becomes "/a/b".
TEST(UrlText, ParseUrl) {
  struct Case {
    std::string url, host;
    uint16_t port;
    std::string path;
  } good[] = {
      {"http://h/x/setup.exe?v=2", "h", 80, "/x/setup.exe?v=2"},
      {"http://dl.example:8080/a//b/", "dl.example", 8080, "/a/b"},
      {"HTTP://h:65535/x", "h", 65535, "/x"},
  };
  for (const Case& c : good) {
    UrlParts parts = ParseUrl(c.url);
    EXPECT_EQ(parts.host, c.host) << c.url;
    EXPECT_EQ(parts.port, c.port) << c.url;
    EXPECT_EQ(parts.path, c.path) << c.url;
  }
  // A bad scheme, an empty URL, a bare "/" path, or a CR LF or blank in the path gives "invalid
  // url". A port of 0, above 65535, negative or not numeric, or a second colon, gives "invalid
  // host".
  struct Bad {
    std::string url, thrown;
  } bad[] = {
      {"http://h/", "invalid url"},      {"", "invalid url"},
      {"https://h/x", "invalid url"},    {"ftp://h/x", "invalid url"},
      {"http://h:0/x", "invalid host"},  {"http://h:70000/x", "invalid host"},
      {"http://h:-1/x", "invalid host"}, {"http://a:1:2/x", "invalid host"},
      {"http://h:abc/x", "invalid host"},
      {"http://h/a\r\nX-Injected: 1", "invalid url"}, {"http://h/a b.exe", "invalid url"},
  };
  for (const Bad& c : bad) {
    // ParseUrl signals rejection by throwing const char*. An exception of another type escapes
    // this catch and fails the test as an error.
    try {
      ParseUrl(c.url);
      ADD_FAILURE() << "accepted " << c.url;
    } catch (const char* text) {
      EXPECT_EQ(text, c.thrown) << c.url;
    }
  }
}

TEST(UrlText, RedirectTargets) {
  EXPECT_EQ(RedirectTarget("/dl/setup.exe", "h", 80), "http://h:80/dl/setup.exe");
  EXPECT_EQ(RedirectTarget("http://other:81/x", "h", 80), "http://other:81/x");
  EXPECT_EQ(RedirectTarget("x/y", "h", 80), "x/y");
  EXPECT_EQ(FindLocation({"HTTP/1.1 302 Found", "Location:   /a", "Location: /b"}), "/a");
  EXPECT_EQ(FindLocation({"HTTP/1.1 302 Found", "Location: /a", "Location: /b"}, true), "/b");
  EXPECT_EQ(FindLocation({"HTTP/1.1 302 Found", "location: /a"}), "");
}

// Each row ends either in the vetted name or in the fallback executable name. Folder parts in
// either slash style are cut to the last component. Names with a drive prefix, a device name,
// "..", a control character, no text, a trailing dot or blank, more than 100 characters, or
// config.ini in any case are replaced whole, not trimmed.
TEST(UrlText, DownloadFileNameStaysInsideItsFolder) {
  struct Case {
    Lines lines;
    std::string url;
    std::wstring expected;
  } cases[] = {
      {{"Content-Disposition: attachment; filename=\"a b.exe\""}, "http://h/x/y.exe", L"a b.exe"},
      {{"Content-Disposition: attachment; filename=setup.exe"}, "http://h/x/y.exe", L"setup.exe"},
      {{}, "http://h/x/setup.exe?v=2", L"setup.exe"},
      {{"X: filename=\"../../windows/evil.exe\""}, "http://h/x", L"evil.exe"},
      {{"X: filename=\"..\\\\..\\\\evil.exe\""}, "http://h/x", L"evil.exe"},
      {{"X: filename=\"C:evil.exe\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"config.ini\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"CONFIG.INI\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"nul.exe\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"..\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"a\tb.exe\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"\""}, "http://h/x/setup.exe", L"VelmorPkg.exe"},
      {{}, "http://h/..", L"VelmorPkg.exe"},
      // The system drops trailing dots and blanks: these would open config.ini itself.
      {{"X: filename=\"config.ini.\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"config.ini \""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"setup.exe.\""}, "http://h/x", L"VelmorPkg.exe"},
      {{"X: filename=\"" + std::string(100, 'a') + "\""}, "http://h/x", std::wstring(100, L'a')},
      {{"X: filename=\"" + std::string(101, 'a') + "\""}, "http://h/x", L"VelmorPkg.exe"},
  };
  for (const Case& c : cases) EXPECT_EQ(StoredName(c.lines, c.url), c.expected) << c.url;
  // With several lines the first filename= wins. Without any, the last piece of the URL path is
  // used, and the host when the path is "/"; an empty URL yields empty text.
  EXPECT_EQ(DownloadNameText({"X: filename=\"a.exe\"", "Y: filename=\"b.exe\""}, "http://h/c.exe"), "a.exe");
  EXPECT_EQ(DownloadNameText({}, "http://h/"), "h");
  EXPECT_EQ(DownloadNameText({}, ""), "");

  // Names as widened from the code page: the superscript digits make devices too, and the system's
  // case folding takes the dotless i for an I.
  struct Wide {
    std::wstring offered, expected;
  } wide[] = {
      {L"COM\u00b2", L"VelmorPkg.exe"},       {L"lpt\u00b9.exe", L"VelmorPkg.exe"},
      {L"x\\Com\u00b3 .txt", L"VelmorPkg.exe"}, {L"COM\u00b4.exe", L"COM\u00b4.exe"},
      {L"conf\u0131g.ini", L"VelmorPkg.exe"},  {L"TalvoPDF\u8f6c\u6362\u5668.exe", L"TalvoPDF\u8f6c\u6362\u5668.exe"},
      {L"", L"VelmorPkg.exe"},
  };
  // PrintToString makes the wide name readable in the failure message. The table shows that
  // superscript one to three form device names but superscript four does not, and that a backslash
  // prefix is cut before the check.
  for (const Wide& c : wide) EXPECT_EQ(DownloadFileName(c.offered), c.expected) << ::testing::PrintToString(c.offered);
}

TEST(UrlText, VersionsComparePieceByPiece) {
  struct Case {
    std::wstring a, b;
    bool notLower;
  } cases[] = {
      {L"3.2.1.9", L"3.2.0.9", true}, {L"3.2.1.0", L"3.2.0.9", false}, {L"2.0", L"1.5", false},
      {L"1.0", L"1.0.0", false},      {L"", L"", false},               {L"1.2", L"1.2", true},
      {L"1..2", L"1.2", true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVersionNotLower(c.a, c.b), c.notLower) << c.a << " vs " << c.b;
}

// Both ends of the range are inclusive, and the request asks the server to close and ends with an
// empty line.
TEST(UrlText, RangeRequestAndResponseChecks) {
  EXPECT_EQ(BuildRangeRequest("h", "/a.exe", 500, 1000),
            "GET /a.exe HTTP/1.1\r\nHost:h\r\nAccept:*/*\r\nRange:bytes=500-1000\r\n"
            "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\nConnection:close\r\n\r\n");
  struct Case {
    Lines lines;
    int64_t first, last, size;
    bool ok;
  } cases[] = {
      {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 500-1000/1001"}, 500, 1000, 1001, true},
      {{"HTTP/1.1 206 Partial Content", "content-range: bytes 500-1000/*"}, 500, 1000, 1001, true},
      {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 501-1000/1001"}, 500, 1000, 1001, false},
      {{"HTTP/1.1 206 Partial Content"}, 500, 1000, 1001, false},
      {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 500-/1001"}, 500, 1000, 1001, false},
      // The total must be the size the query found: the file changed in between otherwise.
      {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 500-1000/4001"}, 500, 1000, 1001, false},
      {{"HTTP/1.1 206 Partial Content", "Content-Range: bytes 500-1000/x"}, 500, 1000, 1001, false},
      {{"HTTP/1.1 200 OK"}, 0, 1000, 1001, true},
      {{"HTTP/1.1 200 OK"}, 0, 499, 1001, false},
      {{"HTTP/1.1 200 OK"}, 500, 1000, 1001, false},
      {{"HTTP/1.1 404 Not Found"}, 0, 1000, 1001, false},
      {{"HTTP/1.1 2"}, 0, 1000, 1001, false},
      {{}, 0, 1000, 1001, false},
  };
  // A 206 needs a Content-Range with exactly the first and last bytes asked for, and a total equal
  // to size or "*"; the header name matches without case. A 200 passes only when the range is the
  // whole file, as 0-1000 of 1001. Any other status, a cut status line or no lines at all fail.
  for (const Case& c : cases) {
    EXPECT_EQ(IsAcceptableRangeResponse(c.lines, c.first, c.last, c.size), c.ok)
        << (c.lines.empty() ? "" : c.lines[0]) << " " << c.first << "-" << c.last;
  }
}
