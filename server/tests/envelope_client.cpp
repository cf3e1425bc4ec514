/*
 * Builds and opens package envelopes from the installer's side using OpenSSL, so the server's
 * parser and answers can be tested against an independent implementation. wrap draws a fresh
 * 32-byte key K and a 12-byte nonce, encrypts K to the server's RSA key, seals the body with
 * AES-256-GCM under an AAD bound to the request path, and finally signs the Base64 members with
 * the installer's key. The constructor loads both keys once, and every later call borrows them.
 * open_answer reverses the sealing for answers: it needs the K kept in the envelope and takes the
 * nonce from the answer's own data.
 */
#include "envelope_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base64.h"

namespace talvo::server::test {
namespace {

// The pointer is only valid while the string behind the view lives; every call site passes it
// straight into a single OpenSSL call.
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Reads the whole file as raw bytes; an empty file gives an empty string, and the DER parsers then
// reject it.
std::string read_file(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every OpenSSL failure becomes a runtime_error carrying only this label, so a test that fails
// here names the step but not the OpenSSL reason.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

// These deleters let unique_ptr free each context on every path, including when check throws
// halfway through a chain of calls.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Written out again here rather than taken from the server, so a slip there shows.
std::string signed_text(std::string_view path, const Envelope& e) {
  // The newline-joined members are the Base64 texts, not the raw bytes. app_id and sig are not
  // covered, so changing app_id alone leaves the signature valid.
  return "snq-env-v1\n" + std::string(path) + "\n" + e.key + "\n" + e.iv + "\n" + e.data;
}
// The request and answer AADs differ, so a body sealed as a request fails its tag check if opened
// as an answer under the same K and path.
std::string request_aad(std::string_view path) { return "snq-env-v1 " + std::string(path); }
std::string answer_aad(std::string_view path) { return "snq-env-v1-answer " + std::string(path); }

}  // namespace

void PkeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Pkey read_private_key(const std::string& file) {
  const std::string der = read_file(file);
  const unsigned char* p = bytes_of(der);
  // d2i advances p past the parsed bytes; p is a copy, so der itself is untouched.
  Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  check(key != nullptr, "private key");
  return key;
}

Pkey read_public_key(const std::string& file) {
  const std::string der = read_file(file);
  const unsigned char* p = bytes_of(der);
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  check(key != nullptr, "public key");
  return key;
}

std::string rsa_encrypt(EVP_PKEY* public_key, std::string_view plain) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, public_key, nullptr));
  // The buffer holds one RSA block, for example 256 bytes for a 2048-bit key. PKCS#1 v1.5 padding
  // limits plain to the block size minus 11 bytes, which leaves room for the 32-byte K.
  std::string out(static_cast<std::size_t>(EVP_PKEY_get_size(public_key)), '\0');
  std::size_t size = out.size();
  // The && chain stops at the first step that fails, so later steps never run on a half-set-up
  // context.
  check(ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size,
                             bytes_of(plain), plain.size()) == 1,
        "encrypt");
  // EVP_PKEY_encrypt writes the actual length back into size.
  out.resize(size);
  return out;
}

std::string rsa_sign(EVP_PKEY* private_key, std::string_view text) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(static_cast<std::size_t>(EVP_PKEY_get_size(private_key)), '\0');
  std::size_t size = sig.size();
  // A null digest-sign parameter leaves OpenSSL's default RSA padding, PKCS#1 v1.5, in place, over
  // a SHA-256 digest.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, private_key) == 1 &&
            EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                           bytes_of(text), text.size()) == 1,
        "sign");
  sig.resize(size);
  return sig;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) == 1,
        "random");
  return out;
}

std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                     std::string_view plain) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  // GCM adds no padding, so the output is exactly the plaintext plus the 16-byte tag; a 5-byte
  // body seals to 21 bytes. The key must be 32 bytes.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // The cipher is chosen first so the nonce length can be set before the key and nonce are loaded.
  // The AAD goes in through an update with a null output buffer.
  check(ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                                nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), o, &n, bytes_of(plain), static_cast<int>(plain.size())) ==
                1 &&
            EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) == 1,
        "seal");
  return out;
}

std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce,
                                    std::string_view aad, std::string_view sealed) {
  // Unlike gcm_seal, this rejects a wrong key length or input shorter than a tag by returning
  // nothing instead of throwing.
  if (key.size() != 32 || sealed.size() < 16) return std::nullopt;
  const std::size_t size = sealed.size() - 16;
  std::string tag(sealed.substr(size));
  // There is one spare byte beyond the plaintext; it is cut off after a successful open.
  std::string out(size + 1, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), o, &n, bytes_of(sealed), static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) == 1;
  if (!opened) return std::nullopt;
  out.resize(size);
  return out;
}

// Values are concatenated without JSON escaping, so the output is valid JSON only while every
// member is free of quotes and backslashes. K is never included.
std::string Envelope::text() const {
  return R"({"v":1,"app_id":")" + app_id + R"(","key":")" + key + R"(","iv":")" + iv +
         R"(","data":")" + data + R"(","sig":")" + sig + R"("})";
}

// Throws runtime_error if either DER file is missing or does not parse.
EnvelopeClient::EnvelopeClient(const std::string& key_folder)
    : installer_private_(read_private_key(key_folder + "/installer_private.der")),
      server_public_(read_public_key(key_folder + "/server_public.der")) {}

Envelope EnvelopeClient::wrap(std::string_view path, std::string_view body) const {
  Envelope envelope;
  // K stays in the envelope so the test can later open the server's answer with it.
  envelope.k = random_bytes(32);
  const std::string nonce = random_bytes(12);
  envelope.key = base64_encode(rsa_encrypt(server_public_.get(), envelope.k));
  envelope.iv = base64_encode(nonce);
  envelope.data = base64_encode(gcm_seal(envelope.k, nonce, request_aad(path), body));
  // Signing comes last because the signed text covers key, iv and data.
  sign(envelope, path);
  return envelope;
}

void EnvelopeClient::sign(Envelope& envelope, std::string_view path) const {
  // Tests that change a member after wrap call this again to get a valid signature over the
  // changed content, or skip it to get a stale one.
  envelope.sig = base64_encode(rsa_sign(installer_private_.get(), signed_text(path, envelope)));
}

std::optional<std::string> EnvelopeClient::open_answer(std::string_view k, std::string_view path,
                                                       std::string_view data) const {
  const std::optional<std::string> bytes = base64_decode(data);
  // The decoded data must hold at least a 12-byte nonce and a 16-byte tag. An empty answer is
  // allowed: 28 bytes open to an empty string, and 40 bytes to 12.
  if (!bytes || bytes->size() < 12 + 16) return std::nullopt;
  const std::string_view all(*bytes);
  // Unlike a request, whose nonce travels in iv, an answer carries its nonce in front of the
  // ciphertext.
  return gcm_open(k, all.substr(0, 12), answer_aad(path), all.substr(12));
}

}  // namespace talvo::server::test
