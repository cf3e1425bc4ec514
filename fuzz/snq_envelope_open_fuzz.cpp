// Snq opening the package server's answer: the "data" text is Base64 of nonce, ciphertext and tag,
// tried against the keys of the last few requests.
//
// Not built yet: envelope.h includes cng.h and envelope.cpp includes system.h, both of which
// include windows.h (AES-GCM and randomness through CNG). It builds here once the Base64 and
// length checks in front of AesGcmOpen are reachable without those headers, or the cipher is a
// seam the fuzz build can fill with OpenSSL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "envelope.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  snq::PackageEnvelope envelope;  // no request remembered: nothing may open
  std::string answer;
  FUZZ_CHECK(!envelope.Open(text, &answer));
  FUZZ_CHECK(answer.empty());
  return 0;
}
