// The package endpoint over real HTTP with the build's keys: the sealed catalog, one answer for
// every envelope that does not open, the catalog and body checks, and the record of each request.
#include <gtest/gtest.h>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "base64.h"
#include "envelope_client.h"
#include "event_lines.h"
#include "package_api.h"
#include "package_envelope.h"
#include "test_support.h"

namespace talvo::server {
namespace {

using test::Envelope;

const std::string kKeys = TALVO_KEY_FOLDER;
// The tamper cases that use this path expect the answer for an envelope that does not open, so the
// path must count in both the signature and the sealing.
constexpr char kOtherPath[] = "/installer/package/other";

// Styled, with line breaks, the way the installer writes it.
constexpr char kRequestBody[] =
    "{\n   \"app_id\" : \"83354750\",\n   \"seed\" : {\n      \"dependency\" : \"\",\n"
    "      \"hardware\" : \"\",\n      \"network\" : \"\",\n      \"system\" : \"\"\n   },\n"
    "   \"version\" : \"1.2.3.4\"\n}\n";
// Non-ASCII text, spacing and a final line break, so any re-encoding of the catalog shows.
constexpr char kCatalog[] =
    "{\"info\": {\"package_name\": \"Talvo \xE4\xB8\xAD\", \"version\": \"3.2.1.0\", "
    "\"size\": \"1000\", \"origin_size\": 5000, \"md5\": \"0123456789abcdef0123456789abcdef\"},\n"
    " \"urls\": [{\"id\": 1, \"url\": \"http://127.0.0.1:18481/a.exe\", \"rank\": 5}]}\n";
// The body that every envelope that does not open must end with: code 1 and empty data.
constexpr char kNotUnwrapped[] = R"({"code":1,"data":""})";

// Writes the bytes unchanged, replacing any earlier content.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failed ASSERT here ends only this helper. The calling test goes on with the failure
  // recorded.
  ASSERT_TRUE(out.good()) << path;
}

// Changes the lowest bit of decoded byte index; for example, 0x41 becomes 0x40. value() throws
// when b64 does not decode and at() throws past the end, so a bad case errors instead of passing.
std::string flipped(const std::string& b64, std::size_t index) {
  std::string bytes = base64_decode(b64).value();
  bytes.at(index) ^= 0x01;
  return base64_encode(bytes);
}

// Cuts the decoded bytes to size, or pads them with 'x', and re-encodes them.
std::string resized(const std::string& b64, std::size_t size) {
  std::string bytes = base64_decode(b64).value();
  bytes.resize(size, 'x');
  return base64_encode(bytes);
}

// code stays -1 whenever no well-formed answer arrived; the endpoint's own codes here are 0 to 3.
struct Answer {
  int code = -1;
  std::string data;
};

// The answer when it is exactly {"code": int, "data": string}; code -1 otherwise.
Answer parse_answer(const std::string& body) {
  Json::Value root;
  std::istringstream in(body);
  Answer answer;
  // The object must have exactly two members, so an answer with any extra member also gives code
  // -1.
  if (Json::parseFromStream(Json::CharReaderBuilder(), in, &root, nullptr) && root.isObject() &&
      root.size() == 2 && root["code"].isInt() && root["data"].isString()) {
    answer.code = root["code"].asInt();
    answer.data = root["data"].asString();
  }
  return answer;
}

// Built by hand so the test gets the complete raw answer, status line and headers included.
// Connection: close has the server end the connection after this one answer.
std::string raw_post(const std::string& body) {
  return "POST " + std::string(kPackagePath) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The expected text of one stored request, compared as a plain string with what
// format_request_line renders, so member order and spacing must match exactly. It matches only
// when the recorded receive time equals test::kReceived.
std::string request_line(std::int64_t seq, const std::string& version, int code) {
  return "{\"seq\": " + std::to_string(seq) + ", \"received\": " + std::to_string(test::kReceived) +
         ", \"app_id\": \"83354750\", \"version\": \"" + version +
         "\", \"code\": " + std::to_string(code) + "}";
}

// Each test gets its own temporary folder, database, catalog file and running server.
class PackageEndpoint : public ::testing::Test {
 protected:
  // The constructor body runs after every member, so the server is already running when the
  // catalog is written. This works because the catalog is read for each request.
  PackageEndpoint() { write_file(catalog_, kCatalog); }

  // Transport failure, a status other than 200 or a Content-Type other than application/json all
  // return the default Answer, which shows up as code -1 in assertions.
  Answer post(const std::string& body) {
    // Each call builds its own client, including the calls from the concurrent test's threads.
    httplib::Client client = server_.client();
    const httplib::Result result = client.Post(kPackagePath, body, "application/json");
    if (!result || result->status != 200 ||
        result->get_header_value("Content-Type") != "application/json") {
      return {};
    }
    return parse_answer(result->body);
  }

  // Lines come in the order for_each_package_request yields them, which the tests expect to be seq
  // order.
  std::vector<std::string> request_lines() {
    std::vector<std::string> lines;
    server_.store().for_each_package_request(
        [&](const StoredPackageRequest& r) { lines.push_back(format_request_line(r)); });
    return lines;
  }

  // Members are built in declaration order: dir_ before the paths inside it, and keys_ before
  // server_, which takes its address. Reordering them breaks construction.
  test::TempDir dir_;
  std::string db_ = dir_.file("server.db");
  std::string catalog_ = dir_.file("catalog.json");
  PackageKeys keys_ = PackageKeys::load(kKeys);
  test::EnvelopeClient installer_{kKeys};
  test::RunningServer server_{db_, &keys_, catalog_};
};

TEST_F(PackageEndpoint, AnswersWithTheCatalogSealedUnderTheRequestKey) {
  const Envelope envelope = installer_.wrap(kPackagePath, kRequestBody);
  const Answer first = post(envelope.text());
  ASSERT_EQ(first.code, 0);
  // The answer opens under the key k that the request carried.
  EXPECT_EQ(installer_.open_answer(envelope.k, kPackagePath, first.data), kCatalog);

  // Each answer has a nonce of its own.
  const Answer second = post(envelope.text());
  ASSERT_EQ(second.code, 0);
  // The first kEnvelopeNonceBytes of the decoded data are the nonce, so two answers under one key
  // must not start alike.
  EXPECT_NE(base64_decode(second.data).value().substr(0, kEnvelopeNonceBytes),
            base64_decode(first.data).value().substr(0, kEnvelopeNonceBytes));
  EXPECT_EQ(installer_.open_answer(envelope.k, kPackagePath, second.data), kCatalog);

  // Both posts are recorded, as seq 1 and 2, with the body's version and code 0.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{request_line(1, "1.2.3.4", 0),
                                                       request_line(2, "1.2.3.4", 0)}));
}

