#include "download/url_text.h"

#include <algorithm>

#include "app/strutil.h"

UrlParts ParseUrl(const std::string& url) {
  // Blanks or control bytes would end up inside the request's lines.
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    throw "invalid url";
  std::vector<std::string> pieces = SplitString(url, "/");
  if (pieces.size() < 3) throw "invalid url";
  if (AsciiLower(pieces[0]) != "http:") throw "invalid url";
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

std::string DownloadNameText(const std::vector<std::string>& lines, const std::string& url) {
  for (const std::string& line : lines) {
    const int at = FindString(line, "filename=");
    if (at < 0) continue;
    std::vector<std::string> pieces = SplitString(line.substr(static_cast<size_t>(at) + 9), "\"");
    return pieces.empty() ? std::string() : pieces[0];
  }
  std::vector<std::string> beforeQuery = SplitString(url, "?");
  if (beforeQuery.empty()) return std::string();
  std::vector<std::string> pieces = SplitString(beforeQuery[0], "/");
  return pieces.empty() ? std::string() : pieces.back();
}

namespace {

// File names compare without regard to case, by the system's table: that also takes the dotless
// i for an I.
bool IsOurConfigName(const std::wstring& name) {
  std::wstring folded = name;
  for (wchar_t& c : folded) {
    if (c == 0x131) c = L'i';
  }
  return EqualsIgnoringAsciiCase(folded, L"config.ini");
}

}  // namespace

std::wstring DownloadFileName(const std::wstring& offered) {
  // Only the last path component counts (split after widening: in a double-byte code page a
  // backslash byte can be the second half of a character); anything unsafe falls back to our name.
  std::wstring name = offered;
  const size_t slash = name.find_last_of(L"\\/");
  if (slash != std::wstring::npos) name = name.substr(slash + 1);
  // A name so long that the path in the cache folder cannot be made falls back too.
  if (!IsPlainFileName(name) || IsOurConfigName(name) || name.size() > kMaxDownloadNameLength)
    name.clear();
  return name.empty() ? L"VelmorPkg.exe" : name;
}

bool IsVersionNotLower(const std::wstring& a, const std::wstring& b) {
  std::vector<std::wstring> left = SplitString(a, L".");
  std::vector<std::wstring> right = SplitString(b, L".");
  if (left.empty() || left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (ParseInt64(left[i]) < ParseInt64(right[i])) return false;
  }
  return true;
}
