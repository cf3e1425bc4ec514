/*
 * Narrow and wide text helpers; each pair of overloads forwards to one template in the unnamed
 * namespace, so both widths behave the same.
 */
#include "strutil.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Skips runs of delimiters, then cuts up to the next one: "a,,b," with "," gives "a" and "b", and
// text made only of delimiters gives nothing.
template <typename Str>
std::vector<Str> SplitAny(const Str& text, const Str& delimiters) {
  std::vector<Str> parts;
  typename Str::size_type start = 0;
  while (start < text.size()) {
    start = text.find_first_not_of(delimiters, start);
    if (start == Str::npos) break;
    typename Str::size_type end = text.find_first_of(delimiters, start);
    if (end == Str::npos) end = text.size();
    parts.push_back(text.substr(start, end - start));
    start = end;
  }
  return parts;
}

// Only A-Z fold to a-z; every other character, non-ASCII letters included, must match exactly.
template <typename Str>
bool EqualsFolded(const Str& a, const Str& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<decltype(x)>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<decltype(y)>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <typename Str>
int FindIn(const Str& text, const Str& pattern) {
  // An empty pattern gives -1, where std::string::find would report index 0.
  if (text.empty() || pattern.empty()) return -1;
  typename Str::size_type at = text.find(pattern);
  return at == Str::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
  return SplitAny(text, delimiters);
}

std::vector<std::wstring> SplitString(const std::wstring& text, const std::wstring& delimiters) {
  return SplitAny(text, delimiters);
}

// The prefix must be a non-null, NUL-terminated string.
bool StartsWith(const std::string& text, const char* prefix) {
  const size_t n = std::char_traits<char>::length(prefix);
  return text.size() >= n && text.compare(0, n, prefix) == 0;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string TrimLeft(const std::string& text, const std::string& set) {
  std::string::size_type first = text.find_first_not_of(set);
  return first == std::string::npos ? std::string() : text.substr(first);
}

int FindString(const std::string& text, const std::string& pattern) { return FindIn(text, pattern); }
bool EqualsIgnoringAsciiCase(const std::string& a, const std::string& b) { return EqualsFolded(a, b); }
bool EqualsIgnoringAsciiCase(const std::wstring& a, const std::wstring& b) { return EqualsFolded(a, b); }
int FindString(const std::wstring& text, const std::wstring& pattern) { return FindIn(text, pattern); }

// strtoll skips leading blanks and reads an optional sign: "  -42abc" gives -42, and "abc" gives 0
// because end stays at the start when no digit is read.
int64_t ParseInt64(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) return 0;
  return static_cast<int64_t>(value);
}

int64_t ParseInt64(const std::wstring& text) {
  // Every non-ASCII character, and NUL, becomes '?', which stops the reading: L"12é3" becomes
  // "12?3" and gives 12.
  std::string narrow(text.size(), '?');
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] > 0 && text[i] < 0x80) narrow[i] = static_cast<char>(text[i]);
  }
  return ParseInt64(narrow);
}

// The library's integer conversion, not snprintf: that would link the C99 printf for this alone.
std::string FormatInt64(int64_t value) { return std::to_string(static_cast<long long>(value)); }

// Not std::to_wstring, which formats through the wide printf.
std::wstring FormatInt64Wide(int64_t value) {
  // Digits and the minus sign are ASCII, so widening each char gives the same text.
  const std::string digits = FormatInt64(value);
  return std::wstring(digits.begin(), digits.end());
}

std::wstring EnsureTrailingSeparator(const std::wstring& path) {
  if (path.empty() || path.back() == L'\\' || path.back() == L'/') return path;
  return path + L"\\";
}

std::vector<std::wstring> FolderChainSteps(const std::wstring& path) {
  // Splitting drops empty parts, so doubled or mixed separators collapse: "C:\a\\b" gives "C:",
  // "a", "b", and so the steps "C:/a/" and "C:/a/b/".
  std::vector<std::wstring> parts = SplitString(path, L"\\/");
  std::vector<std::wstring> steps;
  std::wstring built;
  size_t first = 0;
  // A path starting with two separators is UNC: "\\srv\share\x" has the root "\\srv\share\" and
  // the one step "\\srv\share\x/"; with fewer than two parts there are no steps.
  const bool unc = path.size() > 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
  if (unc) {
    if (parts.size() < 2) return steps;
    built = L"\\\\" + parts[0] + L"\\" + parts[1] + L"\\";
    first = 2;
  } else if (!parts.empty()) {
    // Otherwise the first part is the root and never a step of its own, whatever it holds.
    built = parts[0] + L"/";
    first = 1;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    built += parts[i] + L"/";
    steps.push_back(built);
  }
  return steps;
}

bool IsPlainFileName(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The system drops trailing dots and blanks, so "config.ini." would open "config.ini".
  if (name.back() == L'.' || name.back() == L' ') return false;
  for (wchar_t c : name) {
    if (c < 0x20 || c == 0x7f || c == L'\\' || c == L'/' || c == L':') return false;
  }
  // Device names stay devices whatever extension follows them.
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  // ASCII only: the device names are, and the result must not depend on the locale.
  for (wchar_t& c : stem) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  // The stem is everything before the first dot, with trailing blanks removed and A-Z upper-cased,
  // so "nul .tar.gz" gives "NUL" and is refused.
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices) {
    if (stem == device) return false;
  }
  // COM1-COM9 and LPT1-LPT9, and with the superscripts 1, 2 and 3 as well.
  if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
      ((stem[3] >= L'1' && stem[3] <= L'9') || stem[3] == 0xB9 || stem[3] == 0xB2 || stem[3] == 0xB3)) {
    // Only a single digit counts: "com0" and "COM10" pass.
    return false;
  }
  return true;
}
