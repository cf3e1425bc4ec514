// The package envelope: reading the DER keys, its texts, the keys it remembers, and the requests
// Snq.dll builds through its exports. That the server opens them, and that its answers open, is
// shown against the real server by the `package` scenario.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "common/win_sync.h"
#include "der.h"
#include "envelope.h"
#include "snq_abi.h"
#include "support.h"

using namespace snq;

namespace {

// This path must match the one in the request line that ParseRequest expects, and the signed path.
constexpr char kPackagePath[] = "/installer/package/index";
// The app_id in this body has the same value as the one that ParseRequest's pattern requires in
// the envelope.
constexpr char kBody[] =
    R"({"app_id":"83354750","seed":{"dependency":"","hardware":"","network":"","system":""},"version":"1.0.0.6"})";

// The build's key folder, as Wine shows it.
std::wstring KeyFile(const wchar_t* name) {
  // Turns the Unix folder into a Wine drive path by swapping each slash for a backslash; for
  // example "/k" with "a.der" becomes "Z:\k\a.der".
  std::string unix = SNQ_KEY_FOLDER;
  std::wstring path = L"Z:";
  for (char c : unix) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path + L"\\" + name;
}

std::string KeyDer(const wchar_t* name) {
  std::string der = ReadFileBytes(KeyFile(name));
  // The empty result is still returned, so a missing file shows up as this failure followed by a
  // failed parse, not as a crash.
  if (der.empty()) ADD_FAILURE() << "no key file " << Narrow(KeyFile(name));
  return der;
}

// The setters take the key as Base64 text of its DER bytes, and this produces that form.
std::string KeyText(const wchar_t* name) { return Base64Encode(KeyDer(name)); }

// A small DER writer, to make keys that are wrong in one way each.
std::string Tlv(unsigned char tag, const std::string& content) {
  // Writes the shortest DER length: one byte below 0x80, 0x81 plus one byte up to 0xFF, and 0x82
  // plus two bytes above that; for example, 300 bytes of content give 82 01 2C.
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += static_cast<char>(n);
  } else {
    out += "\x82";
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xFF);
  }
  return out + content;
}

std::string Seq(std::initializer_list<std::string> items) {
  std::string content;
  for (const std::string& item : items) content += item;
  return Tlv(0x30, content);
}

// A positive INTEGER from a magnitude.
std::string Int(const std::string& magnitude) {
  // Prepends a zero byte when the top bit is set, so that the INTEGER stays positive; C1 02 03
  // becomes 02 04 00 C1 02 03. The magnitude must not be empty, because its first byte is read.
  return Tlv(0x02, (static_cast<unsigned char>(magnitude[0]) & 0x80) ? std::string(1, '\0') + magnitude : magnitude);
}

const std::string kRsaOid = Tlv(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01");
const std::string kDerNull = Tlv(0x05, "");
const std::string kF4("\x01\x00\x01", 3);  // 65537

std::string Spki(const std::string& modulus, const std::string& exponent, const std::string& algorithm) {
  // The BIT STRING starts with a zero byte, meaning no unused bits, and is followed by the
  // SEQUENCE of modulus and exponent.
  return Seq({algorithm, Tlv(0x03, std::string(1, '\0') + Seq({Int(modulus), Int(exponent)}))});
}

// The default version is a single zero byte. The nine INTEGERs come in the fixed two-prime order,
// which the parser is expected to read back field by field.
std::string Pkcs1(const RsaPrivateParts& p, const std::string& version = std::string(1, '\0')) {
  return Seq({Tlv(0x02, version), Int(p.modulus), Int(p.publicExponent), Int(p.privateExponent), Int(p.prime1),
              Int(p.prime2), Int(p.exponent1), Int(p.exponent2), Int(p.coefficient)});
}

// These numbers only give the DER its shape; they do not form a working key. The modulus has its
// top bit set, so the sign byte Int() adds is exercised.
RsaPrivateParts SmallPrivateParts() {
  RsaPrivateParts p;
  p.modulus = "\xC1\x02\x03";
  p.publicExponent = kF4;
  p.privateExponent = "\x55";
  p.prime1 = "\x0B";
  p.prime2 = "\x0D";
  p.exponent1 = "\x03";
  p.exponent2 = "\x05";
  p.coefficient = "\x07";
  return p;
}

}  // namespace

