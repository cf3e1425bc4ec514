// Snq's reading of the DER keys it is handed. Any bytes give a verdict without a crash; an
// accepted key has minimal positive integers, and OpenSSL, reading the same bytes, finds the same
// numbers whenever it accepts them too.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "der.h"
#include "fuzz_check.h"

namespace {

// An accepted integer must be a minimal big-endian magnitude: at least one byte, no leading zero
// byte, and a bit length ending inside the first byte. For example, bytes 01 00 give 9 bits, which
// is above 8 and at most 16.
void check_magnitude(const std::string& m) {
  FUZZ_CHECK(!m.empty() && m[0] != '\0');
  const std::size_t bits = snq::BitLength(m);
  FUZZ_CHECK(bits > (m.size() - 1) * 8 && bits <= m.size() * 8);
}

// BN_bn2bin writes big-endian bytes without leading zeros, the same form snq's parser returns. A
// zero yields an empty string.
std::string magnitude_of(const BIGNUM* n) {
  std::string out(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string rsa_param(const EVP_PKEY* key, const char* name) {
  BIGNUM* n = nullptr;
  // The empty result on failure can never equal an accepted snq number, because check_magnitude
  // already required those to be non-empty.
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1) return std::string();
  std::string out = magnitude_of(n);
  BN_free(n);
  return out;
}

void check_public(const std::string& der) {
  snq::RsaPublicParts parts;
  if (!snq::ParseRsaPublicKeyInfo(der, &parts)) return;
  check_magnitude(parts.modulus);
  check_magnitude(parts.publicExponent);

  // d2i advances the pointer it is handed, so it gets its own copy.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  // OpenSSL may refuse what snq accepts, or read another key type. The numbers are compared only
  // when both sides accept an RSA key.
  if (key && EVP_PKEY_is_a(key, "RSA")) {
    FUZZ_CHECK(rsa_param(key, OSSL_PKEY_PARAM_RSA_N) == parts.modulus);
    FUZZ_CHECK(rsa_param(key, OSSL_PKEY_PARAM_RSA_E) == parts.publicExponent);
  }
  EVP_PKEY_free(key);
}

void check_private(const std::string& der) {
  snq::RsaPrivateParts parts;
  if (!snq::ParseRsaPrivateKey(der, &parts)) return;
  // These are listed in the same order as `theirs` below, so index i pairs the same number from
  // both parsers.
  const std::vector<const std::string*> numbers = {
      &parts.modulus, &parts.publicExponent, &parts.privateExponent, &parts.prime1,
      &parts.prime2,  &parts.exponent1,      &parts.exponent2,       &parts.coefficient};
  for (const std::string* n : numbers) check_magnitude(*n);

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (rsa) {
    const BIGNUM *n, *e, *d, *p1, *q, *dp, *dq, *qi;
    RSA_get0_key(rsa, &n, &e, &d);
    RSA_get0_factors(rsa, &p1, &q);
    RSA_get0_crt_params(rsa, &dp, &dq, &qi);
    const BIGNUM* theirs[] = {n, e, d, p1, q, dp, dq, qi};
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      // A number missing on OpenSSL's side fails here too.
      FUZZ_CHECK(theirs[i] && magnitude_of(theirs[i]) == *numbers[i]);
    }
    RSA_free(rsa);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string der(reinterpret_cast<const char*>(data), size);
  check_public(der);
  check_private(der);
  return 0;
}
