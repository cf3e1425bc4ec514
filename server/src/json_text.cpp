/*
 * Checks and repairs UTF-8 and writes JSON string literals. utf8_sequence measures one sequence at
 * a position and accepts only shortest forms of scalar values: no surrogates and nothing above
 * U+10FFFF. is_valid_utf8 stops at the first failure. to_valid_utf8 appends the replacement bytes
 * for each invalid run and then skips that run's length. json_quote repairs first and escapes
 * second, so its output is valid UTF-8 as well as a JSON literal.
 */
#include "json_text.h"

#include <cstdio>

namespace talvo::server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `pos`, or 0 with `*bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t pos, std::size_t* bad) {
  // Precondition: pos < s.size(); both callers loop only while that holds.
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) return 1;
  std::size_t trailing = 0;
  // lo and hi bound only the first trailing byte, where the overlong, surrogate and too-high cases
  // are told apart; after that byte they reset to the plain 0x80..0xBF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t end = pos + 1;
  for (std::size_t k = 0; k < trailing; ++k, ++end) {
    if (end >= s.size()) break;
    const auto byte = static_cast<unsigned char>(s[end]);
    if (byte < lo || byte > hi) break;
    lo = 0x80;
    hi = 0xBF;
  }
  // Example: E0 80 41. Here 0x80 is below lo 0xA0, so the loop stops with end - pos == 1. *bad
  // becomes 1 and one replacement covers only the E0. The 80 is then judged on its own as a bad
  // lead, and the 41 survives.
  if (end - pos == trailing + 1) return trailing + 1;
  *bad = end - pos;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, pos, &bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(bytes, pos, &bad);
    if (n == 0) {
      out += kReplacement;
      pos += bad;
    } else {
      out.append(bytes, pos, n);
      pos += n;
    }
  }
  return out;
}

std::string json_quote(std::string_view bytes) {
  // Repairing first means each byte at or above 0x80 below is part of a valid sequence and can be
  // copied as is.
  const std::string text = to_valid_utf8(bytes);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace talvo::server