TEST(Der, ReadsRsaPublicKeyInfoAndRefusesEverythingElse) {
  const std::string n = "\xC1\x02\x03", e = kF4;
  const std::string algorithm = Seq({kRsaOid, kDerNull});
  RsaPublicParts parts;
  // Accepts the algorithm both with a NULL parameter and with no parameter at all.
  for (const std::string& good : {Spki(n, e, algorithm), Spki(n, e, Seq({kRsaOid}))}) {
    ASSERT_TRUE(ParseRsaPublicKeyInfo(good, &parts));
    EXPECT_EQ(parts.modulus, n);  // the sign byte Int() added is gone
    EXPECT_EQ(parts.publicExponent, e);
  }

  // Worked size: Int(n) is 6 bytes and Int(e) 5, the key SEQUENCE 13, the BIT STRING 16 and the
  // algorithm 15, so the outer length is 31 (0x1F) and the whole key is 33 bytes.
  const std::string good = Spki(n, e, algorithm);
  const std::string ecOid = Tlv(0x06, "\x2A\x86\x48\xCE\x3D\x02\x01");
  const std::string p256 = Tlv(0x06, "\x2A\x86\x48\xCE\x3D\x03\x01\x07");
  const std::string rsaKey = Seq({Int(n), Int(e)});
  const struct {
    const char* what;
    std::string der;
  } bad[] = {
      {"empty", ""},
      {"trailing byte", good + std::string(1, '\0')},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"outer length past the end", "\x30\x7F" + good.substr(2)},
      {"indefinite length", "\x30\x80" + good.substr(2) + std::string(2, '\0')},
      {"long-form length that fits the short form", "\x30\x81" + good.substr(1)},
      {"not a sequence", "\x31" + good.substr(1)},
      {"EC key", Seq({Seq({ecOid, p256}), Tlv(0x03, std::string("\x00\x04", 2) + std::string(64, '\x11'))})},
      {"parameters other than NULL", Spki(n, e, Seq({kRsaOid, Tlv(0x05, std::string(1, '\0'))}))},
      {"parameters after NULL", Spki(n, e, Seq({kRsaOid, kDerNull, kDerNull}))},
      {"bit string with unused bits", Seq({algorithm, Tlv(0x03, "\x01" + rsaKey)})},
      {"key as an octet string", Seq({algorithm, Tlv(0x04, std::string(1, '\0') + rsaKey)})},
      {"negative modulus", Seq({algorithm, Tlv(0x03, std::string(1, '\0') + Seq({Tlv(0x02, n), Int(e)}))})},
      {"zero exponent", Seq({algorithm, Tlv(0x03, std::string(1, '\0') + Seq({Int(n), Tlv(0x02, std::string(1, '\0'))}))})},
      {"needless leading zero", Seq({algorithm, Tlv(0x03, std::string(1, '\0') + Seq({Int(n), Tlv(0x02, std::string("\x00\x01", 2))}))})},
      {"third integer", Seq({algorithm, Tlv(0x03, std::string(1, '\0') + Seq({Int(n), Int(e), Int(e)}))})},
      {"bare RSAPublicKey", rsaKey},
      {"a private key", Pkcs1(SmallPrivateParts())},
  };
  // Every case must be refused, including ones that are valid DER of another kind.
  for (const auto& c : bad) EXPECT_FALSE(ParseRsaPublicKeyInfo(c.der, &parts)) << c.what;
}

