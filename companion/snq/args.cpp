/*
 * Checks the strings and numbers that callers pass in before they are used in requests, and
 * computes retry delays. Most string checks reduce to one test of printable ASCII within a length
 * range. Certificate text has its line breaks removed and then goes to the strict Base64 decoder.
 * No function here keeps state.
 */
#include "args.h"

#include <cstring>
#include <string>

#include "bytes.h"

namespace snq {

namespace {

// Rejects null, any length outside [minLength, maxLength], and any byte outside 0x21..0x7E, so
// spaces and control characters fail. Bytes of 0x80 and above fail whether char is signed or not.
bool IsPrintableAscii(const char* s, size_t minLength, size_t maxLength) {
  if (!s) return false;
  size_t n = std::strlen(s);
  if (n < minLength || n > maxLength) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < 0x21 || s[i] > 0x7E) return false;
  return true;
}

// Only `s` is lowercased, so `prefix` must already be lowercase. When `s` is shorter than the
// prefix, its '\0' fails the comparison and the loop stops there, so it never reads past the end
// of `s`.
bool StartsWithNoCase(const char* s, const char* prefix) {
  for (; *prefix; ++s, ++prefix) {
    char c = *s;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *prefix) return false;
  }
  return true;
}

}  // namespace

bool IsValidHost(const char* host) {
  // The first character may be neither '-' nor '.'; the loop then limits every character to
  // letters, digits, '.', '-', '_' and ':'.
  if (!IsPrintableAscii(host, 1, 253) || host[0] == '-' || host[0] == '.') return false;
  for (const char* p = host; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

bool IsValidPort(int port) { return port >= 1 && port <= 65535; }

bool IsValidAppId(const char* appId) { return IsPrintableAscii(appId, 1, 64); }

bool IsValidAppKey(const char* appKey) {
  // The length test runs first because IsHexText reads exactly 32 characters and would run past
  // the end of a shorter string.
  return appKey && std::strlen(appKey) == 32 && IsHexText(appKey, 32);
}

bool IsValidAppName(const char* appName) { return IsPrintableAscii(appName, 1, 128); }

bool DecodeCertificateText(const char* text, std::string* der) {
  if (!text) return false;
  std::string compact;
  for (const char* p = text; *p; ++p)
    if (*p != '\r' && *p != '\n') compact += *p;
  std::string bytes;
  // After line breaks are removed, empty text or text over 64 KiB is refused. On any failure `der`
  // is left unchanged.
  if (compact.empty() || compact.size() > 64 * 1024 || !Base64Decode(compact, &bytes)) return false;
  der->swap(bytes);
  return true;
}

bool IsValidRequestPath(const char* path) { return IsPrintableAscii(path, 1, 2048) && path[0] == '/'; }

bool IsOpenableUrl(const char* url) {
  if (!IsPrintableAscii(url, 1, 2048)) return false;
  const char* rest;
  if (StartsWithNoCase(url, "http://")) rest = url + 7;
  else if (StartsWithNoCase(url, "https://")) rest = url + 8;
  else return false;
  // A host must follow; "http:///x" or "http://?q" name none.
  return *rest != '\0' && std::strchr("/?#@:", *rest) == nullptr;
}

uint32_t RetryDelayMs(uint32_t attempt, uint32_t random) {
  constexpr uint32_t kFirstMs = 500, kMaxMs = 30000;
  uint32_t delay = kMaxMs;
  if (attempt < 16) {
    // The shift is done in 64 bits so 500 << 15 is exact; attempts of 16 and above keep the 30 s
    // cap. For example, attempt 2 gives 2000 ms and attempt 6 gives 32000, which is capped to
    // 30000.
    uint64_t d = static_cast<uint64_t>(kFirstMs) << attempt;
    if (d < kMaxMs) delay = static_cast<uint32_t>(d);
  }
  uint32_t half = delay / 2;
  // The result lies in [half, delay]. For example, delay 2000 gives 1000 plus random % 1001, so
  // 1000..2000 ms.
  return half + random % (delay - half + 1);
}

}  // namespace snq
