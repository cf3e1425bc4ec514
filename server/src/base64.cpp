/*
 * Converts between bytes and padded standard base64. A table built at compile time maps each of
 * the 256 byte values to its 6-bit value, or to -1 when the byte is outside the alphabet. Decoding
 * reads four characters per group. It accepts '=' only at the end of the last group, and it
 * refuses pad bits that are not zero. Encoding writes one four-character group per three bytes and
 * pads the last group.
 */
#include "base64.h"

#include <array>
#include <cstdint>

namespace talvo::server {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kInvalid = -1;

// Every entry starts at -1, so '=', whitespace and the URL alphabet's '-' and '_' all decode as
// invalid.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<int, 256> kTable = make_table();

int sextet(char c) { return kTable[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Every spelling is whole groups; an unpadded "QQ" is refused here.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int a = sextet(text[i]);
    const int b = sextet(text[i + 1]);
    if (a == kInvalid || b == kInvalid) return std::nullopt;
    // Only the last group may carry '='. An '=' anywhere else maps to -1 and is refused below.
    const bool pad3 = last && text[i + 2] == '=';
    const bool pad4 = last && text[i + 3] == '=';
    // A lone '=' in the third place with a data character after it, as in "QQ=A", is refused.
    if (pad3 && !pad4) return std::nullopt;
    const int c = pad3 ? 0 : sextet(text[i + 2]);
    const int d = pad4 ? 0 : sextet(text[i + 3]);
    if (c == kInvalid || d == kInvalid) return std::nullopt;
    const std::uint32_t group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out.push_back(static_cast<char>(group >> 16));
    if (pad3) {
      // "QQ==" gives group 0x410000 and the single byte 0x41, with the low bits zero. "QR==" gives
      // 0x411000, whose stray bits make it a second spelling, so it is refused.
      if (group & 0xFFFF) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(group >> 8 & 0xFF));
    if (pad4) {
      if (group & 0xFF) return std::nullopt;
      continue;
    }
    out.push_back(static_cast<char>(group & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Bytes left in this group, at most 3; only the last group can be shorter.
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (n > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[group >> 18 & 63]);
    out.push_back(kAlphabet[group >> 12 & 63]);
    // One trailing byte 0x41 gives group 0x410000, so the output is "QQ==".
    out.push_back(n > 1 ? kAlphabet[group >> 6 & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[group & 63] : '=');
  }
  return out;
}

}  // namespace talvo::server