TEST(Der, ReadsTwoPrimePkcs1PrivateKeysOnly) {
  const RsaPrivateParts small = SmallPrivateParts();
  RsaPrivateParts parts;
  ASSERT_TRUE(ParseRsaPrivateKey(Pkcs1(small), &parts));
  EXPECT_EQ(parts.modulus, small.modulus);
  EXPECT_EQ(parts.publicExponent, small.publicExponent);
  EXPECT_EQ(parts.privateExponent, small.privateExponent);
  EXPECT_EQ(parts.prime1, small.prime1);
  EXPECT_EQ(parts.prime2, small.prime2);
  EXPECT_EQ(parts.exponent1, small.exponent1);
  EXPECT_EQ(parts.exponent2, small.exponent2);
  EXPECT_EQ(parts.coefficient, small.coefficient);

  const std::string good = Pkcs1(small);
  // Dropping the first two bytes removes the outer tag and length; its 32-byte content fits the
  // short form. Cutting the coefficient's 3-byte TLV from the end leaves eight numbers to wrap
  // again.
  std::string eightNumbers = good.substr(2);
  eightNumbers = Tlv(0x30, eightNumbers.substr(0, eightNumbers.size() - Int(small.coefficient).size()));
  const struct {
    const char* what;
    std::string der;
  } bad[] = {
      {"version 1", Pkcs1(small, "\x01")},
      {"version missing", Tlv(0x30, good.substr(5))},
      {"coefficient missing", eightNumbers},
      {"a tenth integer", Tlv(0x30, good.substr(2) + Int("\x01"))},
      {"trailing byte", good + std::string(1, '\0')},
      {"PKCS#8 wrapping", Seq({Tlv(0x02, std::string(1, '\0')), Seq({kRsaOid, kDerNull}), Tlv(0x04, good)})},
      {"a public key", Spki(small.modulus, small.publicExponent, Seq({kRsaOid, kDerNull}))},
  };
  for (const auto& c : bad) EXPECT_FALSE(ParseRsaPrivateKey(c.der, &parts)) << c.what;
}

// Checks that the build's key files parse and that each public key shares its modulus with the
// matching private key, so each pair belongs together.
TEST(Der, ReadsTheBuildsKeyFilesAsMatchingPairs) {
  RsaPublicParts serverPublic, installerPublic;
  RsaPrivateParts serverPrivate, installerPrivate;
  ASSERT_TRUE(ParseRsaPublicKeyInfo(KeyDer(L"server_public.der"), &serverPublic));
  ASSERT_TRUE(ParseRsaPublicKeyInfo(KeyDer(L"installer_public.der"), &installerPublic));
  ASSERT_TRUE(ParseRsaPrivateKey(KeyDer(L"server_private.der"), &serverPrivate));
  ASSERT_TRUE(ParseRsaPrivateKey(KeyDer(L"installer_private.der"), &installerPrivate));
  EXPECT_EQ(BitLength(serverPublic.modulus), 2048u);
  EXPECT_EQ(serverPublic.modulus, serverPrivate.modulus);
  EXPECT_EQ(installerPublic.modulus, installerPrivate.modulus);
  EXPECT_EQ(installerPublic.publicExponent, kF4);
}

TEST(Der, BitLengthCountsFromTheTopBit) {
  // Leading zero bits do not count: 7F FF gives 15, and C0 followed by 255 zero bytes gives 256*8
  // = 2048.
  const std::pair<std::string, size_t> cases[] = {
      {"", 0}, {"\x01", 1}, {"\x80", 8}, {std::string("\x01\x00", 2), 9}, {"\x7F\xFF", 15}, {std::string(1, '\xC0') + std::string(255, '\0'), 2048},
  };
  for (const auto& c : cases) EXPECT_EQ(BitLength(c.first), c.second) << c.first.size();
}

