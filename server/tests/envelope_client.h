// The installer's side of the package envelope, written again with OpenSSL for the tests: wraps
// request bodies with the installer's keys and opens the server's answers.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace talvo::server::test {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// DER files from the build's key folder: PKCS#1 private keys, SubjectPublicKeyInfo public keys.
Pkey read_private_key(const std::string& file);
Pkey read_public_key(const std::string& file);

std::string rsa_encrypt(EVP_PKEY* public_key, std::string_view plain);
std::string rsa_sign(EVP_PKEY* private_key, std::string_view text);
std::string random_bytes(std::size_t n);
// Ciphertext followed by the tag.
std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view plain);
std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce,
                                    std::string_view aad, std::string_view sealed);

// The members of one envelope as Base64 texts, and the key K they wrap.
struct Envelope {
  std::string app_id = "83354750";
  std::string key, iv, data, sig;
  std::string k;

  // Compact JSON, members in the installer's order.
  std::string text() const;
};

class EnvelopeClient {
 public:
  explicit EnvelopeClient(const std::string& key_folder);

  Envelope wrap(std::string_view path, std::string_view body) const;
  // Signs the members as they now are, for `path`.
  void sign(Envelope& envelope, std::string_view path) const;
  // The inner answer from the answer's "data", or nothing when it does not authenticate.
  std::optional<std::string> open_answer(std::string_view k, std::string_view path,
                                         std::string_view data) const;

  EVP_PKEY* server_public() const { return server_public_.get(); }

 private:
  Pkey installer_private_;
  Pkey server_public_;
};

}  // namespace talvo::server::test
