#include "der.h"

namespace snq {

namespace {

constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kNull = 0x05, kOid = 0x06, kSequence = 0x30;

// rsaEncryption, 1.2.840.113549.1.1.1, as its content bytes.
const char kRsaEncryptionOid[] = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";

// Reads elements one after another from a slice of the input; every length must fit the slice.
class Reader {
 public:
  Reader() = default;
  explicit Reader(const std::string& bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

  bool AtEnd() const { return p_ == end_; }

  // The content of the next element, which must carry `tag`.
  bool Element(unsigned char tag, Reader* content) {
    const char* begin;
    size_t size;
    if (!Take(tag, &begin, &size)) return false;
    *content = Reader(begin, begin + size);
    return true;
  }

  bool Bytes(unsigned char tag, std::string* content) {
    const char* begin;
    size_t size;
    if (!Take(tag, &begin, &size)) return false;
    content->assign(begin, size);
    return true;
  }

  // A positive INTEGER in minimal form, as a magnitude without leading zeros.
  bool PositiveInteger(std::string* magnitude) {
    std::string content;
    if (!Bytes(kInteger, &content) || content.empty()) return false;
    const auto first = static_cast<unsigned char>(content[0]);
    if (first & 0x80) return false;  // negative
    if (first == 0) {
      if (content.size() == 1) return false;  // zero
      if (!(static_cast<unsigned char>(content[1]) & 0x80)) return false;  // a needless leading zero
      content.erase(0, 1);
    }
    magnitude->swap(content);
    return true;
  }

 private:
  bool Take(unsigned char tag, const char** begin, size_t* size) {
    if (end_ - p_ < 2 || static_cast<unsigned char>(*p_) != tag) return false;
    const char* p = p_ + 1;
    size_t length = static_cast<unsigned char>(*p++);
    if (length & 0x80) {
      const size_t count = length & 0x7F;
      // Keys are a few KiB: up to four length bytes, none of them a needless leading zero.
      if (count == 0 || count > 4 || static_cast<size_t>(end_ - p) < count || *p == 0) return false;
      length = 0;
      for (size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<unsigned char>(*p++);
      if (length < 0x80) return false;  // fits the short form
    }
    if (static_cast<size_t>(end_ - p) < length) return false;
    *begin = p;
    *size = length;
    p_ = p + length;
    return true;
  }

  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace

bool ParseRsaPublicKeyInfo(const std::string& der, RsaPublicParts* parts) {
  Reader whole(der), info, algorithm, key;
  std::string oid, bits;
  if (!whole.Element(kSequence, &info) || !whole.AtEnd()) return false;
  if (!info.Element(kSequence, &algorithm) || !algorithm.Bytes(kOid, &oid) ||
      oid != std::string(kRsaEncryptionOid, sizeof kRsaEncryptionOid - 1))
    return false;
  if (!algorithm.AtEnd()) {
    std::string none;
    if (!algorithm.Bytes(kNull, &none) || !none.empty() || !algorithm.AtEnd()) return false;
  }
  if (!info.Bytes(kBitString, &bits) || !info.AtEnd()) return false;
  if (bits.empty() || bits[0] != 0) return false;  // whole bytes only
  const std::string inner = bits.substr(1);
  Reader keyWhole(inner);
  RsaPublicParts out;
  if (!keyWhole.Element(kSequence, &key) || !keyWhole.AtEnd() || !key.PositiveInteger(&out.modulus) ||
      !key.PositiveInteger(&out.publicExponent) || !key.AtEnd())
    return false;
  *parts = std::move(out);
  return true;
}

bool ParseRsaPrivateKey(const std::string& der, RsaPrivateParts* parts) {
  Reader whole(der), key;
  std::string version;
  if (!whole.Element(kSequence, &key) || !whole.AtEnd()) return false;
  // Version 0: two primes; version 1 would add more.
  if (!key.Bytes(kInteger, &version) || version != std::string(1, '\0')) return false;
  RsaPrivateParts out;
  for (std::string* number : {&out.modulus, &out.publicExponent, &out.privateExponent, &out.prime1, &out.prime2,
                              &out.exponent1, &out.exponent2, &out.coefficient})
    if (!key.PositiveInteger(number)) return false;
  if (!key.AtEnd()) return false;
  *parts = std::move(out);
  return true;
}

size_t BitLength(const std::string& magnitude) {
  if (magnitude.empty()) return 0;
  size_t bits = (magnitude.size() - 1) * 8;
  for (auto top = static_cast<unsigned char>(magnitude[0]); top; top >>= 1) ++bits;
  return bits;
}

}  // namespace snq