TEST(EnvelopeText, SignedTextAndAdditionalDataAreExact) {
  // The signed text is the version tag and four fields joined by line feeds, with no line feed at
  // the end, so any extra byte would change the signature.
  EXPECT_EQ(EnvelopeSignedText("/p", "K==", "I", "D"), "snq-env-v1\n/p\nK==\nI\nD");
  EXPECT_EQ(EnvelopeRequestAad("/installer/package/index"), "snq-env-v1 /installer/package/index");
  EXPECT_EQ(EnvelopeAnswerAad("/installer/package/index"), "snq-env-v1-answer /installer/package/index");
  EXPECT_EQ(EnvelopeJson("83354750", "k", "i", "d", "s"),
            R"({"v":1,"app_id":"83354750","key":"k","iv":"i","data":"d","sig":"s"})");
  // The quote and backslash in app_id come out escaped, so the JSON stays well formed.
  EXPECT_EQ(EnvelopeJson("a\"b\\c", "k", "i", "d", "s"),
            R"({"v":1,"app_id":"a\"b\\c","key":"k","iv":"i","data":"d","sig":"s"})");
}

// Newest first: after k0..k10, position 0 holds k10 and the last position holds k3, and the three
// oldest have been dropped.
TEST(RecentKeysTest, KeepsTheLatestEightNewestFirst) {
  RecentKeys recent;
  EXPECT_EQ(recent.Size(), 0u);
  for (int i = 0; i < 3; ++i) recent.Remember("k" + std::to_string(i), "/p" + std::to_string(i));
  ASSERT_EQ(recent.Size(), 3u);
  EXPECT_EQ(recent.At(0).key, "k2");
  EXPECT_EQ(recent.At(0).path, "/p2");
  EXPECT_EQ(recent.At(2).key, "k0");
  for (int i = 3; i < 11; ++i) recent.Remember("k" + std::to_string(i), "/p" + std::to_string(i));
  ASSERT_EQ(recent.Size(), kRememberedRequests);
  for (size_t age = 0; age < kRememberedRequests; ++age) {
    EXPECT_EQ(recent.At(age).key, "k" + std::to_string(10 - age)) << age;
    EXPECT_EQ(recent.At(age).path, "/p" + std::to_string(10 - age)) << age;
  }
}

namespace {

// A copy of Snq.dll of its own, so that no other test's keys, host or identity reach it.
class FreshLibrary {
 public:
  // Each flag enables one group of setter calls in the constructor; leaving one off builds a
  // library that lacks just that setting.
  struct Setup {
    bool identity = true, host = true, serverKey = true, installerKey = true;
  };
  FreshLibrary() : FreshLibrary(Setup()) {}
  // Loads Snq.dll from a copy in a folder of its own, so its state is separate from other tests;
  // if loading fails, no further call is made and the destructor does nothing.
  explicit FreshLibrary(const Setup& setup) {
    CopyCompanion(dir_.Path());
    loaded_ = api.Load(dir_ / L"Snq.dll");
    EXPECT_TRUE(loaded_);
    if (!loaded_) return;
    EXPECT_EQ(api.Create(&service_), 0);
    if (setup.identity) {
      EXPECT_EQ(api.SetApplyKey(kAppId, kAppKey), 0);
      EXPECT_EQ(api.SetAppInfo(kAppName, 0, 0), 0);
    }
    if (setup.host) {
      EXPECT_EQ(api.SetHostInfo("127.0.0.1", 18480), 0);
    }
    if (setup.serverKey) {
      EXPECT_EQ(api.SetPubCertificate(KeyText(L"server_public.der").c_str()), 0);
    }
    if (setup.installerKey) {
      EXPECT_EQ(api.SetPriCcertificate(KeyText(L"installer_private.der").c_str()), 0);
    }
  }
  // Free must run while the module is still loaded, because api's function pointers point into it.
  ~FreshLibrary() {
    if (!loaded_) return;
    api.Free(service_);  // stops the sender the host started
    ::FreeLibrary(api.module);
  }