// A padding failure, a wrong key length, an authentication failure and a bad signature must not
// be told apart by the answer: the whole HTTP answer is compared byte for byte.
TEST_F(PackageEndpoint, EveryEnvelopeThatDoesNotOpenGetsTheSameAnswer) {
  // Used to sign with the server's own key, which must be refused.
  const test::Pkey server_private = test::read_private_key(kKeys + "/server_private.der");
  // Re-signs after a change, so the case gets past the signature check and fails at the step it
  // targets.
  const auto signed_again = [this](Envelope& e) {
    installer_.sign(e, kPackagePath);
    return e.text();
  };
  // Rebuilds the envelope as a JSON object with v set to 1, so that one member can be replaced or
  // removed.
  const auto as_json = [](const Envelope& e) {
    Json::Value v(Json::objectValue);
    v["v"] = 1;
    v["app_id"] = e.app_id;
    v["key"] = e.key;
    v["iv"] = e.iv;
    v["data"] = e.data;
    v["sig"] = e.sig;
    return v;
  };
  struct Tamper {
    std::string name;
    std::function<std::string(Envelope&)> make;
  };
  std::vector<Tamper> cases = {
      {"key byte flipped",
       [](Envelope& e) {
         e.key = flipped(e.key, 100);
         return e.text();
       }},
      {"key byte flipped, signed again",
       [&](Envelope& e) {
         e.key = flipped(e.key, 100);
         return signed_again(e);
       }},
      {"key wraps 16 bytes, signed",
       [&](Envelope& e) {
         // A properly wrapped and signed key that holds only the first 16 bytes of k.
         e.key = base64_encode(test::rsa_encrypt(installer_.server_public(), e.k.substr(0, 16)));
         return signed_again(e);
       }},
      {"key wraps 33 bytes, signed",
       [&](Envelope& e) {
         // k plus one byte, which makes 33 bytes.
         e.key = base64_encode(test::rsa_encrypt(installer_.server_public(), e.k + "x"));
         return signed_again(e);
       }},
      {"key wraps another key, signed",
       [&](Envelope& e) {
         // The key unwraps, but the data was sealed under k, so only the authentication of the
         // data can fail.
         e.key =
             base64_encode(test::rsa_encrypt(installer_.server_public(), test::random_bytes(32)));
         return signed_again(e);
       }},
      {"key of 255 bytes, signed",
       [&](Envelope& e) {
         e.key = resized(e.key, 255);
         return signed_again(e);
       }},
      {"key without its padding, signed",
       [&](Envelope& e) {
         // Drops the base64 padding, from the first '=' onward.
         e.key.resize(e.key.find('='));
         return signed_again(e);
       }},
      {"iv byte flipped, signed",
       [&](Envelope& e) {
         e.iv = flipped(e.iv, 0);
         return signed_again(e);
       }},
      {"sealed with a 16-byte nonce, signed",
       [&](Envelope& e) {
         // A correct seal under k and the package path, but with a 16-byte nonce in iv.
         const std::string nonce = test::random_bytes(16);
         e.iv = base64_encode(nonce);
         e.data = base64_encode(
             test::gcm_seal(e.k, nonce, "snq-env-v1 " + std::string(kPackagePath), kRequestBody));
         return signed_again(e);
       }},
      {"data byte flipped, signed",
       [&](Envelope& e) {
         e.data = flipped(e.data, 0);
         return signed_again(e);
       }},
      {"tag byte flipped, signed",
       [&](Envelope& e) {
         // The tag ends the data, so the last decoded byte belongs to it.
         e.data = flipped(e.data, base64_decode(e.data)->size() - 1);
         return signed_again(e);
       }},
      {"data shorter than a tag, signed",
       [&](Envelope& e) {
         // One byte too short to hold even the tag.
         e.data = resized(e.data, kEnvelopeTagBytes - 1);
         return signed_again(e);
       }},
      {"sig byte flipped",
       [](Envelope& e) {
         e.sig = flipped(e.sig, 10);
         return e.text();
       }},
      {"sig empty",
       [](Envelope& e) {
         e.sig.clear();
         return e.text();
       }},
      {"signed by the server's key",
       [&](Envelope& e) {
         // The fields are joined by line breaks after the prefix and path, but signed with the
         // server's private key instead of the installer's.
         e.sig = base64_encode(
             test::rsa_sign(server_private.get(), "snq-env-v1\n" + std::string(kPackagePath) +
                                                      "\n" + e.key + "\n" + e.iv + "\n" + e.data));
         return e.text();
       }},
      {"signed for another path",
       [&](Envelope& e) {
         // A valid signature over these fields, but made for kOtherPath.
         installer_.sign(e, kOtherPath);
         return e.text();
       }},
      {"sealed for another path, signed",
       [&](Envelope& e) {
         // The whole envelope is made for kOtherPath, then signed for kPackagePath.
         e = installer_.wrap(kOtherPath, kRequestBody);
         return signed_again(e);
       }},
      {"built for another path",
       [&](Envelope& e) {
         // The same, left signed for kOtherPath.
         e = installer_.wrap(kOtherPath, kRequestBody);
         return e.text();
       }},
      {"not JSON", [](Envelope& e) { return e.text().substr(1); }},
      {"empty body", [](Envelope&) { return std::string(); }},
      {"JSON array", [](Envelope& e) { return "[" + e.text() + "]"; }},
      {"trailing text", [](Envelope& e) { return e.text() + "x"; }},
      {"duplicate member", [](Envelope& e) { return "{\"key\":\"AAAA\"," + e.text().substr(1); }},
      {"over 64 KiB", [](Envelope& e) { return e.text() + std::string(kMaxEnvelopeBytes, ' '); }},
      {"app_id of 256 bytes",
       [](Envelope& e) {
         // 256 characters of app_id must be refused like the other cases.
         e.app_id = std::string(256, '8');
         return e.text();
       }},
  };
  // Each pair replaces one member with a value of the wrong type, or for v a wrong value; 1.0 and
  // "1" must not pass as 1.
  const std::pair<const char*, Json::Value> wrong_types[] = {
      {"v", 2},
      {"v", "1"},
      {"v", 1.0},
      {"v", Json::Value::null},
      {"app_id", 8},
      {"key", 1},
      {"iv", Json::arrayValue},
      {"data", Json::Value::null},
      {"sig", true},
      {"key", Json::objectValue},
  };
  for (const auto& [member, value] : wrong_types) {
    // [=] copies member and value into the lambda, because it runs after this loop iteration ends.
    cases.push_back({std::string(member) + " is " + test::to_text(value), [=](Envelope& e) {
                       Json::Value v = as_json(e);
                       v[member] = value;
                       return test::to_text(v);
                     }});
  }
  // One case for each required member, with that member removed.
  for (const char* member : {"v", "app_id", "key", "iv", "data", "sig"}) {
    cases.push_back({std::string("no ") + member, [=](Envelope& e) {
                       Json::Value v = as_json(e);
                       v.removeMember(member);
                       return test::to_text(v);
                     }});
  }

  // The first case's complete answer becomes the reference. It must be a 200 whose body ends with
  // kNotUnwrapped, and every later answer must equal it byte for byte, headers included.
  std::string first_answer;
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for each case, because cases change it in place.
    Envelope envelope = installer_.wrap(kPackagePath, kRequestBody);
    const std::string answer = test::raw_exchange(server_.port(), raw_post(c.make(envelope)));
    if (first_answer.empty()) {
      first_answer = answer;
      ASSERT_EQ(first_answer.rfind("HTTP/1.1 200 ", 0), 0u) << first_answer;
      ASSERT_EQ(first_answer.substr(first_answer.size() - std::strlen(kNotUnwrapped)),
                kNotUnwrapped);
    }
    EXPECT_EQ(answer, first_answer);
  }

  // Every one was recorded as such, and the endpoint still answers a good request.
  const std::vector<std::string> lines = request_lines();
  // One stored line per case, including the empty and non-JSON bodies.
  ASSERT_EQ(lines.size(), cases.size());
  for (const std::string& line : lines) {
    // Each is recorded with an empty version and code 1.
    EXPECT_NE(line.find(R"(, "version": "", "code": 1})"), std::string::npos) << line;
  }
  // The failures leave the endpoint answering good requests.
  const Envelope good = installer_.wrap(kPackagePath, kRequestBody);
  const Answer answer = post(good.text());
  ASSERT_EQ(answer.code, 0);
  EXPECT_EQ(installer_.open_answer(good.k, kPackagePath, answer.data), kCatalog);
}

