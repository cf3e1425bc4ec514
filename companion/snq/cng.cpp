/*
 * Wraps Windows CNG for RSA and AES-GCM. Scoped holders own the provider, key and hash handles.
 * RsaKey::Import moves the provider and key handles into the RsaKey with release() only after the
 * import succeeds; on any failure the holders free them. RSA keys are built from parsed big-endian
 * numbers into a BCRYPT_RSAKEY_BLOB: header, then exponent, then modulus, then primes for a
 * private key. Each AES-GCM call opens its own provider and key, and buffers that held secrets are
 * wiped with Wipe.
 */
#include "cng.h"

#include <vector>

namespace snq {

namespace {

// The handle stays null when opening fails, and every user tests it. release() gives up ownership
// so the destructor does not close the handle.
struct Provider {
  BCRYPT_ALG_HANDLE handle = nullptr;
  explicit Provider(const wchar_t* algorithm) {
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0))) handle = nullptr;
  }
  ~Provider() {
    if (handle) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE release() {
    BCRYPT_ALG_HANDLE h = handle;
    handle = nullptr;
    return h;
  }
};

// Owns a key handle, which is destroyed on scope exit unless release() has handed it on.
struct Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  Key() = default;
  ~Key() {
    if (handle) ::BCryptDestroyKey(handle);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  BCRYPT_KEY_HANDLE release() {
    BCRYPT_KEY_HANDLE h = handle;
    handle = nullptr;
    return h;
  }
};

// Owns a hash object. In Sha256 it is declared after its provider, so it is destroyed first.
struct Hash {
  BCRYPT_HASH_HANDLE handle = nullptr;
  ~Hash() {
    if (handle) ::BCryptDestroyHash(handle);
  }
};

// The const_cast exists only to fit the PUCHAR parameter type; In is used only for buffers the
// APIs read.
PUCHAR In(const std::string& s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
// The string must be non-empty: the callers size it before calling.
PUCHAR Out(std::string* s) { return reinterpret_cast<PUCHAR>(&(*s)[0]); }

// A magnitude right-aligned in `size` bytes; false when it does not fit.
bool AppendPadded(std::string* blob, const std::string& magnitude, size_t size) {
  // For example, a 127-byte magnitude in 128 bytes gets one zero byte in front.
  if (magnitude.size() > size) return false;
  blob->append(size - magnitude.size(), '\0');
  blob->append(magnitude);
  return true;
}

// For a public key, primeBytes is 0. For a private key, the caller appends both primes after this
// header, exponent and modulus.
std::string BlobHeader(ULONG magic, const std::string& modulus, const std::string& exponent, ULONG primeBytes) {
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = magic;
  header.BitLength = static_cast<ULONG>(BitLength(modulus));
  header.cbPublicExp = static_cast<ULONG>(exponent.size());
  header.cbModulus = static_cast<ULONG>(modulus.size());
  header.cbPrime1 = primeBytes;
  header.cbPrime2 = primeBytes;
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + exponent + modulus;
}

// The && chain stops at the first failed call and returns false. `digest` is sized to 32 bytes
// before the hash is finished into it.
bool Sha256(const std::string& text, std::string* digest) {
  Provider sha(BCRYPT_SHA256_ALGORITHM);
  Hash hash;
  digest->assign(32, '\0');
  return sha.handle && BCRYPT_SUCCESS(::BCryptCreateHash(sha.handle, &hash.handle, nullptr, 0, nullptr, 0, 0)) &&
         BCRYPT_SUCCESS(::BCryptHashData(hash.handle, In(text), static_cast<ULONG>(text.size()), 0)) &&
         BCRYPT_SUCCESS(::BCryptFinishHash(hash.handle, Out(digest), static_cast<ULONG>(digest->size()), 0));
}

// An AES key in GCM mode; the provider must outlive it.
bool GcmKey(const Provider& aes, const std::string& key, Key* out) {
  // The chaining mode is set on the provider before the key is generated, so the key uses GCM.
  static const wchar_t kGcm[] = BCRYPT_CHAIN_MODE_GCM;
  return aes.handle &&
         BCRYPT_SUCCESS(::BCryptSetProperty(aes.handle, BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(kGcm)), sizeof kGcm, 0)) &&
         BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(aes.handle, &out->handle, nullptr, 0, In(key),
                                                     static_cast<ULONG>(key.size()), 0));
}

}  // namespace

// The key is destroyed before its provider is closed.
RsaKey::~RsaKey() {
  if (key_) ::BCryptDestroyKey(key_);
  if (algorithm_) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
}

std::unique_ptr<RsaKey> RsaKey::Import(const wchar_t* blobType, const std::string& blob) {
  Provider rsa(BCRYPT_RSA_ALGORITHM);
  Key key;
  if (!rsa.handle || !BCRYPT_SUCCESS(::BCryptImportKeyPair(rsa.handle, nullptr, blobType, &key.handle, In(blob),
                                                           static_cast<ULONG>(blob.size()), 0)))
    return nullptr;
  // Ownership moves to the RsaKey only after a successful import.
  std::unique_ptr<RsaKey> out(new RsaKey);
  out->key_ = key.release();
  out->algorithm_ = rsa.release();
  return out;
}