  // The request for `body`, or empty when the library gave none.
  std::string Build(const std::string& body, const char* path = kPackagePath) {
    uint32_t size = 0;
    void* data = api.BuildHttpData(path, body.data(), static_cast<uint32_t>(body.size()), &size, 0, 0);
    std::string out = data ? std::string(static_cast<const char*>(data), size) : std::string();
    api.DataFree(data);
    return out;
  }

  SnqApi api;

 private:
  // Member order puts dir_ after api, but the destructor body unloads the DLL before any member is
  // destroyed, so the folder is removed only after the module that holds its file is released.
  ScratchFolder dir_;
  bool loaded_ = false;
  uint32_t service_ = 0;
};

// head includes the blank line that ends it; envelope is the body that follows.
struct Request {
  std::string head, envelope;
  std::string key, iv, data, sig;  // Base64 texts as sent
};

// Splits a built request; fails the test when it is not head, blank line and a compact envelope.
bool ParseRequest(const std::string& text, Request* out) {
  // Splits at the first blank line, so head ends with its CRLF CRLF and everything after it is
  // taken as the envelope.
  const size_t split = text.find("\r\n\r\n");
  if (split == std::string::npos) {
    ADD_FAILURE() << "no end of head in " << text.substr(0, 200);
    return false;
  }
  out->head = text.substr(0, split + 4);
  out->envelope = text.substr(split + 4);
  // The pattern fixes the key order, the absence of spaces, this app_id and the Base64 alphabet
  // for the four fields, so any extra or reordered field fails the match; being static, it is
  // compiled once.
  static const std::regex envelope(
      R"re(\{"v":1,"app_id":"83354750","key":"([A-Za-z0-9+/=]+)","iv":"([A-Za-z0-9+/=]+)",)re"
      R"re("data":"([A-Za-z0-9+/=]+)","sig":"([A-Za-z0-9+/=]+)"\})re");
  std::smatch m;
  if (!std::regex_match(out->envelope, m, envelope)) {
    ADD_FAILURE() << "not an envelope: " << out->envelope.substr(0, 200);
    return false;
  }
  out->key = m[1];
  out->iv = m[2];
  out->data = m[3];
  out->sig = m[4];
  return true;
}

// Text that is not Base64 counts as size 0 after the failure is recorded, so the size checks fail
// as well.
size_t DecodedSize(const std::string& text) {
  std::string bytes;
  if (!Base64Decode(text, &bytes)) {
    ADD_FAILURE() << "not Base64: " << text;
    return 0;
  }
  return bytes.size();
}

// Base64 text broken into lines of 64, as in a PEM body.
std::string PemLines(const std::string& text) {
  std::string out;
  // A 130-character text becomes lines of 64, 64 and 2, each ending in CRLF.
  for (size_t i = 0; i < text.size(); i += 64) out += text.substr(i, 64) + "\r\n";
  return out;
}

}  // namespace

