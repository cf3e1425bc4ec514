// How a connection to an HTTP origin goes out: straight, or through the proxy the user's system
// settings name (a fixed proxy with its bypass list, a PAC script, or automatic detection).
// Shared by the installer's download engine and Snq.dll, so that both decide alike. The rules are
// functions of strings, tested as tables; ReadSystemProxySettings and SystemPacAnswer are the
// only parts that ask the system.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace proxy_route {

struct Route {
  std::string host;  // empty: direct
  uint16_t port = 0;
  bool Direct() const { return host.empty(); }
  bool operator==(const Route& o) const { return host == o.host && port == o.port; }
};

struct Settings {
  bool autoDetect = false;
  std::string pacUrl;  // the automatic configuration script, or empty
  std::string proxy;   // "host:port", or per scheme "http=host:port;https=..."
  std::string bypass;  // ';'-separated patterns, "<local>" for names without a dot
};

namespace detail {

inline std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

inline std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Pieces of `s` between any of `separators`, trimmed, empty ones dropped.
inline std::vector<std::string> Split(const std::string& s, const char* separators) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= s.size()) {
    const size_t end = s.find_first_of(separators, start);
    const std::string piece = Trim(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!piece.empty()) pieces.push_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

// '*' matches any run of characters, '?' one; everything else case-insensitively as itself.
inline bool Glob(const char* p, const char* t) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*t) {
    if (*p == '*') {
      star = p++;
      resume = t;
    } else if (*p == '?' || (*p && *p == *t)) {
      ++p;
      ++t;
    } else if (star) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

inline std::string WideToUtf8(const wchar_t* w) {
  if (!w || !*w) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<size_t>(n - 1), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, &out[0], n, nullptr, nullptr);
  return out;
}

inline std::wstring Utf8ToWide(const std::string& s) {
  if (s.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  if (n <= 1) return std::wstring();
  std::wstring out(static_cast<size_t>(n - 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, &out[0], n);
  return out;
}

}  // namespace detail

// "host", "host:port" or "scheme://host:port/" into a route; a missing port is 80. Nothing for a
// text without a host or with a port outside 1..65535.
inline bool ParseProxyAddress(std::string text, Route* route) {
  text = detail::Trim(text);
  const size_t scheme = text.find("://");
  if (scheme != std::string::npos) text = text.substr(scheme + 3);
  const size_t slash = text.find('/');
  if (slash != std::string::npos) text = text.substr(0, slash);
  const size_t colon = text.rfind(':');
  Route r;
  r.port = 80;
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const long port = std::strtol(digits.c_str(), nullptr, 10);
    if (port < 1 || port > 65535) return false;
    r.port = static_cast<uint16_t>(port);
    text = text.substr(0, colon);
  }
  if (text.empty()) return false;
  r.host = text;
  *route = r;
  return true;
}

// The proxy for plain HTTP out of a fixed proxy setting: the "http=" entry of a per-scheme list,
// else the first entry without a scheme; direct when there is neither.
inline Route HttpProxyOf(const std::string& setting) {
  Route plain;
  bool havePlain = false;
  for (const std::string& entry : detail::Split(setting, "; \t")) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      if (!havePlain) havePlain = ParseProxyAddress(entry, &plain);
      continue;
    }
    Route r;
    if (detail::Lower(entry.substr(0, eq)) == "http" && ParseProxyAddress(entry.substr(eq + 1), &r)) return r;
  }
  return havePlain ? plain : Route();
}

// Whether the bypass list sends this origin straight. Entries are separated by ';', ',' or
// blanks; "<local>" matches a name without a dot; an entry may carry a scheme (only "http://"
// applies here) and a port (then the port must match too); '*' and '?' are wildcards.
inline bool Bypassed(const std::string& list, const std::string& host, uint16_t port) {
  const std::string h = detail::Lower(host);
  const std::string hostPort = h + ":" + std::to_string(port);
  for (std::string entry : detail::Split(list, ";, \t")) {
    entry = detail::Lower(entry);
    if (entry == "<local>") {
      if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
      continue;
    }
    const size_t scheme = entry.find("://");
    if (scheme != std::string::npos) {
      if (entry.substr(0, scheme) != "http") continue;
      entry = entry.substr(scheme + 3);
    }
    if (entry.empty()) continue;
    const size_t colon = entry.rfind(':');
    const bool withPort = colon != std::string::npos && colon + 1 < entry.size() &&
                          entry.find_first_not_of("0123456789*", colon + 1) == std::string::npos;
    if (detail::Glob(entry.c_str(), withPort ? hostPort.c_str() : h.c_str())) return true;
  }
  return false;
}

