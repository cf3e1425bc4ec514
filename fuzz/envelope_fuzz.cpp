// The package request envelope as the server opens it. Raw bytes can never be opened (they carry
// no valid signature), so this reaches the JSON and Base64 layer and the failure paths of the
// crypto; a second mode wraps the input as a real installer would and requires the round trip,
// request and answer, to give the bytes back.
//
// Keys: the folder named by TALVO_FUZZ_KEYS when set (the build's .cache/keys/local), else a pair
// generated once at start into a scratch folder.
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "envelope_client.h"
#include "fuzz_check.h"
#include "package_envelope.h"

namespace {

using namespace talvo::server;

constexpr char kPath[] = "/installer/package/index";

void write_der(const std::string& file, unsigned char* der, int size) {
  FUZZ_CHECK(size > 0);
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(der), size);
  OPENSSL_free(der);
  FUZZ_CHECK(out.good());
}

// Writes the four key files of a fresh server key and installer key.
std::string generate_keys() {
  char folder[] = "/tmp/talvo-fuzz-keys-XXXXXX";
  FUZZ_CHECK(mkdtemp(folder) != nullptr);
  for (const char* who : {"server", "installer"}) {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    FUZZ_CHECK(key != nullptr);
    unsigned char* der = nullptr;
    write_der(std::string(folder) + "/" + who + "_private.der", der, i2d_PrivateKey(key, &der));
    der = nullptr;
    write_der(std::string(folder) + "/" + who + "_public.der", der, i2d_PUBKEY(key, &der));
    EVP_PKEY_free(key);
  }
  return folder;
}

struct Keys {
  std::string folder;
  std::unique_ptr<PackageKeys> server;
  std::unique_ptr<test::EnvelopeClient> client;
};

Keys& keys() {
  static Keys* k = [] {
    auto* made = new Keys;
    const char* given = std::getenv("TALVO_FUZZ_KEYS");
    made->folder = given && *given ? given : generate_keys();
    made->server = std::make_unique<PackageKeys>(PackageKeys::load(made->folder));
    made->client = std::make_unique<test::EnvelopeClient>(made->folder);
    return made;
  }();
  return *k;
}

void check_raw(std::string_view text) {
  const UnwrappedRequest request = unwrap_request(*keys().server, kPath, text);
  FUZZ_CHECK(request.app_id.size() <= 255);
  if (!request.ok) {
    FUZZ_CHECK(request.body.empty());
    for (unsigned char b : request.key) FUZZ_CHECK(b == 0);
  }
}

void check_round_trip(std::string_view body) {
  const test::Envelope envelope = keys().client->wrap(kPath, body);
  const std::string text = envelope.text();
  if (text.size() > kMaxEnvelopeBytes) return;
  const UnwrappedRequest request = unwrap_request(*keys().server, kPath, text);
  FUZZ_CHECK(request.ok);
  FUZZ_CHECK(request.body == body);
  FUZZ_CHECK(std::string(request.key.begin(), request.key.end()) == envelope.k);
  FUZZ_CHECK(request.app_id == envelope.app_id);
  // The same envelope sent to another path must not open.
  FUZZ_CHECK(!unwrap_request(*keys().server, "/installer/package/other", text).ok);

  const std::string sealed = seal_answer(request.key, kPath, body);
  const std::optional<std::string> opened = keys().client->open_answer(envelope.k, kPath, sealed);
  FUZZ_CHECK(opened && *opened == body);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  keys();
  return 0;
}

// An input starting with 'R' is a body to wrap (the rest); any other is an envelope text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == 'R') {
    check_round_trip(input.substr(1));
  } else {
    check_raw(input);
  }
  return 0;
}