std::unique_ptr<RsaKey> RsaKey::FromPublic(const RsaPublicParts& parts) {
  std::unique_ptr<RsaKey> key =
      Import(BCRYPT_RSAPUBLIC_BLOB, BlobHeader(BCRYPT_RSAPUBLIC_MAGIC, parts.modulus, parts.publicExponent, 0));
  if (key) key->modulusBytes_ = parts.modulus.size();
  return key;
}

std::unique_ptr<RsaKey> RsaKey::FromPrivate(const RsaPrivateParts& parts) {
  // The primes share one size in the blob; the smaller is padded on the left.
  const size_t primeBytes = parts.prime1.size() > parts.prime2.size() ? parts.prime1.size() : parts.prime2.size();
  std::string blob = BlobHeader(BCRYPT_RSAPRIVATE_MAGIC, parts.modulus, parts.publicExponent,
                                static_cast<ULONG>(primeBytes));
  std::unique_ptr<RsaKey> key;
  if (AppendPadded(&blob, parts.prime1, primeBytes) && AppendPadded(&blob, parts.prime2, primeBytes))
    key = Import(BCRYPT_RSAPRIVATE_BLOB, blob);
  // The blob holds the primes, so it is wiped whether or not the import succeeded.
  Wipe(&blob);
  // modulusBytes_ sets the output size for EncryptPkcs1 and SignSha256Pkcs1.
  if (key) key->modulusBytes_ = parts.modulus.size();
  return key;
}

bool RsaKey::EncryptPkcs1(const std::string& plain, std::string* block) const {
  // The output must fill exactly one modulus-sized block; a shorter written count counts as
  // failure.
  std::string out(modulusBytes_, '\0');
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(key_, In(plain), static_cast<ULONG>(plain.size()), nullptr, nullptr, 0,
                                      Out(&out), static_cast<ULONG>(out.size()), &written, BCRYPT_PAD_PKCS1)) ||
      written != out.size())
    return false;
  block->swap(out);
  return true;
}

bool RsaKey::SignSha256Pkcs1(const std::string& text, std::string* signature) const {
  std::string digest;
  if (!Sha256(text, &digest)) return false;
  // Naming SHA-256 in the padding info makes CNG build the PKCS#1 DigestInfo around the digest.
  BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
  std::string out(modulusBytes_, '\0');
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptSignHash(key_, &padding, In(digest), static_cast<ULONG>(digest.size()), Out(&out),
                                       static_cast<ULONG>(out.size()), &written, BCRYPT_PAD_PKCS1)) ||
      written != out.size())
    return false;
  signature->swap(out);
  return true;
}

bool AesGcmSeal(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& plain,
                std::string* sealed) {
  Provider aes(BCRYPT_AES_ALGORITHM);
  Key handle;
  if (!GcmKey(aes, key, &handle)) return false;
  // A single buffer holds the ciphertext followed by the tag.
  std::string out(plain.size() + kGcmTagBytes, '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = In(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = In(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  // pbTag points at the tail of `out`, so the tag is written right after the ciphertext.
  info.pbTag = Out(&out) + plain.size();
  info.cbTag = kGcmTagBytes;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(handle.handle, In(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0,
                                      Out(&out), static_cast<ULONG>(plain.size()), &written, 0)) ||
      written != plain.size())
    return false;
  sealed->swap(out);
  return true;
}

bool AesGcmOpen(const std::string& key, const std::string& nonce, const std::string& aad, const std::string& sealed,
                std::string* plain) {
  // Anything shorter than a tag cannot hold one.
  if (sealed.size() < kGcmTagBytes) return false;
  Provider aes(BCRYPT_AES_ALGORITHM);
  Key handle;
  if (!GcmKey(aes, key, &handle)) return false;
  const size_t cipherBytes = sealed.size() - kGcmTagBytes;
  // The tag is copied out because pbTag needs a writable pointer.
  std::string tag = sealed.substr(cipherBytes);
  // One spare byte, so that an empty text still has a buffer to point at.
  std::string out(cipherBytes + 1, '\0');
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = In(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = In(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = Out(&tag);
  info.cbTag = kGcmTagBytes;
  ULONG written = 0;
  const bool opened =
      BCRYPT_SUCCESS(::BCryptDecrypt(handle.handle, In(sealed), static_cast<ULONG>(cipherBytes), &info, nullptr, 0,
                                     Out(&out), static_cast<ULONG>(cipherBytes), &written, 0)) &&
      written == cipherBytes;
  if (!opened) {
    // The text may have been written before the tag was checked.
    Wipe(&out);
    return false;
  }
  // Drops the spare byte.
  out.resize(cipherBytes);
  plain->swap(out);
  return true;
}

void Wipe(std::string* secret) {
  // SecureZeroMemory is used so the zeroing cannot be optimised away; clear() then empties the
  // string.
  if (!secret->empty()) ::SecureZeroMemory(&(*secret)[0], secret->size());
  secret->clear();
}

}  // namespace snq
