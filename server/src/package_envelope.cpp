/*
 * Opens the envelope an installer sends and seals the answer with the key it carried.
 * PackageKeys::load reads a 2048-bit RSA server private key and installer public key from DER
 * files in one folder. unwrap_request parses the JSON envelope and decodes its Base64 members. It
 * checks an RSA SHA-256 signature over the members as sent, RSA-decrypts the AES key and opens the
 * AES-256-GCM data. Each of those steps runs even after an earlier one fails, one flag gathers the
 * failures, and the caller learns only success or failure. seal_answer encrypts under a fresh
 * random nonce with a different AAD prefix.
 */
#include "package_envelope.h"

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "base64.h"

namespace talvo::server {
namespace {

constexpr int kRsaBits = 2048;
// Key files are read up to 16384 bytes; a longer file is refused.
constexpr std::size_t kMaxKeyFileBytes = 16u << 10;
constexpr std::size_t kMaxAppIdBytes = 255;

// One deleter covers the three OpenSSL context types through overloads, so each unique_ptr alias
// frees with the matching call.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, CtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string read_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw KeyError("cannot read " + path);
  std::string der;
  // One byte past the limit is requested so an oversized file shows up as a read longer than
  // kMaxKeyFileBytes.
  der.resize(kMaxKeyFileBytes + 1);
  in.read(der.data(), static_cast<std::streamsize>(der.size()));
  der.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad() || der.empty() || der.size() > kMaxKeyFileBytes) {
    throw KeyError("cannot read " + path);
  }
  return der;
}

void check_rsa_2048(EVP_PKEY* key, const std::string& path) {
  if (!EVP_PKEY_is_a(key, "RSA") || EVP_PKEY_get_bits(key) != kRsaBits) {
    throw KeyError(path + " is not a 2048-bit RSA key");
  }
}

// 0xFF when a == b, 0x00 otherwise, without a branch on either.
unsigned char equal_mask(std::uint64_t a, std::uint64_t b) {
  // Worked case: a == b gives diff 0, nonzero 0, and 0 - 1 wraps to all ones, so 0xFF. Any nonzero
  // diff has its top bit set in diff or in 0 - diff, so nonzero is 1 and the result is 0x00.
  const std::uint64_t diff = a ^ b;
  const std::uint64_t nonzero = (diff | (0 - diff)) >> 63;
  return static_cast<unsigned char>(nonzero - 1);
}

// The members of the envelope as sent; empty strings for whatever is missing or mistyped.
struct EnvelopeText {
  bool well_formed = false;
  std::string app_id, key, iv, data, sig;
};

EnvelopeText parse_envelope(std::string_view text) {
  EnvelopeText out;
  // The size cap is checked before parsing, so an oversized body costs no parse work.
  if (text.size() > kMaxEnvelopeBytes) return out;
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  // Nesting deeper than eight levels makes jsoncpp throw; the catch below turns that into a
  // malformed envelope.
  builder.settings_["stackLimit"] = 8;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value parsed;
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr)) return out;
  } catch (const std::exception&) {
    return out;  // jsoncpp throws past the nesting limit
  }
  if (!parsed.isObject()) return out;
  const Json::Value& root = parsed;
  const Json::Value& version = root["v"];
  // Only an integer 1 counts; a real such as 1.0 or a string "1" has another type and is refused.
  bool good = (version.type() == Json::intValue && version.asInt64() == 1) ||
              (version.type() == Json::uintValue && version.asUInt64() == 1);
  const auto take = [&](const char* name, std::string* into) {
    const Json::Value& value = root[name];
    if (value.isString()) {
      *into = value.asString();
    } else {
      // A missing or mistyped member clears good but parsing goes on, so every member is still
      // read.
      good = false;
    }
  };
  take("app_id", &out.app_id);
  // An over-long app id is dropped so that it is never recorded.
  if (out.app_id.size() > kMaxAppIdBytes) {
    out.app_id.clear();
    good = false;
  }
  take("key", &out.key);
  take("iv", &out.iv);
  take("data", &out.data);
  take("sig", &out.sig);
  out.well_formed = good;
  return out;
}

// The decoded value when it has `size` bytes; otherwise `size` zero bytes and *ok cleared, so the
// steps after it still have an input of the usual size.
std::string decode_sized(std::string_view text, std::size_t size, bool* ok) {
  std::optional<std::string> decoded = base64_decode(text);
  // A Base64 failure and a wrong length are both handled here by the same zero-filled substitute.
  if (decoded && decoded->size() == size) return std::move(*decoded);
  *ok = false;
  return std::string(size, '\0');
}

