// The installer's text helpers that read server and archive input: splitting header text, reading
// numbers, folder chains, and the rule that decides which zip entry names may be written (the
// extractor widens each name and asks IsPlainFileName; the widening itself is the system's).
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/strutil.h"
#include "fuzz_check.h"

namespace {

void check_split(const std::string& text, const std::string& delimiters) {
  const std::vector<std::string> parts = SplitString(text, delimiters);
  std::string joined;
  for (const std::string& part : parts) {
    FUZZ_CHECK(!part.empty());
    FUZZ_CHECK(part.find_first_of(delimiters) == std::string::npos);
    joined += part;
  }
  std::string kept;
  for (char c : text)
    if (delimiters.find(c) == std::string::npos) kept += c;
  FUZZ_CHECK(joined == kept);
}

void check_numbers(const std::string& text) {
  const int64_t value = ParseInt64(text);
  // The same reading as strtoll's, which clamps; "%lld" text of it reads back.
  errno = 0;
  char* end = nullptr;
  const long long expected = std::strtoll(text.c_str(), &end, 10);
  FUZZ_CHECK(value == (end == text.c_str() ? 0 : expected));
  FUZZ_CHECK(ParseInt64(FormatInt64(value)) == value);
}

void check_find(const std::string& text, const std::string& pattern) {
  const int at = FindString(text, pattern);
  if (text.empty() || pattern.empty()) {
    FUZZ_CHECK(at == -1);
  } else {
    const std::size_t expected = text.find(pattern);
    FUZZ_CHECK(at == (expected == std::string::npos ? -1 : static_cast<int>(expected)));
  }
}

void check_wide(const std::wstring& name) {
  if (IsPlainFileName(name)) {
    FUZZ_CHECK(name != L"." && name != L"..");
    FUZZ_CHECK(name.back() != L'.' && name.back() != L' ');
    for (wchar_t c : name) FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != L'\\' && c != L'/' && c != L':');
  }
  const std::vector<std::wstring> steps = FolderChainSteps(name);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    FUZZ_CHECK(!steps[i].empty() && steps[i].back() == L'/');
    if (i) FUZZ_CHECK(steps[i].compare(0, steps[i - 1].size(), steps[i - 1]) == 0);
  }
  const std::wstring ended = EnsureTrailingSeparator(name);
  FUZZ_CHECK(EnsureTrailingSeparator(ended) == ended);
}

}  // namespace

// The input is two texts split at the first NUL: the text and a pattern or delimiter set.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string text = input.substr(0, nul);
  const std::string other = nul == std::string::npos ? std::string("\r\n") : input.substr(nul + 1);
  check_split(text, other);
  check_numbers(text);
  check_find(text, other);
  check_find(input, other);
  // Entry names as the system's widening gives them for single-byte text: one char each.
  std::wstring wide;
  for (unsigned char c : text) wide += static_cast<wchar_t>(c);
  check_wide(wide);
  TrimLeft(text, other);
  return 0;
}
