// The download engine's reading of URLs and response headers from the package server and its
// mirrors: the URL split, redirect targets, the stored file name and the range check. The offered
// file name is widened here a byte to a character, as a single-byte code page does (the installer
// widens it with the system's code page before DownloadFileName sees it).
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

  const std::string offered = DownloadNameText(lines, url);
  std::wstring wide;
  for (unsigned char c : offered) wide += static_cast<wchar_t>(c);
  const std::wstring name = DownloadFileName(wide);
  FUZZ_CHECK(IsPlainFileName(name) && name.size() <= kMaxDownloadNameLength);
  FUZZ_CHECK(name == L"VelmorPkg.exe" || wide.size() >= name.size());
  // Versions compare piece by piece: a version is never lower than itself.
  const std::vector<std::wstring> pieces = SplitString(wide, L".");
  if (!pieces.empty()) FUZZ_CHECK(IsVersionNotLower(wide, wide));

  // As the downloader asks: only for a size it would use (a negative one can be INT64_MIN).
  const int64_t length = ContentLength(lines);
  if (length > 0) {
    IsAcceptableRangeResponse(lines, 0, length - 1, length);
    IsAcceptableRangeResponse(lines, length / 2, length - 1, length);
  }
  return 0;
}
