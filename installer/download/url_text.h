// Pure URL, file-name and version rules of the download engine: functions of strings only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UrlParts {
  std::string host;
  uint16_t port = 80;
  std::string path;
};

// Splits "http://host[:port]/path..." (empty pieces dropped, so doubled slashes collapse). Throws
// "invalid url" for fewer than three pieces or a scheme other than http, "invalid host" for a bad
// host piece or a port outside 1..65535.
UrlParts ParseUrl(const std::string& url);

// The target of a "Location:" value: absolute URLs unchanged, "/..." joined to the host and port
// the query started from, anything else unchanged.
std::string RedirectTarget(const std::string& location, const std::string& host, uint16_t port);

// The name the server offers for a download, as its bytes (in the system's ANSI code page): the
// "filename=" of a header line, else the URL's last path piece; empty when neither has one.
std::string DownloadNameText(const std::vector<std::string>& lines, const std::string& url);

// The file name a download is stored under, from the offered name once widened: its last path
// component, or "VelmorPkg.exe" when that is empty, could reach outside the folder, is a device
// name or our own "config.ini". Longer names from a server are not used either (the cache path
// would pass the system's limit).
constexpr size_t kMaxDownloadNameLength = 100;
std::wstring DownloadFileName(const std::wstring& offered);

// True when every dotted piece of `a` is at least the piece of `b` at the same index.
bool IsVersionNotLower(const std::wstring& a, const std::wstring& b);
