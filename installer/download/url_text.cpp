#include "download/url_text.h"

#include <algorithm>
#include <cctype>

#include "app/fsutil.h"
#include "app/strutil.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && text.compare(0, n, prefix) == 0;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

UrlParts ParseUrl(const std::string& url) {
  // Blanks or control bytes would end up inside the request's lines.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    throw "invalid url";
  std::vector<std::string> pieces = SplitString(url, "/");
  if (pieces.size() < 3) throw "invalid url";
  if (Lower(pieces[0]) != "http:") throw "invalid url";
  std::vector<std::string> hostPieces = SplitString(pieces[1], ":");
  UrlParts parts;
  if (hostPieces.size() == 1) {
    parts.host = hostPieces[0];
  } else if (hostPieces.size() == 2) {
    const int64_t port = ParseInt64(hostPieces[1]);
    if (port < 1 || port > 65535) throw "invalid host";
    parts.host = hostPieces[0];
    parts.port = static_cast<uint16_t>(port);
  } else {
    throw "invalid host";
  }
  for (size_t i = 2; i < pieces.size(); ++i) parts.path += "/" + pieces[i];
  return parts;
}

std::string RedirectTarget(const std::string& location, const std::string& host, uint16_t port) {
  if (StartsWith(location, "http")) return location;
  if (StartsWith(location, "/")) return "http://" + host + ":" + std::to_string(port) + location;
  return location;
}

std::string FindLocation(const std::vector<std::string>& lines, bool lastWins) {
  std::string found;
  for (const std::string& line : lines) {
    if (StartsWith(line, "Location:")) {
      found = TrimLeft(line.substr(9), " \t");
      if (!lastWins) break;
    }
  }
  return found;
}

std::wstring DownloadFileName(const std::vector<std::string>& lines, const std::string& url) {
  std::wstring name;
  bool fromHeader = false;
  for (const std::string& line : lines) {
    const int at = FindString(line, "filename=");
    if (at < 0) continue;
    std::vector<std::string> pieces = SplitString(line.substr(static_cast<size_t>(at) + 9), "\"");
    if (!pieces.empty()) name = AnsiToWide(pieces[0]);
    fromHeader = true;
    break;
  }
  if (!fromHeader) {
    std::vector<std::string> beforeQuery = SplitString(url, "?");
    if (!beforeQuery.empty()) {
      std::vector<std::string> pieces = SplitString(beforeQuery[0], "/");
      if (!pieces.empty()) name = AnsiToWide(pieces.back());
    }
  }
  // Only the last path component counts; anything unsafe falls back to our own name.
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  std::wstring lower = name;
  for (wchar_t& c : lower) c = static_cast<wchar_t>(towlower(c));
  // A name so long that the path in the cache folder cannot be made falls back too.
  if (!IsPlainFileName(name) || lower == L"config.ini" || name.size() > kMaxDownloadNameLength) name.clear();
  return name.empty() ? L"VelmorPkg.exe" : name;
}

int64_t ContentLength(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.size() > 15 && StartsWith(line, "Content-Length:")) return ParseInt64(line.substr(15));
  }
  return 0;
}

bool IsVersionNotLower(const std::wstring& a, const std::wstring& b) {
  std::vector<std::wstring> left = SplitString(a, L".");
  std::vector<std::wstring> right = SplitString(b, L".");
  if (left.empty() || left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (ParseInt64(WideToAnsi(left[i])) < ParseInt64(WideToAnsi(right[i]))) return false;
  }
  return true;
}

std::string BuildRangeRequest(const std::string& host, const std::string& path, int64_t first, int64_t last) {
  return "GET " + path + " HTTP/1.1\r\n" + "Host:" + host + "\r\n" + "Accept:*/*\r\n" + "Range:bytes=" +
         FormatInt64(first) + "-" + FormatInt64(last) + "\r\n" +
         "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n" + "Connection:close\r\n" + "\r\n";
}

int StatusOf(const std::vector<std::string>& lines) {
  if (lines.empty() || lines[0].size() < 12 || !StartsWith(lines[0], "HTTP/")) return -1;
  const std::string digits = lines[0].substr(9, 3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
  return static_cast<int>(ParseInt64(digits));
}

bool IsAcceptableRangeResponse(const std::vector<std::string>& lines, int64_t first, int64_t last,
                               int64_t fileSize) {
  const int status = StatusOf(lines);
  if (status == 200) return first == 0 && fileSize > 0 && last == fileSize - 1;
  if (status != 206) return false;
  for (const std::string& line : lines) {
    if (Lower(line.substr(0, 14)) != "content-range:") continue;
    // "bytes first-last/total" (the total may be "*")
    std::string value = TrimLeft(line.substr(14), " \t");
    if (Lower(value.substr(0, 6)) != "bytes ") return false;
    value = TrimLeft(value.substr(6), " ");
    const size_t dash = value.find('-');
    const size_t slash = value.find('/');
    if (dash == std::string::npos || slash == std::string::npos || slash < dash) return false;
    const std::string from = value.substr(0, dash);
    const std::string to = value.substr(dash + 1, slash - dash - 1);
    auto digitsOnly = [](const std::string& s) {
      return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digitsOnly(from) || !digitsOnly(to)) return false;
    // A total that is given must be the size the query found: else the file changed between.
    const std::string total = value.substr(slash + 1);
    if (total != "*" && (!digitsOnly(total) || (fileSize > 0 && ParseInt64(total) != fileSize))) return false;
    return ParseInt64(from) == first && ParseInt64(to) == last;
  }
  return false;
}
