// The download engine's reading of URLs and response headers from the package server and its
// mirrors: the URL split, redirect targets, the stored file name and the range check.
//
// Not built yet: url_text.cpp includes app/fsutil.h, which includes windows.h (for AnsiToWide and
// WideToAnsi). It builds here once those conversions are reached through a header free of
// windows.h, or url_text.cpp takes them as a seam.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/strutil.h"
#include "download/http_parse.h"
#include "download/url_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string url = input.substr(0, nul);
  const std::string headers = nul == std::string::npos ? std::string() : input.substr(nul + 1);

  try {
    const UrlParts parts = ParseUrl(url);
    FUZZ_CHECK(!parts.host.empty() && parts.port >= 1);
    FUZZ_CHECK(parts.path.empty() || parts.path[0] == '/');
    for (char c : parts.host + parts.path) FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && c != 0x7f);
  } catch (const char*) {
  }

  const std::vector<std::string> lines = ParseHeaderBlock(headers).lines;
  RedirectTarget(FindLocation(lines), "example.test", 8080);
  RedirectTarget(FindLocation(lines, true), "example.test", 80);
  ContentLength(lines);
  StatusOf(lines);

  const std::wstring name = DownloadFileName(lines, url);
  FUZZ_CHECK(IsPlainFileName(name) && name.size() <= kMaxDownloadNameLength);

  const int64_t length = ContentLength(lines);
  IsAcceptableRangeResponse(lines, 0, length - 1, length);
  IsAcceptableRangeResponse(lines, length / 2, length - 1, length);
  return 0;
}
