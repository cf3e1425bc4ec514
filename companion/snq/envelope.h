// The package request envelope: the body sealed with AES-256-GCM under a fresh key K, K wrapped
// for the server with its RSA key, the texts signed with the installer's RSA key; and the
// server's answer opened with the K of one of the last few requests.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "gcm.h"
#ifdef _WIN32
#include "common/win_sync.h"
#else
// The native build (fuzzing the pure parts) has the standard mutex.
using SrwMutex = std::mutex;
#endif

namespace snq {

class RsaKey;

constexpr size_t kEnvelopeKeyBytes = 32;
constexpr size_t kEnvelopeNonceBytes = 12;
constexpr size_t kEnvelopeRsaBits = 2048;
// The server reads no larger envelope.
constexpr size_t kMaxEnvelopeBytes = 64 * 1024;
// Answers can only come back for this many of the latest requests.
constexpr size_t kRememberedRequests = 8;

// The texts of the envelope. Pure.
std::string EnvelopeSignedText(const std::string& path, const std::string& key, const std::string& iv,
                               const std::string& data);
std::string EnvelopeRequestAad(const std::string& path);
std::string EnvelopeAnswerAad(const std::string& path);
// Compact JSON: v, app_id, key, iv, data, sig, in that order.
std::string EnvelopeJson(const std::string& appId, const std::string& key, const std::string& iv,
                         const std::string& data, const std::string& signature);

// The keys of the latest requests with the path each was sent to, newest first. Pure.
class RecentKeys {
 public:
  struct Entry {
    std::string key, path;
  };
  ~RecentKeys();
  void Remember(const std::string& key, const std::string& path);
  size_t Size() const { return count_; }
  // 0 is the newest.
  const Entry& At(size_t age) const;

 private:
  std::array<Entry, kRememberedRequests> entries_;
  size_t next_ = 0, count_ = 0;
};

// The inner answer from the answer's "data" text (Base64 of nonce, ciphertext and tag), when the
// key of one of the remembered requests authenticates it, the newest tried first. Pure but for
// the cipher.
bool OpenEnvelopeAnswer(const RecentKeys& recent, const std::string& dataText, std::string* answer);

struct EnvelopeTarget {
  std::string appId, host;
  int port = 0;
};

// The keys and the remembered requests of one library. Safe to call from any thread.
class PackageEnvelope {
 public:
  PackageEnvelope();
  ~PackageEnvelope();

  // DER SubjectPublicKeyInfo / PKCS#1 RSAPrivateKey, 2048-bit RSA. A refused key changes nothing.
  bool SetServerKey(const std::string& der);
  bool SetInstallerKey(const std::string& der);

  // The whole HTTP request carrying `body` to `path`; false when a key is missing or anything fails.
  bool Build(const EnvelopeTarget& target, const std::string& path, const std::string& body, std::string* request);
  // The inner answer from the answer's "data" text, when a remembered key authenticates it.
  bool Open(const std::string& dataText, std::string* answer);

 private:
  SrwMutex lock_;
  std::unique_ptr<RsaKey> serverKey_, installerKey_;
  RecentKeys recent_;
};

}  // namespace snq
