// Snq opening the package server's answer: the "data" text is Base64 of nonce, ciphertext and tag,
// tried against the keys of the last few requests. Here the cipher is OpenSSL's (snq_gcm_openssl.cpp)
// behind the same contract as the library's CNG one.
//
// The input is read two ways: as a "data" text, which no remembered key may open (nobody but the
// key's holder can make a tag), and as an answer the server seals for one of the requests, which
// must open to exactly its text, and not at all once one bit of it changes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bytes.h"
#include "envelope.h"
#include "fuzz_check.h"

namespace {

const snq::RecentKeys& Remembered() {
  static const snq::RecentKeys* recent = [] {
    auto* keys = new snq::RecentKeys;
    for (int i = 0; i < 3; ++i)
      keys->Remember(std::string(snq::kEnvelopeKeyBytes, static_cast<char>('k' + i)), "/installer/package/" + std::to_string(i));
    return keys;
  }();
  return *recent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const snq::RecentKeys& recent = Remembered();

  std::string answer;
  FUZZ_CHECK(!snq::OpenEnvelopeAnswer(recent, input, &answer));
  FUZZ_CHECK(answer.empty());
  snq::RecentKeys none;
  FUZZ_CHECK(!snq::OpenEnvelopeAnswer(none, input, &answer));

  if (size == 0) return 0;
  const snq::RecentKeys::Entry& entry = recent.At(data[0] % recent.Size());
  const std::string plain = input.substr(1);
  const std::string nonce = (input + std::string(snq::kEnvelopeNonceBytes, '\0')).substr(0, snq::kEnvelopeNonceBytes);
  std::string sealed;
  FUZZ_CHECK(snq::AesGcmSeal(entry.key, nonce, snq::EnvelopeAnswerAad(entry.path), plain, &sealed));
  const std::string blob = nonce + sealed;
  FUZZ_CHECK(snq::OpenEnvelopeAnswer(recent, snq::Base64Encode(blob), &answer));
  FUZZ_CHECK(answer == plain);

  std::string damaged = blob;
  const std::size_t bit = (static_cast<std::size_t>(data[0]) * 131 + size) % (damaged.size() * 8);
  damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
  std::string other;
  FUZZ_CHECK(!snq::OpenEnvelopeAnswer(recent, snq::Base64Encode(damaged), &other));
  FUZZ_CHECK(other.empty());

  // The same key remembered for another path: the answer was sealed for a different request.
  snq::RecentKeys moved;
  moved.Remember(entry.key, entry.path + "/x");
  FUZZ_CHECK(!snq::OpenEnvelopeAnswer(moved, snq::Base64Encode(blob), &other));
  return 0;
}
