/*
 * Implements PackageEnvelope. Each key is parsed, checked to be 2048-bit and imported before lock_
 * is taken, and is swapped in only under the lock. Build needs both keys. It seals the body under
 * a random K and nonce, wraps K for the server and signs the Base64 texts with the installer key.
 * It then remembers K with the path, so that Open, under the same lock, can try it on the answer.
 */
#include "envelope.h"

#include "args.h"
#include "bytes.h"
#include "cng.h"
#include "system.h"
#include "wire.h"

namespace snq {

PackageEnvelope::PackageEnvelope() = default;
PackageEnvelope::~PackageEnvelope() = default;

bool PackageEnvelope::SetServerKey(const std::string& der) {
  RsaPublicParts parts;
  // A parse failure, a modulus of any other size or a refused import returns false and keeps the
  // previous key.
  if (!ParseRsaPublicKeyInfo(der, &parts) || BitLength(parts.modulus) != kEnvelopeRsaBits) return false;
  std::unique_ptr<RsaKey> key = RsaKey::FromPublic(parts);
  if (!key) return false;
  std::lock_guard<SrwMutex> guard(lock_);
  serverKey_ = std::move(key);
  return true;
}

bool PackageEnvelope::SetInstallerKey(const std::string& der) {
  RsaPrivateParts parts;
  const bool parsed = ParseRsaPrivateKey(der, &parts) && BitLength(parts.modulus) == kEnvelopeRsaBits;
  std::unique_ptr<RsaKey> key = parsed ? RsaKey::FromPrivate(parts) : nullptr;
  // The private numbers are wiped whether or not the import succeeded; the modulus and public
  // exponent are not secret and are left as they are.
  for (std::string* secret : {&parts.privateExponent, &parts.prime1, &parts.prime2, &parts.exponent1,
                              &parts.exponent2, &parts.coefficient})
    Wipe(secret);
  if (!key) return false;
  std::lock_guard<SrwMutex> guard(lock_);
  installerKey_ = std::move(key);
  return true;
}

bool PackageEnvelope::Build(const EnvelopeTarget& target, const std::string& path, const std::string& body,
                            std::string* request) {
  // The arguments are checked before the lock is taken, and a missing key is checked just after.
  if (!IsValidRequestPath(path.c_str()) || target.appId.empty() || target.host.empty()) return false;
  std::lock_guard<SrwMutex> guard(lock_);
  if (!serverKey_ || !installerKey_) return false;

  std::string k(kEnvelopeKeyBytes, '\0'), nonce(kEnvelopeNonceBytes, '\0');
  std::string wrapped, sealed, signature;
  // Each step stops the chain on failure: random K and nonce, K wrapped for the server, then the
  // body sealed with the path as AAD.
  const bool built = RandomBytes(&k[0], k.size()) && RandomBytes(&nonce[0], nonce.size()) &&
                     serverKey_->EncryptPkcs1(k, &wrapped) &&
                     AesGcmSeal(k, nonce, EnvelopeRequestAad(path), body, &sealed);
  std::string envelope;
  if (built) {
    const std::string key = Base64Encode(wrapped), iv = Base64Encode(nonce), data = Base64Encode(sealed);
    // The signature covers the path and the three Base64 texts, which ties the wrapped key, the
    // nonce and the ciphertext to that path.
    if (installerKey_->SignSha256Pkcs1(EnvelopeSignedText(path, key, iv, data), &signature))
      envelope = EnvelopeJson(target.appId, key, iv, data, Base64Encode(signature));
  }
  // On failure or an oversized envelope, K is wiped, nothing is remembered and `request` is left
  // unchanged.
  if (envelope.empty() || envelope.size() > kMaxEnvelopeBytes) {
    Wipe(&k);
    return false;
  }
  // K is remembered only once the envelope is complete, so Open never tries a key that was never
  // sent.
  recent_.Remember(k, path);
  Wipe(&k);
  *request = BuildPostRequest(target.host, target.port, path.c_str(), envelope);
  return true;
}

bool PackageEnvelope::Open(const std::string& dataText, std::string* answer) {
  std::lock_guard<SrwMutex> guard(lock_);
  // Taking the same lock as Build means recent_ is not read while Build is adding to it.
  return OpenEnvelopeAnswer(recent_, dataText, answer);
}

}  // namespace snq
