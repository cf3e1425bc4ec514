// Pure text and number helpers: no OS calls, so they are tested as tables and build anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Parts end at any character of `delimiters`; empty parts are never produced.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);
std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& delimiters);

bool StartsWith(const std::string& text, const char* prefix);
// Only A-Z change: the result does not depend on the locale.
std::string AsciiLower(std::string text);

// Drops leading characters that belong to `set`.
std::string TrimLeft(const std::string& text, const std::string& set);

// First index of `pattern` in `text`; -1 when either is empty or there is no match.
int FindString(const std::string& text, const std::string& pattern);
int FindString(const std::wstring& text, const std::wstring& pattern);

// Reads a decimal signed 64-bit number the way "%lld" does; 0 when nothing is read.
// Out-of-range values clamp instead of wrapping.
int64_t ParseInt64(const std::string& text);
// The same reading of wide text; a character outside ASCII ends the number like any other.
int64_t ParseInt64(const std::wstring& text);
std::string FormatInt64(int64_t value);
std::wstring FormatInt64Wide(int64_t value);

// Appends "\" unless the path is empty or already ends in "\" or "/".
std::wstring EnsureTrailingSeparator(const std::wstring& path);

// The folders a folder chain creates, in order: every prefix after the root (the drive, or the
// \\server\share\ of a UNC path), each ending in "/".
std::vector<std::wstring> FolderChainSteps(const std::wstring& path);

// True when the texts are equal once A-Z are read as a-z (hex digests, for one).
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b);
bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b);

// True for a name that can only ever mean a file directly inside a folder: not empty, not "." or
// "..", no separator, colon or control character, and no device name such as "CON", "com1.txt" or
// "LPT¹" (the system counts the superscript digits as device numbers too).
bool IsPlainFileName(const std::wstring& name);
