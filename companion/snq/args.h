// Checks of what callers hand to the exports, and the retry timing. Pure.
#pragma once

#include <cstdint>
#include <string>

namespace snq {

bool IsValidHost(const char* host);
bool IsValidPort(int port);
bool IsValidAppId(const char* appId);
bool IsValidAppKey(const char* appKey);  // 32 hex digits
bool IsValidAppName(const char* appName);
// The bytes of Base64 text, possibly broken into lines as in a PEM body; false when it is none.
bool DecodeCertificateText(const char* text, std::string* der);
// An absolute path for the request line: '/' first, printable ASCII without spaces.
bool IsValidRequestPath(const char* path);
// An absolute http:// or https:// URL with a host, printable ASCII only.
bool IsOpenableUrl(const char* url);

// Delay before retry number `attempt` (0 = first retry): 0.5 s doubling up to 30 s, with the
// upper half jittered by `random` so that many clients do not retry in step.
uint32_t RetryDelayMs(uint32_t attempt, uint32_t random);

}  // namespace snq
