// Snq's AES-256-GCM (gcm.h) over OpenSSL, for the native build of the envelope's pure parts. The
// library itself uses CNG; both follow the same contract: 32-byte key, the tag after the text,
// nothing written to `plain` unless the tag authenticates.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "gcm.h"

namespace snq {
namespace {

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* In(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Setup takes two init calls because GCM's nonce length must be set after the cipher is chosen and
// before the key and nonce are loaded. Additional data goes through an update with a null output,
// and an empty aad skips that call. A key other than 32 bytes or an empty nonce gives false.
bool Start(const Context& ctx, bool encrypt, const std::string& key, const std::string& nonce, const std::string& aad) {
  int n = 0;
  return key.size() == 32 && !nonce.empty() &&
         EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, In(key), In(nonce), encrypt) == 1 &&
         (aad.empty() || EVP_CipherUpdate(ctx.get(), nullptr, &n, In(aad), static_cast<int>(aad.size())) == 1);
}

}  // namespace

bool AesGcmSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain,
                std::string* sealed) {
  Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || !Start(ctx, true, key, nonce, aad)) return false;
  // GCM adds no padding, so the ciphertext is exactly as long as plain and the tag fills the last
  // kGcmTagBytes. For example, 5 plain bytes give 5 + kGcmTagBytes.
  std::string out(plain.size() + kGcmTagBytes, '\0');
  unsigned char* at = reinterpret_cast<unsigned char*>(&out[0]);
  int n = 0, last = 0;
  if (EVP_CipherUpdate(ctx.get(), at, &n, In(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), at + n, &last) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, at + plain.size()) != 1)
    return false;
  // `sealed` is only written on success.
  sealed->swap(out);
  return true;
}

bool AesGcmOpen(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& sealed,
                std::string* plain) {
  // Input shorter than a tag cannot hold one.
  if (sealed.size() < kGcmTagBytes) return false;
  Context ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || !Start(ctx, false, key, nonce, aad)) return false;
  const size_t cipherBytes = sealed.size() - kGcmTagBytes;
  std::string tag = sealed.substr(cipherBytes);
  // One spare byte keeps the buffer non-empty even when the ciphertext is empty; the resize below
  // drops it.
  std::string out(cipherBytes + 1, '\0');
  unsigned char* at = reinterpret_cast<unsigned char*>(&out[0]);
  int n = 0, last = 0;
  const bool opened = EVP_CipherUpdate(ctx.get(), at, &n, In(sealed), static_cast<int>(cipherBytes)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, &tag[0]) == 1 &&
                      EVP_CipherFinal_ex(ctx.get(), at + n, &last) == 1;
  if (!opened) {
    // Bytes decrypted under a failed tag are overwritten before returning, and `plain` keeps its
    // old contents.
    Wipe(&out);
    return false;
  }
  out.resize(cipherBytes);
  plain->swap(out);
  return true;
}

// OPENSSL_cleanse overwrites the bytes in a way the optimiser keeps, before the string is cleared.
void Wipe(std::string* secret) {
  if (!secret->empty()) OPENSSL_cleanse(&(*secret)[0], secret->size());
  secret->clear();
}

}  // namespace snq
