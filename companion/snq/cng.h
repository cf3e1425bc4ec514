// Thin wrappers over Windows CNG (bcrypt.dll) for the package envelope: RSA PKCS#1 v1.5
// encryption and SHA-256 signatures, and AES-256-GCM (declared in gcm.h).
#pragma once

#include <windows.h>
#include <bcrypt.h>

#include <cstddef>
#include <memory>
#include <string>

#include "der.h"
#include "gcm.h"

namespace snq {

// One imported RSA key with the provider it belongs to, released in that order.
class RsaKey {
 public:
  ~RsaKey();
  RsaKey(const RsaKey&) = delete;
  RsaKey& operator=(const RsaKey&) = delete;

  // Null when CNG refuses the numbers.
  static std::unique_ptr<RsaKey> FromPublic(const RsaPublicParts& parts);
  static std::unique_ptr<RsaKey> FromPrivate(const RsaPrivateParts& parts);

  // One block of the modulus' size.
  bool EncryptPkcs1(const std::string& plain, std::string* block) const;
  bool SignSha256Pkcs1(const std::string& text, std::string* signature) const;

 private:
  RsaKey() = default;
  static std::unique_ptr<RsaKey> Import(const wchar_t* blobType, const std::string& blob);

  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
  BCRYPT_KEY_HANDLE key_ = nullptr;
  size_t modulusBytes_ = 0;
};

}  // namespace snq