bool verify_signature(EVP_PKEY* installer_public, std::string_view text, std::string_view sig) {
  MdCtx ctx(EVP_MD_CTX_new());
  // The key context created by EVP_DigestVerifyInit belongs to ctx and is freed with it, so pctx
  // needs no free of its own.
  EVP_PKEY_CTX* pctx = nullptr;
  const bool verified =
      ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, installer_public) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
      EVP_DigestVerify(ctx.get(), bytes_of(sig), sig.size(), bytes_of(text), text.size()) == 1;
  // Clearing the thread's OpenSSL error queue keeps this failure from showing up in later calls on
  // the same thread.
  ERR_clear_error();
  return verified;
}

// K when the RSA block holds a well-padded 32-byte key, a random key otherwise; *ok tells which.
// The choice is made with a mask so no branch depends on how the padding check went.
EnvelopeKey unwrap_key(EVP_PKEY* server_private, std::string_view wrapped, bool* ok) {
  EnvelopeKey substitute{};
  // The substitute is drawn before decryption on every call, so a failed padding check has its
  // replacement key ready.
  if (RAND_bytes(substitute.data(), static_cast<int>(substitute.size())) != 1) {
    // Without randomness the substitute would be guessable; refuse this request instead.
    *ok = false;
  }
  // Zero-initialized, so plain[i] is defined below even when decryption never ran.
  std::array<unsigned char, kEnvelopeRsaBytes> plain{};
  // If decryption is never attempted, plain_size stays at the RSA block size rather than the key
  // size, so the mask comes out zero.
  std::size_t plain_size = plain.size();
  int rc = 0;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, server_private, nullptr));
  if (ctx && EVP_PKEY_decrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) {
    rc = EVP_PKEY_decrypt(ctx.get(), plain.data(), &plain_size, bytes_of(wrapped), wrapped.size());
  }
  ERR_clear_error();
  // Both tests must pass: rc 1 and plain_size equal to the key length give 0xFF & 0xFF, and the
  // decrypted bytes are used. Any other result picks the random substitute byte by byte.
  const unsigned char good = static_cast<unsigned char>(
      equal_mask(static_cast<std::uint64_t>(rc), 1) & equal_mask(plain_size, kEnvelopeKeyBytes));
  EnvelopeKey key;
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<unsigned char>((plain[i] & good) | (substitute[i] & ~good));
  }
  *ok &= good != 0;
  // Both the decrypted block and the unused substitute are wiped before returning.
  OPENSSL_cleanse(plain.data(), plain.size());
  OPENSSL_cleanse(substitute.data(), substitute.size());
  return key;
}

// `sealed` is ciphertext followed by the tag, at least the tag long.
bool gcm_open(const EnvelopeKey& key, std::string_view nonce, std::string_view aad,
              std::string_view sealed, std::string* plain) {
  // Callers guarantee sealed is at least a tag long, so this subtraction cannot wrap.
  const std::size_t cipher_size = sealed.size() - kEnvelopeTagBytes;
  // One extra byte keeps out.data() pointing at real storage even when the ciphertext is empty.
  std::vector<unsigned char> out(cipher_size + 1);
  std::string tag(sealed.substr(cipher_size));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // The nonce length is set before the key and nonce are loaded. The AAD goes in through an update
  // with a null output. The expected tag is installed before the final call, which is where a
  // mismatch makes opening fail.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, bytes_of(sealed),
                        static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) == 1;
  ERR_clear_error();
  // plain is written only on success, so the caller never sees unauthenticated bytes.
  if (opened) plain->assign(reinterpret_cast<const char*>(out.data()), cipher_size);
  OPENSSL_cleanse(out.data(), out.size());
  return opened;
}

// The text the installer signs, from the Base64 members as sent.
std::string envelope_signed_text(std::string_view path, std::string_view key, std::string_view iv,
                                 std::string_view data) {
  std::string text = "snq-env-v1\n";
  // The signed text covers the request path and the Base64 members exactly as sent, so the same
  // values re-encoded differently, or sent to another path, fail verification.
  text.append(path).append("\n").append(key).append("\n").append(iv).append("\n").append(data);
  return text;
}

std::string envelope_request_aad(std::string_view path) {
  return "snq-env-v1 " + std::string(path);
}

// The answer's AAD prefix differs from the request's, so an answer sealed under a key does not
// open as a request for the same path.
std::string envelope_answer_aad(std::string_view path) {
  return "snq-env-v1-answer " + std::string(path);
}

}  // namespace

// Defined here so the header needs no OpenSSL includes beyond the declaration.
void PackageKeys::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

PackageKeys::PackageKeys(Key server_private, Key installer_public)
    : server_private_(std::move(server_private)), installer_public_(std::move(installer_public)) {}