// The catalog is read for each request, so it can be swapped while the server runs.
TEST_F(PackageEndpoint, CatalogAndBodyProblemsGetTheirOwnCodes) {
  // The smallest catalog the endpoint accepts, as the "catalog swapped" case shows.
  constexpr char kSmall[] = R"({"info":{},"urls":[]})";
  struct Case {
    const char* name;
    const char* catalog;  // nullptr: no file
    std::string body;
    int code;
    const char* version;  // as recorded
  };
  // Code 2 covers a catalog that is missing, not JSON, followed by trailing text, or with info or
  // urls of the wrong kind. Code 3 covers a body without a string version. Catalog failures still
  // record the body's version.
  const Case cases[] = {
      {"no catalog file", nullptr, kRequestBody, 2, "1.2.3.4"},
      {"catalog not JSON", R"({"info":{},"urls":[])", kRequestBody, 2, "1.2.3.4"},
      {"catalog with trailing text", R"({"info":{},"urls":[]}x)", kRequestBody, 2, "1.2.3.4"},
      {"catalog an array", "[]", kRequestBody, 2, "1.2.3.4"},
      {"catalog without urls", R"({"info":{}})", kRequestBody, 2, "1.2.3.4"},
      {"urls an object", R"({"info":{},"urls":{}})", kRequestBody, 2, "1.2.3.4"},
      {"info an array", R"({"info":[],"urls":[]})", kRequestBody, 2, "1.2.3.4"},
      {"catalog swapped", kSmall, kRequestBody, 0, "1.2.3.4"},
      {"body not JSON", kSmall, "version=1.2.3.4", 3, ""},
      {"body without version", kSmall, R"({"app_id":"83354750","seed":{}})", 3, ""},
      {"version a number", kSmall, R"({"app_id":"83354750","version":1})", 3, ""},
      {"body an array", kSmall, "[]", 3, ""},
  };
  std::vector<std::string> expected_lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove does not throw when the file is missing; it only returns false.
    std::filesystem::remove(catalog_);
    if (c.catalog) write_file(catalog_, c.catalog);
    const Envelope envelope = installer_.wrap(kPackagePath, c.body);
    const Answer answer = post(envelope.text());
    EXPECT_EQ(answer.code, c.code);
    if (c.code == 0) {
      // The answer carries the catalog bytes exactly as they were written.
      EXPECT_EQ(installer_.open_answer(envelope.k, kPackagePath, answer.data), c.catalog);
    } else {
      // Failures carry empty data.
      EXPECT_EQ(answer.data, "");
    }
    // seq counts from 1 in posting order.
    expected_lines.push_back(
        request_line(static_cast<std::int64_t>(expected_lines.size() + 1), c.version, c.code));
  }

  // kSmall plus kMaxCatalogBytes spaces exceeds kMaxCatalogBytes, so this otherwise valid catalog
  // must be refused with code 2.
  write_file(catalog_, std::string(kSmall) + std::string(kMaxCatalogBytes, ' '));
  EXPECT_EQ(post(installer_.wrap(kPackagePath, kRequestBody).text()).code, 2) << "over 1 MiB";
  // The 13th request: the twelve cases plus this one.
  expected_lines.push_back(request_line(13, "1.2.3.4", 2));
  EXPECT_EQ(request_lines(), expected_lines);
}