TEST(PackageRequest, EachKeySetterTakesOnlyItsOwnKindOf2048BitRsaKey) {
  // Both keys are left unset so each setter is tried from nothing; the identity and host are set,
  // so Build can succeed at the end.
  FreshLibrary library(FreshLibrary::Setup{true, true, false, false});
  SnqApi& api = library.api;
  RsaPublicParts serverPublic;
  ASSERT_TRUE(ParseRsaPublicKeyInfo(KeyDer(L"server_public.der"), &serverPublic));
  const std::string publicDer = KeyDer(L"server_public.der"), privateDer = KeyDer(L"installer_private.der");
  const std::string rsaAlgorithm = Seq({kRsaOid, kDerNull});
  RsaPrivateParts small = SmallPrivateParts();
  // 128 bytes is 1024 bits with the top bit set; the "4096 bits" case below doubles the 256-byte
  // server modulus to 512 bytes.
  small.modulus = std::string(128, '\xC5');  // 1024 bits

  const struct {
    const char* what;
    bool isPublic;
    std::string text;
    bool accepted;
  } cases[] = {
      {"server public key", true, Base64Encode(publicDer), true},
      {"server public key in lines", true, PemLines(Base64Encode(publicDer)), true},
      {"installer public key", true, KeyText(L"installer_public.der"), true},
      {"private key as public", true, Base64Encode(privateDer), false},
      {"public key cut short", true, Base64Encode(publicDer.substr(0, publicDer.size() - 1)), false},
      {"public key with a byte after it", true, Base64Encode(publicDer + "x"), false},
      {"public key of 1024 bits", true, Base64Encode(Spki(std::string(128, '\xC5'), kF4, rsaAlgorithm)), false},
      {"public key of 4096 bits", true, Base64Encode(Spki(serverPublic.modulus + serverPublic.modulus, kF4, rsaAlgorithm)), false},
      {"public key text not Base64", true, "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA!", false},
      {"public key text a character short", true, Base64Encode(publicDer).substr(0, 391), false},
      {"public key text empty", true, "", false},
      {"installer private key", false, Base64Encode(privateDer), true},
      {"installer private key in lines", false, PemLines(Base64Encode(privateDer)), true},
      {"server private key", false, KeyText(L"server_private.der"), true},
      {"public key as private", false, Base64Encode(publicDer), false},
      {"private key cut short", false, Base64Encode(privateDer.substr(0, privateDer.size() - 2)), false},
      {"private key in PKCS#8", false, Base64Encode(Seq({Tlv(0x02, std::string(1, '\0')), rsaAlgorithm, Tlv(0x04, privateDer)})), false},
      {"private key of 1024 bits", false, Base64Encode(Pkcs1(small)), false},
      {"private key text not Base64", false, "MIIEpAIBAAKCAQEA*", false},
  };
  // A result of 0 means the setter took the key; any other value means it refused.
  for (const auto& c : cases) {
    const int result = c.isPublic ? api.SetPubCertificate(c.text.c_str()) : api.SetPriCcertificate(c.text.c_str());
    EXPECT_EQ(result == 0, c.accepted) << c.what;
  }
  // A null text must be refused as well, not read.
  EXPECT_NE(api.SetPubCertificate(nullptr), 0);
  EXPECT_NE(api.SetPriCcertificate(nullptr), 0);

  // The refused keys left the accepted ones in place.
  EXPECT_FALSE(library.Build(kBody).empty());
}

// Each case builds a fresh library, so no setting carries over from an earlier case.
TEST(PackageRequest, NothingIsBuiltWithoutBothKeysTheHostAndTheIdentity) {
  const struct {
    const char* what;
    FreshLibrary::Setup setup;
    bool built;
  } cases[] = {
      {"everything set", {true, true, true, true}, true},
      {"no keys", {true, true, false, false}, false},
      {"no server key", {true, true, false, true}, false},
      {"no installer key", {true, true, true, false}, false},
      {"no host", {true, false, true, true}, false},
      {"no application id", {false, true, true, true}, false},
  };
  for (const auto& c : cases) {
    FreshLibrary library(c.setup);
    // size starts at 7, so a failed call must actively set it back to 0 to pass.
    uint32_t size = 7;
    void* data = library.api.BuildHttpData(kPackagePath, kBody, sizeof kBody - 1, &size, 0, 0);
    EXPECT_EQ(data != nullptr, c.built) << c.what;
    EXPECT_EQ(size != 0, c.built) << c.what;
    library.api.DataFree(data);
  }
}

