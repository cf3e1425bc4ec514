// The envelope's pure parts: its texts, the remembered keys and the opening of an answer. Free of
// windows.h, so that the native fuzz build takes them as they are.
#include "bytes.h"
#include "envelope.h"
#include "json.h"

namespace snq {

// Joins the version tag, path, key, iv and data with a newline after each of the first four, so
// for path "/p" the text starts "snq-env-v1\n/p\n"; changing the order or the separator changes
// the text to be signed.
std::string EnvelopeSignedText(const std::string& path, const std::string& key, const std::string& iv,
                               const std::string& data) {
  return "snq-env-v1\n" + path + "\n" + key + "\n" + iv + "\n" + data;
}

// Request and answer AADs differ only in their prefix, so a sealed request can never be opened as
// an answer under the same key and path.
std::string EnvelopeRequestAad(const std::string& path) { return "snq-env-v1 " + path; }

std::string EnvelopeAnswerAad(const std::string& path) { return "snq-env-v1-answer " + path; }

// Only app_id goes through AppendJsonString; key, iv, data and signature are pasted between quotes
// as they are.
std::string EnvelopeJson(const std::string& appId, const std::string& key, const std::string& iv,
                         const std::string& data, const std::string& signature) {
  std::string json = "{\"v\":1,\"app_id\":";
  AppendJsonString(&json, appId);
  // Base64 needs no escaping.
  json += ",\"key\":\"" + key + "\",\"iv\":\"" + iv + "\",\"data\":\"" + data + "\",\"sig\":\"" + signature + "\"}";
  return json;
}

// Wipes the key in every slot, including slots never filled, before the entries are released.
RecentKeys::~RecentKeys() {
  for (Entry& entry : entries_) Wipe(&entry.key);
}

// Writes into the slot at next_, which holds the oldest key once all slots are used, and wipes
// that key first; count_ stops growing at the capacity.
void RecentKeys::Remember(const std::string& key, const std::string& path) {
  Entry& slot = entries_[next_];
  Wipe(&slot.key);
  slot.key = key;
  slot.path = path;
  next_ = (next_ + 1) % entries_.size();
  if (count_ < entries_.size()) ++count_;
}

// Age 0 is the newest entry: with 4 slots and next_ at 1, age 0 maps to slot (1+4-1-0)%4 = 0 and
// age 1 to slot 3.
const RecentKeys::Entry& RecentKeys::At(size_t age) const {
  return entries_[(next_ + entries_.size() - 1 - age) % entries_.size()];
}

// Splits the decoded data into a leading nonce and the rest, then tries the remembered keys newest
// first, each with the answer AAD of the path it was remembered with; the first one that
// authenticates wins.
bool OpenEnvelopeAnswer(const RecentKeys& recent, const std::string& dataText, std::string* answer) {
  std::string sealed;
  // Input too short to hold both a nonce and a tag is refused before any key is tried.
  if (!Base64Decode(dataText, &sealed) || sealed.size() < kEnvelopeNonceBytes + kGcmTagBytes) return false;
  const std::string nonce = sealed.substr(0, kEnvelopeNonceBytes);
  sealed.erase(0, kEnvelopeNonceBytes);
  for (size_t age = 0; age < recent.Size(); ++age) {
    const RecentKeys::Entry& entry = recent.At(age);
    if (AesGcmOpen(entry.key, nonce, EnvelopeAnswerAad(entry.path), sealed, answer)) return true;
  }
  return false;
}

}  // namespace snq
