// The package request envelope: an AES-256-GCM body whose key is RSA-wrapped for the server and
// whose texts are signed by the installer, and the answer sealed with the same key.
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talvo::server {

class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kEnvelopeKeyBytes = 32;
inline constexpr std::size_t kEnvelopeNonceBytes = 12;
inline constexpr std::size_t kEnvelopeTagBytes = 16;
inline constexpr std::size_t kEnvelopeRsaBytes = 256;  // 2048-bit keys
// A request body is a few hundred bytes; a larger envelope is refused before it is parsed.
inline constexpr std::size_t kMaxEnvelopeBytes = 64u << 10;

using EnvelopeKey = std::array<unsigned char, kEnvelopeKeyBytes>;

class PackageKeys {
 public:
  // Reads server_private.der (PKCS#1) and installer_public.der (SPKI), both 2048-bit RSA.
  // Throws KeyError.
  static PackageKeys load(const std::string& folder);

  EVP_PKEY* server_private() const { return server_private_.get(); }
  EVP_PKEY* installer_public() const { return installer_public_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  using Key = std::unique_ptr<EVP_PKEY, Free>;
  PackageKeys(Key server_private, Key installer_public);

  Key server_private_;
  Key installer_public_;
};

struct UnwrappedRequest {
  bool ok = false;
  std::string app_id;  // the envelope's, as sent; empty when it is not a short string
  std::string body;    // the decrypted request; only when ok
  EnvelopeKey key{};   // K; only when ok
};

// Every step runs whatever failed before it, and a failed RSA unwrap goes on with a random key,
// so that the caller learns one bit, late, and the time spent does not tell which step failed.
UnwrappedRequest unwrap_request(const PackageKeys& keys, std::string_view path,
                                std::string_view envelope);

// Base64 of a fresh nonce, the ciphertext and the tag. Throws KeyError when OpenSSL fails.
std::string seal_answer(const EnvelopeKey& key, std::string_view path, std::string_view plaintext);

}  // namespace talvo::server
