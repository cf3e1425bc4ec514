/*
 * Byte-level helpers: table-driven CRC-32 with a combine step, strict Base64, lowercase hex,
 * FNV-1a hashing and little-endian integer packing. The CRC table and the table of polynomial
 * powers are function statics, built once on first use. Crc32Combine works in the same reflected
 * bit order as the table, so its results agree with Crc32Update over concatenated input.
 * Base64Decode accepts only text of the exact form that Base64Encode produces.
 */
#include "bytes.h"

namespace snq {

namespace {

// Entry i is the register after byte i has been shifted through eight steps of the reflected
// polynomial 0xEDB88320.
struct CrcTable {
  uint32_t entries[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entries[i] = c;
    }
  }
};

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' and whitespace as well as for any other character outside the alphabet; the
// decoder treats -1 as a failure.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

uint32_t Crc32Update(uint32_t crc, const void* data, size_t size) {
  static const CrcTable table;
  const auto* p = static_cast<const unsigned char*>(data);
  // The input CRC is inverted on entry and the result inverted on exit. This makes the CRC of
  // empty input 0, and it lets a finished CRC be passed back in to continue over more bytes.
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table.entries[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Crc32(const void* data, size_t size) { return Crc32Update(0, data, size); }

namespace {

// Polynomials over GF(2) modulo the CRC-32 polynomial, in the reflected bit order of the table.
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  // Bit 31 stands for x^0 in this order. Each step multiplies `b` by x, by shifting right and
  // reducing with the polynomial when the x^31 term falls off, while `a` is read from x^0 upward.
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1) ? (b >> 1) ^ 0xEDB88320u : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: the effect of `bytes` zero bytes on the register.
uint32_t ShiftForBytes(uint64_t bytes) {
  struct Powers {
    uint32_t x2k[64];  // x^(2^k)
    Powers() {
      // Bit 30 is x^1; each later entry squares the one before it, so x2k[k] holds x^(2^k).
      uint32_t p = 1u << 30;  // x^1
      for (uint32_t& e : x2k) {
        e = p;
        p = MultiplyModP(p, p);
      }
    }
  };
  static const Powers powers;
  uint32_t result = 1u << 31;  // x^0
  uint64_t n = bytes;
  // `k` starts at 3 because one byte is x^8, which is x^(2^3). For 5 bytes (40 bits), bits 0 and 2
  // of n are set, so x2k[3] and x2k[5] are multiplied in, giving x^8 · x^32.
  for (unsigned k = 3; n != 0 && k < 64; n >>= 1, ++k)
    if (n & 1) result = MultiplyModP(powers.x2k[k], result);
  return result;
}

}  // namespace

uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  // Moves crcA past lengthB zero bytes and XORs in crcB. With lengthB 0 the shift is x^0, so the
  // result is crcA ^ crcB; for an empty b that is just crcA.
  return MultiplyModP(ShiftForBytes(lengthB), crcA) ^ crcB;
}

std::string Base64Encode(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  // Every started group of 3 bytes becomes 4 characters, so 4 input bytes reserve 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (size - i == 1) {
    uint32_t v = p[i] << 16;
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += "==";
  } else if (size - i == 2) {
    uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(const std::string& text, std::string* bytes) {
  // Whitespace is never skipped, so the length must be a multiple of 4. Empty text decodes to
  // empty bytes and returns true.
  if (text.size() % 4 != 0) return false;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' is accepted only at positions 2 or 3 of the last group. "AB=C" fails because 'C'
      // follows the padding.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) return false;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return false;
    }
    // For example, "QQ==" gives Q = 16, so n = 0x400000. Its low 16 bits are zero and it yields
    // the single byte 0x40.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits that padding leaves unused must be zero, so that each byte string has one text and a
    // changed character always changes the bytes.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return false;
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  // `bytes` is replaced only when the whole text decodes.
  bytes->swap(out);
  return true;
}

std::string HexLower(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Reads exactly `length` characters without looking for a terminator, so the caller must guarantee
// they exist.
bool IsHexText(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

uint64_t Fnv1a64(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // These are the published 64-bit FNV offset basis and FNV prime.
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

void PutU8(std::string* out, uint8_t v) { out->push_back(static_cast<char>(v)); }

void PutU32(std::string* out, uint32_t v) {
  // Least significant byte first; GetU32 and GetU64 read the same order back from at least 4 or 8
  // readable bytes.
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutU64(std::string* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

uint64_t GetU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace snq
