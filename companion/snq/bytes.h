// Byte helpers shared by the spool, the wire format and the exports: checksums, base64, hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace snq {

// CRC-32 (IEEE 802.3, reflected, the one zip uses).
uint32_t Crc32(const void* data, size_t size);
// Continues a CRC-32 over more bytes: Crc32Update(Crc32(a), b) == Crc32(a + b).
uint32_t Crc32Update(uint32_t crc, const void* data, size_t size);
// The CRC-32 of a + b from Crc32(a), Crc32(b) and the length of b, in O(log lengthB).
uint32_t Crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

std::string Base64Encode(const void* data, size_t size);
inline std::string Base64Encode(const std::string& bytes) { return Base64Encode(bytes.data(), bytes.size()); }
// Strict: standard alphabet, padding required, unused bits zero, no whitespace.
bool Base64Decode(const std::string& text, std::string* bytes);

std::string HexLower(const void* data, size_t size);
bool IsHexText(const char* text, size_t length);

// 64-bit FNV-1a, for short stable names derived from paths.
uint64_t Fnv1a64(const void* data, size_t size);

// Little-endian fixed-width integers, appended to / read from a byte string.
void PutU8(std::string* out, uint8_t v);
void PutU32(std::string* out, uint32_t v);
void PutU64(std::string* out, uint64_t v);
uint32_t GetU32(const char* p);
uint64_t GetU64(const char* p);

}  // namespace snq