TEST(PackageRequest, NothingIsBuiltForArgumentsThatNameNoRequest) {
  FreshLibrary library;
  SnqApi& api = library.api;
  // 48 KiB must be refused while 40 KiB is accepted below, so the size limit lies between the two.
  const std::string tooLarge(48 * 1024, 'x');  // an envelope the server would not read
  const struct {
    const char* what;
    const char* path;
    const void* body;
    uint32_t len;
  } cases[] = {
      {"null path", nullptr, kBody, 4},
      {"empty path", "", kBody, 4},
      {"relative path", "installer/package/index", kBody, 4},
      {"path with a space", "/installer/package/index HTTP/1.0", kBody, 4},
      {"path with a line break", "/installer\r\nX-Injected: 1", kBody, 4},
      {"null body with a length", kPackagePath, nullptr, 4},
      {"body too large", kPackagePath, tooLarge.data(), static_cast<uint32_t>(tooLarge.size())},
  };
  for (const auto& c : cases) {
    uint32_t size = 7;
    void* data = api.BuildHttpData(c.path, c.body, c.len, &size, 0, 0);
    EXPECT_EQ(data, nullptr) << c.what;
    EXPECT_EQ(size, 0u) << c.what;
    api.DataFree(data);
  }
  // With no place to report the size, no request is built.
  EXPECT_EQ(api.BuildHttpData(kPackagePath, kBody, 4, nullptr, 0, 0), nullptr);

  // Just under the limit still goes, and so does an empty body.
  EXPECT_FALSE(library.Build(std::string(40 * 1024, 'x')).empty());
  uint32_t size = 0;
  // A null body with length 0 counts as an empty body, and its ciphertext is only the GCM tag,
  // because GCM ciphertext is as long as the plaintext.
  void* empty = api.BuildHttpData(kPackagePath, nullptr, 0, &size, 0, 0);
  ASSERT_NE(empty, nullptr);
  Request request;
  ASSERT_TRUE(ParseRequest(std::string(static_cast<const char*>(empty), size), &request));
  EXPECT_EQ(DecodedSize(request.data), kGcmTagBytes);
  api.DataFree(empty);
}

// The host can be changed after other calls; the Host header leaves out port 80 and includes any
// other port.
TEST(PackageRequest, RequestIsAWholePostToTheHostGivenWithTheEnvelopeAsItsBody) {
  FreshLibrary library;
  SnqApi& api = library.api;
  const struct {
    const char* host;
    int port;
    const char* hostHeader;
  } cases[] = {
      {"127.0.0.1", 18480, "127.0.0.1:18480"},
      {"pkg.example.com", 80, "pkg.example.com"},
      {"localhost", 8080, "localhost:8080"},
  };
  const std::string body = kBody;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // Resets the host on the same library each time, so the request follows the latest setting.
    ASSERT_EQ(api.SetHostInfo(c.host, c.port), 0);
    Request request;
    ASSERT_TRUE(ParseRequest(library.Build(body), &request));
    EXPECT_EQ(request.head, "POST /installer/package/index HTTP/1.1\r\nHost: " + std::string(c.hostHeader) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(request.envelope.size()) + "\r\nConnection: close\r\n\r\n");
    // A 2048-bit RSA operation outputs 2048/8 = 256 bytes, both for the wrapped key and for the
    // signature.
    EXPECT_EQ(DecodedSize(request.key), 256u);  // one RSA block of a 2048-bit key
    EXPECT_EQ(DecodedSize(request.iv), kEnvelopeNonceBytes);
    // Ciphertext and plaintext are the same length, plus the tag; for a 100-byte body that would
    // be 100 + kGcmTagBytes.
    EXPECT_EQ(DecodedSize(request.data), body.size() + kGcmTagBytes);
    EXPECT_EQ(DecodedSize(request.sig), 256u);
  }
  // The path given is the one in the request line.
  Request other;
  ASSERT_TRUE(ParseRequest(library.Build(body, "/other?x=1"), &other));
  // rfind with start position 0 returns 0 only when the head begins with this text, which makes it
  // a starts-with check.
  EXPECT_EQ(other.head.rfind("POST /other?x=1 HTTP/1.1\r\n", 0), 0u) << other.head;
}