// The routes of a PAC answer, in order: "PROXY a:1; DIRECT" as a script returns it, or "a:1;b:2"
// as WinHTTP passes it on. An empty answer is direct; entries of other kinds (SOCKS, HTTPS) are
// skipped, and an answer with none usable is direct.
inline std::vector<Route> ParsePacAnswer(const std::string& answer) {
  std::vector<Route> routes;
  for (const std::string& entry : detail::Split(answer, ";")) {
    const std::vector<std::string> words = detail::Split(entry, " \t");
    if (words.empty()) continue;
    const std::string kind = detail::Lower(words[0]);
    if (kind == "direct") {
      routes.push_back(Route());
      continue;
    }
    std::string address;
    if (words.size() == 1) {
      address = words[0];
    } else if (kind == "proxy" || kind == "http") {
      address = words[1];
    } else {
      continue;
    }
    Route r;
    if (ParseProxyAddress(address, &r)) routes.push_back(r);
  }
  if (routes.empty()) routes.push_back(Route());
  return routes;
}

// Asks the automatic configuration (detection, then the script URL) for `url`; false when it
// gave nothing, so that the fixed proxy applies. The answer: the routes as text, empty for direct.
using PacQuery = std::function<bool(const std::string& url, bool autoDetect, const std::string& pacUrl,
                                    std::string* answer)>;

// The routes for one origin, most preferred first. Automatic configuration first, as Windows
// does; when it gives nothing, the fixed proxy unless the bypass list names the origin.
inline std::vector<Route> Decide(const Settings& settings, const std::string& host, uint16_t port,
                                 const PacQuery& pac) {
  if ((settings.autoDetect || !settings.pacUrl.empty()) && pac) {
    std::string answer;
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/";
    if (pac(url, settings.autoDetect, settings.pacUrl, &answer)) return ParsePacAnswer(answer);
  }
  if (!settings.proxy.empty() && !Bypassed(settings.bypass, host, port)) {
    const Route r = HttpProxyOf(settings.proxy);
    if (!r.Direct()) return {r};
  }
  return {Route()};
}

// The current user's proxy settings as WinHTTP reports them (under Wine: the Internet Settings
// connection blob of HKCU). Empty settings when there are none.
inline Settings ReadSystemProxySettings() {
  Settings s;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!::WinHttpGetIEProxyConfigForCurrentUser(&config)) return s;
  s.autoDetect = config.fAutoDetect != FALSE;
  s.pacUrl = detail::WideToUtf8(config.lpszAutoConfigUrl);
  s.proxy = detail::WideToUtf8(config.lpszProxy);
  s.bypass = detail::WideToUtf8(config.lpszProxyBypass);
  if (config.lpszAutoConfigUrl) ::GlobalFree(config.lpszAutoConfigUrl);
  if (config.lpszProxy) ::GlobalFree(config.lpszProxy);
  if (config.lpszProxyBypass) ::GlobalFree(config.lpszProxyBypass);
  return s;
}

// The system's automatic configuration through WinHTTP, bounded by `timeoutMs` per step.
inline bool SystemPacAnswer(const std::string& url, bool autoDetect, const std::string& pacUrl,
                            std::string* answer, int timeoutMs = 5000) {
  HINTERNET session = ::WinHttpOpen(L"Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) return false;
  ::WinHttpSetTimeouts(session, timeoutMs, timeoutMs, timeoutMs, timeoutMs);
  const std::wstring wideUrl = detail::Utf8ToWide(url);
  const std::wstring widePac = detail::Utf8ToWide(pacUrl);
  bool found = false;
  // Detection first, then the script: each alone, so that a failed detection still lets the
  // script answer.
  for (int pass = 0; pass < 2 && !found; ++pass) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (pass == 0) {
      if (!autoDetect) continue;
      options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    } else {
      if (widePac.empty()) continue;
      options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = widePac.c_str();
    }
    WINHTTP_PROXY_INFO info{};
    if (!::WinHttpGetProxyForUrl(session, wideUrl.c_str(), &options, &info)) continue;
    found = true;
    *answer = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? detail::WideToUtf8(info.lpszProxy) : "";
    if (info.lpszProxy) ::GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass) ::GlobalFree(info.lpszProxyBypass);
  }
  ::WinHttpCloseHandle(session);
  return found;
}

}  // namespace proxy_route
