// The two DER key forms the installer hands over: an RSA SubjectPublicKeyInfo (the server's key)
// and a PKCS#1 RSAPrivateKey (the installer's own). Pure: bytes in, numbers out.
#pragma once

#include <cstddef>
#include <string>

namespace snq {

// Integers as unsigned big-endian magnitudes without leading zero bytes.
struct RsaPublicParts {
  std::string modulus, publicExponent;
};

struct RsaPrivateParts {
  std::string modulus, publicExponent, privateExponent, prime1, prime2, exponent1, exponent2, coefficient;
};

// False unless the whole input is one such structure with positive integers. Any key size.
bool ParseRsaPublicKeyInfo(const std::string& der, RsaPublicParts* parts);
bool ParseRsaPrivateKey(const std::string& der, RsaPrivateParts* parts);

// Bits of a magnitude as kept above.
size_t BitLength(const std::string& magnitude);

}  // namespace snq