// Building the same body twice must still give two different keys, nonces, ciphertexts and
// signatures.
TEST(PackageRequest, EveryRequestHasItsOwnKeyNonceCiphertextAndSignature) {
  FreshLibrary library;
  Request first, second;
  ASSERT_TRUE(ParseRequest(library.Build(kBody), &first));
  ASSERT_TRUE(ParseRequest(library.Build(kBody), &second));
  EXPECT_NE(first.key, second.key);
  EXPECT_NE(first.iv, second.iv);
  EXPECT_NE(first.data, second.data);
  EXPECT_NE(first.sig, second.sig);
}

TEST(PackageRequest, AnswersNoRequestSealedOpenToNothing) {
  FreshLibrary library;
  SnqApi& api = library.api;
  std::string random(64, '\0');
  // Fills the bytes with (i*37+11) mod 256, a fixed pattern that looks like sealed data but was
  // sealed by no key.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 37 + 11);
  const std::string sealedLooking = Base64Encode(random);
  // One byte shorter than a nonce plus a tag, which is the least a sealed answer can hold.
  const std::string tooShort = Base64Encode(random.substr(0, kEnvelopeNonceBytes + kGcmTagBytes - 1));
  const struct {
    const char* what;
    const void* data;
    uint32_t len;
  } cases[] = {
      {"null", nullptr, 10},
      {"empty", "", 0},
      {"not Base64", "not base64!", 11},
      {"shorter than nonce and tag", tooShort.data(), static_cast<uint32_t>(tooShort.size())},
      {"sealed by no one", sealedLooking.data(), static_cast<uint32_t>(sealedLooking.size())},
  };
  // Runs once before any request, when no keys are remembered, and again after three requests, so
  // the remembered keys must not open foreign data either.
  for (bool afterRequests : {false, true}) {
    if (afterRequests) {
      for (int i = 0; i < 3; ++i) ASSERT_FALSE(library.Build(kBody).empty());
    }
    for (const auto& c : cases) {
      uint32_t size = 7;
      void* data = api.DecryptData(c.data, c.len, &size);
      EXPECT_EQ(data, nullptr) << c.what << (afterRequests ? " after requests" : "");
      EXPECT_EQ(size, 0u) << c.what;
      api.DataFree(data);
    }
  }
  // With no place to report the size, nothing is opened.
  EXPECT_EQ(api.DecryptData(sealedLooking.data(), static_cast<uint32_t>(sealedLooking.size()), nullptr), nullptr);
}

// The binding serialises its calls, but the library must not depend on it.
TEST(PackageRequest, CallsFromManyThreadsEachGiveAWholeRequest) {
  FreshLibrary library;
  const std::string publicKey = KeyText(L"server_public.der");
  // 4 threads each build 6 requests, 24 in all, while another thread keeps setting the server key.
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::vector<std::string>> built(kThreads);
  std::atomic<bool> done{false};
  WinThread keys([&] {
    while (!done) library.api.SetPubCertificate(publicKey.c_str());
  });
  std::vector<WinThread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) built[t].push_back(library.Build(kBody));
    });
  for (WinThread& t : threads) t.join();
  // done is set only after every builder has joined, so the key thread keeps setting the key for
  // as long as any build runs.
  done = true;
  keys.join();
  std::set<std::string> wrappedKeys;
  for (const auto& results : built)
    for (const std::string& text : results) {
      Request request;
      // Each result must parse as a whole head and envelope, which shows that no two builds mixed
      // their output.
      ASSERT_TRUE(ParseRequest(text, &request));
      wrappedKeys.insert(request.key);
    }
  // 24 distinct wrapped keys show that each build made its own key and none was shared or reused.
  EXPECT_EQ(wrappedKeys.size(), static_cast<size_t>(kThreads * kEach));
}
