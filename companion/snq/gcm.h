// AES-256-GCM and the wiping of secrets: what the envelope's pure parts need of the cipher. The
// library implements them over Windows CNG (cng.cpp); the native fuzz build over OpenSSL.
#pragma once

#include <cstddef>
#include <string>

namespace snq {

constexpr size_t kGcmTagBytes = 16;

// `sealed` is the ciphertext followed by the tag.
bool AesGcmSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain,
                std::string* sealed);
// False, with `plain` untouched, unless the tag authenticates key, nonce, aad and ciphertext.
bool AesGcmOpen(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& sealed,
                std::string* plain);

// Overwrites the bytes in place before the string lets them go.
void Wipe(std::string* secret);

}  // namespace snq