TEST_F(PackageEndpoint, ConcurrentRequestsEachOpenWithTheirOwnKey) {
  // 6 × 4 = 24 requests, each with its own envelope and key.
  constexpr int kClients = 6, kRequests = 4;
  std::atomic<int> opened{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < kRequests; ++i) {
        const Envelope envelope = installer_.wrap(kPackagePath, kRequestBody);
        const Answer answer = post(envelope.text());
        // Counted only when the answer opens under this request's own key, so keys mixed up
        // between threads lower the count.
        if (answer.code == 0 &&
            installer_.open_answer(envelope.k, kPackagePath, answer.data) == kCatalog) {
          ++opened;
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(opened, kClients * kRequests);
  // Each request is recorded as exactly one row.
  EXPECT_EQ(test::count_rows(db_, "package_requests"), kClients * kRequests);
}

TEST(PackageKeys, RefusesAnythingButTheTwo2048BitKeys) {
  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  // A 1024-bit key, exported below in DER as both a private and a public file, to show that load
  // checks the size.
  std::unique_ptr<EVP_PKEY, KeyFree> small(EVP_RSA_gen(1024));
  ASSERT_TRUE(small);
  unsigned char* der = nullptr;
  const int size = i2d_PrivateKey(small.get(), &der);
  ASSERT_GT(size, 0);
  const std::string small_private(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  // Reset so that the second i2d call allocates a new buffer instead of writing into the freed
  // one.
  der = nullptr;
  const int public_size = i2d_PUBKEY(small.get(), &der);
  ASSERT_GT(public_size, 0);
  const std::string small_public(reinterpret_cast<char*>(der),
                                 static_cast<std::size_t>(public_size));
  OPENSSL_free(der);

  // Reads the whole file. A missing file gives an empty string, which the asserts below catch.
  const auto read = [](const std::string& name) {
    std::ifstream in(kKeys + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good_private = read("server_private.der");
  const std::string good_public = read("installer_public.der");
  ASSERT_FALSE(good_private.empty());
  ASSERT_FALSE(good_public.empty());

  struct Case {
    const char* name;
    std::optional<std::string> private_bytes;  // nothing: no file
    std::optional<std::string> public_bytes;
  };
  // Each case spoils exactly one of the two files and keeps the other good, so only the spoiled
  // file can raise the KeyError.
  const Case cases[] = {
      {"no private key", std::nullopt, good_public},
      {"no public key", good_private, std::nullopt},
      {"empty private key", "", good_public},
      {"private key is a public key", good_public, good_public},
      {"public key is a private key", good_private, good_private},
      {"private key with a trailing byte", good_private + '\0', good_public},
      {"1024-bit private key", small_private, good_public},
      {"1024-bit public key", good_private, small_public},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no file from an earlier case is left.
    test::TempDir dir;
    if (c.private_bytes) write_file(dir.file("server_private.der"), *c.private_bytes);
    if (c.public_bytes) write_file(dir.file("installer_public.der"), *c.public_bytes);
    EXPECT_THROW(PackageKeys::load(dir.file("")), KeyError);
  }
  // A missing folder also throws, while the real folder loads. This shows the cases fail on their
  // one defect alone.
  EXPECT_THROW(PackageKeys::load(kKeys + "/no-such-folder"), KeyError);
  EXPECT_NO_THROW(PackageKeys::load(kKeys));
}

}  // namespace
}  // namespace talvo::server