PackageKeys PackageKeys::load(const std::string& folder) {
  const std::string private_path = folder + "/server_private.der";
  const std::string public_path = folder + "/installer_public.der";

  const std::string private_der = read_key_file(private_path);
  // d2i_PrivateKey advances p past the bytes it parsed; the comparison below uses that to reject
  // trailing data.
  const unsigned char* p = bytes_of(private_der);
  Key server_private(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(private_der.size())));
  const bool private_whole = p == bytes_of(private_der) + private_der.size();
  if (!server_private || !private_whole) {
    // Parse errors are cleared from the queue before the KeyError replaces them.
    ERR_clear_error();
    throw KeyError(private_path + " is not a DER RSA private key");
  }
  check_rsa_2048(server_private.get(), private_path);

  const std::string public_der = read_key_file(public_path);
  p = bytes_of(public_der);
  // The installer key must be a DER SubjectPublicKeyInfo, and again the whole file must be
  // consumed.
  Key installer_public(d2i_PUBKEY(nullptr, &p, static_cast<long>(public_der.size())));
  const bool public_whole = p == bytes_of(public_der) + public_der.size();
  if (!installer_public || !public_whole) {
    ERR_clear_error();
    throw KeyError(public_path + " is not a DER SubjectPublicKeyInfo");
  }
  check_rsa_2048(installer_public.get(), public_path);
  return PackageKeys(std::move(server_private), std::move(installer_public));
}

UnwrappedRequest unwrap_request(const PackageKeys& keys, std::string_view path,
                                std::string_view envelope) {
  const EnvelopeText text = parse_envelope(envelope);
  bool ok = text.well_formed;

  // Each decode keeps going after a failure, with sized zero substitutes, so the later
  // cryptographic steps still run on inputs of their usual sizes.
  const std::string wrapped = decode_sized(text.key, kEnvelopeRsaBytes, &ok);
  const std::string nonce = decode_sized(text.iv, kEnvelopeNonceBytes, &ok);
  std::optional<std::string> sealed = base64_decode(text.data);
  if (!sealed || sealed->size() < kEnvelopeTagBytes) {
    ok = false;
    // Zero bytes of tag length keep gcm_open's precondition with an empty ciphertext; the GCM
    // check then fails and ok stays false either way.
    sealed = std::string(kEnvelopeTagBytes, '\0');
  }
  const std::optional<std::string> sig = base64_decode(text.sig);
  ok &= sig.has_value();

  // A missing signature is verified as an empty string, which fails, instead of skipping the call.
  ok &= verify_signature(keys.installer_public(),
                         envelope_signed_text(path, text.key, text.iv, text.data),
                         sig.value_or(std::string()));
  // The key is unwrapped even when the signature failed.
  EnvelopeKey key = unwrap_key(keys.server_private(), wrapped, &ok);
  std::string body;
  ok &= gcm_open(key, nonce, envelope_request_aad(path), *sealed, &body);

  UnwrappedRequest out;
  out.app_id = text.app_id;
  // body and key leave only when every step succeeded; otherwise the caller gets just the app id.
  if (ok) {
    out.ok = true;
    out.body = std::move(body);
    out.key = key;
  }
  // The local copy is wiped; on success the key in out is the only one left for sealing the
  // answer.
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

std::string seal_answer(const EnvelopeKey& key, std::string_view path, std::string_view plaintext) {
  unsigned char nonce[kEnvelopeNonceBytes];
  // Layout: nonce, then ciphertext of the plaintext's length (GCM adds no padding), then the tag.
  // That lets the tag be written at a fixed offset.
  std::vector<unsigned char> out(sizeof nonce + plaintext.size() + kEnvelopeTagBytes);
  const std::string aad = envelope_answer_aad(path);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // A fresh random nonce is drawn for each answer, and a failed RAND_bytes stops the chain before
  // any encryption.
  const bool sealed =
      RAND_bytes(nonce, sizeof nonce) == 1 && ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, sizeof nonce, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + sizeof nonce, &n, bytes_of(plaintext),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + sizeof nonce + n, &tail) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kEnvelopeTagBytes,
                          out.data() + sizeof nonce + plaintext.size()) == 1;
  if (!sealed) {
    ERR_clear_error();
    // Any failure throws instead of returning a partial answer.
    throw KeyError("cannot seal the answer");
  }
  // The nonce goes in front last, after all encryption steps succeeded, and the whole buffer is
  // Base64-encoded.
  std::copy(nonce, nonce + sizeof nonce, out.begin());
  return base64_encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

}  // namespace talvo::server
