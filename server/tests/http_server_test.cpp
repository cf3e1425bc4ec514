/*
 * Drives the event-upload HTTP server end to end over real sockets. Each test starts a server on a
 * fresh SQLite file in a temporary directory. It sends requests through httplib's client, or as
 * raw bytes through test::raw_exchange, then checks both the answer and what the store holds
 * afterwards. The first group covers the event endpoint: its refusals (a status plus a one-member
 * error JSON, with no rows written), byte-exact storage of a good batch, repeated batches, and
 * concurrent writers beside a reader. The second group covers health, metrics, the access log,
 * per-client connection limits, idle time-outs, the shared body budget and the early array scan.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "base64.h"
#include "event_api.h"
#include "event_store.h"
#include "line_log.h"
#include "test_support.h"

namespace talvo::server {
namespace {

using test::batch_json;
using test::count_rows;
using test::record_id;
using test::record_json;
using test::to_text;

// The one upload path; the 404 case posts to the same text without its trailing letter.
constexpr char kPath[] = "/snq/v1/events";
constexpr char kJson[] = "application/json";

// Builds the two-element [key, value] array the batch format uses for ints and fields entries; for
// example pair(50, 4) gives [50, 4].
Json::Value pair(int key, const Json::Value& value) {
  Json::Value p(Json::arrayValue);
  p.append(key);
  p.append(value);
  return p;
}

// Starts from a valid batch of two records, kinds 1 and 4, and lets `change` spoil one thing in
// it. Each refusal case then differs from an accepted body by a single edit. `last` is records[1],
// the kind-4 record.
std::string body_with(const std::function<void(Json::Value& batch, Json::Value& last)>& change) {
  Json::Value batch = batch_json({record_json(record_id(1), 1), record_json(record_id(2), 4)});
  // Passes a reference into `batch` itself, so edits made through `last` reach the serialized
  // text.
  change(batch, batch["records"][1]);
  return to_text(batch);
}

// What raw_exchange gives for a connection closed without an answer. libmicrohttpd answers nothing
// to a request line it cannot split, nor to a body cut short (closed at the idle time-out); nginx
// in front answers those 400.
constexpr int kNoAnswer = -1;

// The status code of the answer to `request` sent as is; -1 when none comes.
int raw_exchange(int port, const std::string& request) {
  // test::raw_exchange gives the raw answer text. A status line starts with the 9 bytes "HTTP/1.1
  // ", and atoi reads the code after them, so "HTTP/1.1 411 Length Required" gives 411. An empty
  // answer from a closed connection fails the prefix test and gives -1, which equals kNoAnswer.
  const std::string answer = test::raw_exchange(port, request);
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

// Accepts only the error shape: a JSON object with exactly one member, "error", holding a
// non-empty string. A parse failure, an extra member or an empty message all give false.
bool is_error_json(const std::string& body) {
  Json::Value value;
  std::istringstream in(body);
  return Json::parseFromStream(Json::CharReaderBuilder(), in, &value, nullptr) &&
         value.isObject() && value.size() == 1 && value["error"].isString() &&
         !value["error"].asString().empty();
}

// Member order matters: db_ is computed from dir_, and server_ is built from db_. Destruction runs
// in reverse, so the server stops before its directory goes.
class EventEndpoint : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::string db_ = dir_.file("events.db");
  test::RunningServer server_{db_};
};

TEST_F(EventEndpoint, BadInputGets4xxJsonAndStoresNothing) {
  // One refusal: a label for SCOPED_TRACE, a callable that sends the request on a shared client,
  // and the status expected back.
  struct Case {
    const char* name;
    std::function<httplib::Result(httplib::Client&)> send;
    int status;
  };
  // Captures body, type and headers by value, so each sender stays valid after `post` returns. The
  // defaults make the common case a JSON POST with no extra headers.
  const auto post = [](std::string body, std::string type = kJson, httplib::Headers headers = {}) {
    return [=](httplib::Client& c) { return c.Post(kPath, headers, body, type.c_str()); };
  };
  std::string oversize = body_with([](auto&, auto&) {});
  // Blanks inserted before the body's last character pad a valid batch to exactly kMaxBodyBytes +
  // 1 bytes, so only the size is wrong. For example, a 300-byte body gets kMaxBodyBytes - 299
  // blanks.
  oversize.insert(oversize.size() - 1, kMaxBodyBytes + 1 - oversize.size(), ' ');

  // Expected statuses: 400 for bodies that fail parsing or checks, 413 past the body cap, 415 for
  // a wrong type or encoding, 405 for other methods and 404 for other paths.
  const Case cases[] = {
      {"malformed JSON", post("{\"app_id\": "), 400},
      {"wrong type", post(body_with([](auto&, auto& r) { r["kind"] = "4"; })), 400},
      {"missing field", post(body_with([](auto& b, auto&) { b.removeMember("mid"); })), 400},
      {"id not lower-case hex",
       post(body_with([](auto&, auto& r) { r["id"] = "0123456789ABCDEF0123456789ABCDEF"; })), 400},
      {"unknown kind", post(body_with([](auto&, auto& r) { r["kind"] = 3; })), 400},
      {"key 0", post(body_with([](auto&, auto& r) { r["ints"][0][0] = 0; })), 400},
      {"key 65536", post(body_with([](auto&, auto& r) { r["fields"][0][0] = 65536; })), 400},
      {"not base64", post(body_with([](auto&, auto& r) { r["fields"][0][1] = "ab$="; })), 400},
      {"field over 64 KiB", post(body_with([](auto&, auto& r) {
         // One byte over the per-field cap once decoded, so the limit applies to decoded bytes,
         // not base64 text.
         r["fields"][0][1] = base64_encode(std::string(kMaxFieldBytes + 1, 'f'));
       })),
       400},
      {"1001 records", post(body_with([](auto& b, auto&) {
         // Records 3 through 1001 plus the two from body_with make 1001, one past the 1000-record
         // limit.
         for (int i = 3; i <= 1001; ++i) b["records"].append(record_json(record_id(i), 2));
       })),
       400},
      {"257 fields", post(body_with([](auto&, auto& r) {
         // The kind-4 record starts with one int and one field (see the expected lines below).
         // Adding 255 ints makes 257 entries, so ints and fields count against one shared limit.
         for (int i = 0; i < 255; ++i) r["ints"].append(pair(50, i));
       })),
       400},
      {"file over 1 MiB", post(body_with([](auto&, auto& r) {
         // Both the declared size and the decoded content are one byte past kMaxFileBytes.
         Json::Value file(Json::objectValue);
         file["key"] = 55;
         file["name"] = "crash.dmp";
         file["size"] = static_cast<Json::Int64>(kMaxFileBytes + 1);
         file["truncated"] = false;
         file["content"] = base64_encode(std::string(kMaxFileBytes + 1, 'd'));
         r["files"].append(file);
       })),
       400},
      {"nesting bomb", post(std::string(200000, '[') + std::string(200000, ']')), 400},
      {"body over 8 MiB", post(oversize), 413},
      {"text/plain", post(body_with([](auto&, auto&) {}), "text/plain"), 415},
      {"no content type", post(body_with([](auto&, auto&) {}), ""), 415},
      {"gzip encoded", post(body_with([](auto&, auto&) {}), kJson, {{"Content-Encoding", "gzip"}}),
       415},
      {"GET", [](httplib::Client& c) { return c.Get(kPath); }, 405},
      {"PUT", [](httplib::Client& c) { return c.Put(kPath, "{}", kJson); }, 405},
      {"DELETE", [](httplib::Client& c) { return c.Delete(kPath); }, 405},
      {"wrong path", [](httplib::Client& c) { return c.Post("/snq/v1/event", "{}", kJson); }, 404},
  };
  // One client for every case; a refusal must not spoil the connection for the next case.
  httplib::Client client = server_.client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const httplib::Result result = c.send(client);
    // On a transport failure, prints httplib's error instead of dereferencing an empty result.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    EXPECT_TRUE(is_error_json(result->body)) << result->body;
    // Checked after each case, so a refusal that left partial rows shows up at that case.
    EXPECT_EQ(count_rows(db_, "batches"), 0);
    EXPECT_EQ(count_rows(db_, "events"), 0);
  }

  // Requests httplib's client will not write.
  EXPECT_EQ(raw_exchange(server_.port(), "NONSENSE\r\n\r\n"), kNoAnswer);
  // Refused before the body is read: httplib would not cap it.
  EXPECT_EQ(raw_exchange(server_.port(),
                         "POST /snq/v1/events HTTP/1.1\r\nHost: x\r\n"
                         "Content-Type: application/json\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
            411);
  // A body with no Content-Length and no chunking is refused the same way, with 411.
  EXPECT_EQ(raw_exchange(server_.port(),
                         "POST /snq/v1/events HTTP/1.1\r\nHost: x\r\n"
                         "Content-Type: application/json\r\n\r\n{}"),
            411);
  // Neither 411 case wrote a batch.
  EXPECT_EQ(count_rows(db_, "batches"), 0);

  // And the server still serves.
  const auto good = client.Post(kPath, body_with([](auto&, auto&) {}), kJson);
  // A good post after every refusal shows the server kept serving.
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
}

TEST_F(EventEndpoint, MalformedRequestHeadsAreRefused) {
  // Leaves Content-Length out, so each case adds its own, possibly malformed, length.
  const std::string start = "POST /snq/v1/events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
  std::string many_headers;
  // Header lines run from 15 to 18 bytes, about 70,900 bytes in all, which puts the head past 64
  // KiB.
  for (int i = 0; i < 4000; ++i) many_headers += "X-" + std::to_string(i) + ": aaaaaaaa\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"length with letters", start + "Content-Length: 2abc\r\n\r\n{}", 400},
      {"signed length", start + "Content-Length: +2\r\n\r\n{}", 400},
      {"negative length", start + "Content-Length: -1\r\n\r\n{}", 400},
      {"list of lengths", start + "Content-Length: 2, 2\r\n\r\n{}", 400},
      {"two lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"blank before the colon", start + "Content-Length : 2\r\n\r\n{}", 400},
      {"folded header", start + "Content-Length: 2\r\n X-More: 1\r\n\r\n{}", 400},
      {"control byte in a value", start + "X-A: a\x01b\r\nContent-Length: 2\r\n\r\n{}", 400},
      {"target without a slash", "POST snq/v1/events HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 400},
      // libmicrohttpd's own answer (HTTP Version Not Supported), before any of ours.
      {"unknown version", "POST /snq/v1/events HTTP/2.0\r\nContent-Length: 2\r\n\r\n{}", 505},
      {"body shorter than its length", start + "Content-Length: 10\r\n\r\n{}", kNoAnswer},
      {"head over 64 KiB", start + many_headers + "Content-Length: 2\r\n\r\n{}", 431},
      // Coding names are case-insensitive: this body reaches the batch checks, which refuse it.
      {"identity in capitals", start + "Content-Encoding: IDENTITY\r\nContent-Length: 2\r\n\r\n{}", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Raw bytes are needed because httplib's client would not write these heads.
    EXPECT_EQ(raw_exchange(server_.port(), c.request), c.status);
  }
  // None of the malformed heads reached storage.
  EXPECT_EQ(count_rows(db_, "batches"), 0);
}

// Clients that hold connections open (sending nothing, or a header line now and then) neither
// keep others from being served nor keep the server from stopping.
TEST(HttpFront, SlowClientsDoNotHoldUpOthersOrTheStop) {
  test::TempDir dir;
  // Held through a unique_ptr so reset() can stop the server partway through the test and time the
  // stop.
  auto server = std::make_unique<test::RunningServer>(dir.file("events.db"));
  std::vector<int> slow;
  // Twenty connections send part of a head and then stall; the other twenty send nothing.
  for (int i = 0; i < 40; ++i) {
    const int fd = test::connect_loopback(server->port());
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) {
      const std::string part = "POST /snq/v1/events HTTP/1.1\r\nX-Slow: 1\r\n";
      // MSG_NOSIGNAL keeps a write to a connection the server has closed from raising SIGPIPE in
      // the test.
      send(fd, part.data(), part.size(), MSG_NOSIGNAL);
    }
    slow.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  httplib::Client client = server->client();
  const auto good = client.Post(kPath, body_with([](auto&, auto&) {}), kJson);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200);
  // The good post must finish within 5 s despite the 40 held connections.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  const auto stopping = std::chrono::steady_clock::now();
  server.reset();  // stops and joins while the slow clients are still connected
  // Stopping must also take under 5 s; the slow sockets are closed only afterwards, so the stop
  // cannot wait for them to go.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
  for (int fd : slow) close(fd);
}

// Kinds 1, 2 and 4; key 55 twice with a file each, one of them capped.
TEST_F(EventEndpoint, StoresAGoodBatchAsSentAndPrintsIt) {
  Json::Value kind1 = record_json(record_id(0xa1), 1);
  // Replacing ints drops the record_json default. Fields are appended instead, so the default
  // entry 51 stays first, as the expected line shows.
  kind1["ints"] = Json::arrayValue;
  kind1["ints"].append(pair(50, 4));
  kind1["ints"].append(pair(53, -1));
  kind1["fields"].append(pair(52, base64_encode("h\xC3\xA9llo")));
  // The length argument keeps the embedded NUL, which a plain literal conversion would cut at.
  kind1["fields"].append(pair(54, base64_encode(std::string("\xFF\0z", 3))));

  Json::Value kind2 = record_json(record_id(0xa2), 2);
  // The only record whose time differs from the record_json default.
  kind2["time"] = 1797080002;
  kind2["ints"] = Json::arrayValue;
  kind2["fields"] = Json::arrayValue;

  std::string capped(kMaxFileBytes, '\0');
  // Fills exactly kMaxFileBytes bytes with i*7 mod 256, so a truncated, shifted or reordered file
  // shows up in the byte comparison.
  for (std::size_t i = 0; i < capped.size(); ++i) capped[i] = static_cast<char>(i * 7);
  Json::Value kind4 = record_json(record_id(0xa4), 4);
  // A quote in the value tests escaping in the printed line.
  kind4["fields"][0][1] = base64_encode("ab\"c");
  kind4["fields"].append(pair(55, base64_encode("C:\\Users\\a\\crash.dmp")));
  kind4["fields"].append(pair(55, base64_encode("C:\\Users\\a\\setup.log")));
  Json::Value dump(Json::objectValue);
  dump["key"] = 55;
  dump["name"] = "crash.dmp";
  // 3 << 20 is 3145728, the declared size. The expected line prints it next to a stored count of
  // 1048576, the length of `capped`.
  dump["size"] = 3 << 20;
  dump["truncated"] = true;
  dump["content"] = base64_encode(capped);
  kind4["files"].append(dump);
  // Copies dump so both files share key 55, matching the two key-55 fields.
  Json::Value log = dump;
  log["name"] = "setup.log";
  log["size"] = 5;
  log["truncated"] = false;
  log["content"] = base64_encode("hello");
  kind4["files"].append(log);

  Json::Value batch = batch_json({kind1, kind2, kind4});
  batch["dropped"] = 3;
  httplib::Client client = server_.client();
  const auto result = client.Post(kPath, to_text(batch), kJson);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The ack lists the record ids in the order they were sent.
  EXPECT_EQ(result->body, "{\"acked\": [\"" + record_id(0xa1) + "\", \"" + record_id(0xa2) +
                              "\", \"" + record_id(0xa4) + "\"]}");

  // Expected printed lines: seq runs 1 to 3 in record order, fields appear as decoded text with
  // JSON escapes for the quote, backslash and NUL, and files show the declared size beside the
  // stored byte count without content.
  const std::vector<std::string> expected = {
      R"({"seq": 1, "id": "000000000000000000000000000000a1", "kind": 1, "app_id": "83354750", )"
      R"("app_name": "win_installer", "mid": "0123456789abcdef0123456789abcdef", )"
      R"("time": 1797080000, "received": 1797080001, "ints": [[50, 4], [53, -1]], )"
      R"("fields": [[51, "0001"], [52, "héllo"], [54, "�\u0000z"]], "files": []})",
      R"({"seq": 2, "id": "000000000000000000000000000000a2", "kind": 2, "app_id": "83354750", )"
      R"("app_name": "win_installer", "mid": "0123456789abcdef0123456789abcdef", )"
      R"("time": 1797080002, "received": 1797080001, "ints": [], "fields": [], "files": []})",
      R"({"seq": 3, "id": "000000000000000000000000000000a4", "kind": 4, "app_id": "83354750", )"
      R"("app_name": "win_installer", "mid": "0123456789abcdef0123456789abcdef", )"
      R"("time": 1797080000, "received": 1797080001, "ints": [[50, 2]], )"
      R"("fields": [[51, "ab\"c"], [55, "C:\\Users\\a\\crash.dmp"], [55, "C:\\Users\\a\\setup.log"]], )"
      R"("files": [{"key": 55, "name": "crash.dmp", "size": 3145728, "stored": 1048576, "truncated": true}, )"
      R"({"key": 55, "name": "setup.log", "size": 5, "stored": 5, "truncated": false}]})",
  };
  EXPECT_EQ(test::event_lines(server_.store()), expected);

  std::vector<std::string> contents;
  std::vector<std::string> binary_field;
  {
    // A second store on the same file, opened in kExisting mode and scoped, so it is closed before
    // the raw SQLite handle opens.
    EventStore reader(db_, EventStore::Mode::kExisting);
    reader.for_each_event([&](const StoredEvent& e) {
      // For the kind-1 record, index 0 is key 51, 1 is key 52 and 2 is key 54. This checks that
      // the raw bytes with the NUL survive, which the printed line cannot show.
      if (e.kind == 1) binary_field.push_back(e.fields[2].second);
    });
  }
  EXPECT_EQ(binary_field, std::vector<std::string>{std::string("\xFF\0z", 3)});
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // Reads event_files directly because the printed lines leave out file content; ordering by event
  // then pos gives dump before log.
  ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT content FROM event_files ORDER BY event, pos", -1,
                               &stmt, nullptr),
            SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    contents.emplace_back(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  // Uses == rather than EXPECT_EQ, so a mismatch does not print a megabyte of bytes.
  EXPECT_TRUE(contents == (std::vector<std::string>{capped, "hello"})) << "file contents differ";

  std::vector<std::int64_t> dropped;
  server_.store().for_each_batch([&](const StoredBatch& b) { dropped.push_back(b.dropped); });
  // The batch-level dropped count is stored as sent.
  EXPECT_EQ(dropped, std::vector<std::int64_t>{3});
}

TEST_F(EventEndpoint, RepeatedBatchIsAckedAgainAndStoredOnce) {
  // Record 1 appears twice in this one batch, so even the first post stores only two events.
  const std::string body = to_text(batch_json(
      {record_json(record_id(1), 1), record_json(record_id(2), 2), record_json(record_id(1), 1)}));
  httplib::Client client = server_.client();
  const auto first = client.Post(kPath, body, kJson);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::vector<std::string> stored = test::event_lines(server_.store());
  // Two, not three: the repeat within the batch is not stored again.
  EXPECT_EQ(stored.size(), 2u);

  const auto again = client.Post(kPath, body, kJson);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The repeat gets the same ack body as the first post.
  EXPECT_EQ(again->body, first->body);
  EXPECT_EQ(test::event_lines(server_.store()), stored);
  // One int row per stored event; the count would grow if the repeat wrote child rows.
  EXPECT_EQ(count_rows(db_, "event_ints"), 2);
  // Each post is kept as a batch row even when every record in it is a duplicate.
  EXPECT_EQ(count_rows(db_, "batches"), 2);
}

TEST_F(EventEndpoint, ConcurrentBatchesAreAllStored) {
  // 8 clients × 6 batches × 25 records gives 1200 events in 48 batches.
  constexpr int kClients = 8, kBatches = 6, kRecords = 25;
  std::atomic<int> acked{0};
  std::atomic<bool> writing{true};
  std::atomic<int> read_failures{0};
  // `server events` may read while the server writes.
  std::thread reader([&] {
    EventStore store(db_, EventStore::Mode::kExisting);
    while (writing) {
      try {
        store.for_each_batch([](const StoredBatch&) {});
      } catch (const StoreError&) {
        ++read_failures;
      }
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      httplib::Client client = server_.client();
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Json::Value> records;
        std::string expected = "{\"acked\": [";
        for (int r = 0; r < kRecords; ++r) {
          // r and b stay below 100, so t*10000 + b*100 + r is unique per record; for example t=3,
          // b=5, r=7 gives 30507.
          const std::string id = record_id(t * 10000 + b * 100 + r);
          // Alternates kinds 1 and 2 within each batch.
          records.push_back(record_json(id, 1 + r % 2));
          expected += (r ? ", \"" : "\"") + id + "\"";
        }
        const auto result = client.Post(kPath, to_text(batch_json(records)), kJson);
        // Counts a batch only if its ack lists exactly its 25 ids in order.
        if (result && result->status == 200 && result->body == expected + "]}") ++acked;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  // Stops the reader only after every client has joined, so reads overlap all the writes.
  writing = false;
  reader.join();
  EXPECT_EQ(acked, kClients * kBatches);
  EXPECT_EQ(read_failures, 0);
  EXPECT_EQ(count_rows(db_, "events"), kClients * kBatches * kRecords);
  // Equal to the event count because each record_json record carries one field.
  EXPECT_EQ(count_rows(db_, "event_fields"), kClients * kBatches * kRecords);
  EXPECT_EQ(count_rows(db_, "batches"), kClients * kBatches);
}

}  // namespace
}  // namespace talvo::server

namespace talvo::server {
namespace {

using test::batch_json;
using test::record_id;
using test::record_json;
using test::to_text;

// "name{labels}" -> value, from the Prometheus text.
std::map<std::string, double> read_metrics(const std::string& text) {
  std::map<std::string, double> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Skips blank lines and the # HELP and # TYPE lines.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last space. For example `talvo_open_connections 4` maps
    // "talvo_open_connections" to 4, and the labels stay part of the key.
    const std::size_t space = line.rfind(' ');
    values[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return values;
}

// Kind-1 records with the given ids; equal id lists give equal bodies, which the duplicate counts
// rely on.
std::string batch_of(std::initializer_list<int> ids) {
  std::vector<Json::Value> records;
  for (int id : ids) records.push_back(record_json(record_id(id), 1));
  return to_text(batch_json(records));
}

TEST(HttpFront, HealthFollowsTheDatabaseHook) {
  test::TempDir dir;
  // Atomic because the hook runs on a server thread while the test changes it.
  std::atomic<int> database{1};  // 1 answers, 0 does not, -1 throws
  test::RunningServer server(dir.file("events.db"), [&](HttpServerOptions& options) {
    // The hook either answers, does not answer, or throws; a throw must also map to 503.
    options.database_answers = [&] {
      if (database < 0) throw std::runtime_error("connection lost");
      return database == 1;
    };
  });
  httplib::Client client = server.client();
  struct Case {
    int database;
    int status;
  };
  // Ends with 1 again to show health recovers after a failing or throwing hook.
  for (const Case& c : {Case{1, 200}, Case{0, 503}, Case{-1, 503}, Case{1, 200}}) {
    SCOPED_TRACE(c.database);
    database = c.database;
    const auto answer = client.Get("/healthz");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    // JSON content type on both the 200 and the 503 answers.
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    if (c.status != 200) {
      EXPECT_TRUE(is_error_json(answer->body)) << answer->body;
    }
  }
  const auto post = client.Post("/healthz", "{}", kJson);
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // A 405 names the one method the path allows.
  EXPECT_EQ(post->get_header_value("Allow"), "GET");
  const auto get_events = client.Get(kPath);
  ASSERT_TRUE(get_events);
  // The events path allows only POST.
  EXPECT_EQ(get_events->get_header_value("Allow"), "POST");
}

TEST(HttpFront, MetricsCountRequestsEventsDuplicatesAndDatabaseErrors) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  test::RunningServer server(db);
  httplib::Client client = server.client();
  // Records 1 and 2; the same again (both duplicates); 2 and 3 (one of each).
  for (const std::string& body : {batch_of({1, 2}), batch_of({1, 2}), batch_of({2, 3})}) {
    const auto answer = client.Post(kPath, body, kJson);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }
  // A malformed body adds one 400 to the events path series.
  ASSERT_EQ(client.Post(kPath, "{", kJson)->status, 400);
  // Each path a client makes up is counted as "other": the set of series cannot grow.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.Get("/made-up/" + std::to_string(i))->status, 404);

  // A writer that holds the database longer than the store waits makes a batch fail.
  sqlite3* blocker = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &blocker), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock, so the server's commit waits and then fails.
  ASSERT_EQ(sqlite3_exec(blocker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto refused = client.Post(kPath, batch_of({4}), kJson);
  // Releases the lock before asserting, so a failed assertion cannot leave the database locked for
  // later requests.
  sqlite3_exec(blocker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(blocker);
  ASSERT_TRUE(refused);
  // A database failure is answered with 503.
  EXPECT_EQ(refused->status, 503);

  // Held connections show in the gauge (with the one asking).
  std::vector<int> held;
  // Three idle connections that stay open while the metrics are read.
  for (int i = 0; i < 3; ++i) held.push_back(test::connect_loopback(server.port()));
  std::map<std::string, double> m;
  std::string text;
  // Retries for up to 40 × 50 ms = 2 s, because earlier connections are counted out only after the
  // server closes them.
  for (int tries = 0; tries < 40; ++tries) {
    const auto answer = client.Get("/metrics");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    text = answer->body;
    m = read_metrics(text);
    // The three held and the one asking; earlier ones are counted out just after they close.
    if (m["talvo_open_connections"] == 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int fd : held) close(fd);

  // Ids 1, 2 and 3 were stored once each.
  EXPECT_EQ(m["talvo_events_stored_total"], 3);
  // Duplicates are 1 and 2 in the second batch plus 2 in the third, making 3.
  EXPECT_EQ(m["talvo_events_duplicate_total"], 3);
  // Only the three committed batches are timed; the 400 and the locked 503 add nothing.
  EXPECT_EQ(m["talvo_batch_commit_seconds_count"], 3);
  EXPECT_EQ(m["talvo_batch_commit_seconds_bucket{le=\"+Inf\"}"], 3);
  EXPECT_GT(m["talvo_batch_commit_seconds_sum"], 0);
  // The locked batch is the one database error.
  EXPECT_EQ(m["talvo_database_errors_total"], 1);
  EXPECT_EQ(m["talvo_http_requests_total{path=\"/snq/v1/events\",status=\"200\"}"], 3);
  EXPECT_EQ(m["talvo_http_requests_total{path=\"/snq/v1/events\",status=\"400\"}"], 1);
  EXPECT_EQ(m["talvo_http_requests_total{path=\"/snq/v1/events\",status=\"503\"}"], 1);
  // All 20 made-up paths land in the single "other" series.
  EXPECT_EQ(m["talvo_http_requests_total{path=\"other\",status=\"404\"}"], 20);
  // No requested path text leaks into the metrics output.
  EXPECT_EQ(text.find("made-up"), std::string::npos);
  EXPECT_EQ(m["talvo_open_connections"], 4);
  // Buckets are cumulative and end at the count.
  double previous = 0;
  for (double bound : Metrics::kCommitBuckets) {
    char le[64];
    // %.17g prints each bound with enough digits to round-trip, which is how the test expects
    // bucket labels to be written.
    std::snprintf(le, sizeof le, "talvo_batch_commit_seconds_bucket{le=\"%.17g\"}", bound);
    ASSERT_TRUE(m.count(le)) << le;
    EXPECT_GE(m[le], previous);
    previous = m[le];
  }
  // The last bucket is at most the count of 3.
  EXPECT_LE(previous, 3);
}

// One line a request: time, client, method, path, status, bytes, milliseconds. The client is the
// peer unless the peer is a trusted proxy.
TEST(HttpFront, AccessLogNamesTheClientAndTrustsOnlyConfiguredProxies) {
  test::TempDir dir;
  const std::string log_path = dir.file("access.log");
  // Opened for append with close-on-exec; the LineLog below writes through this descriptor.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  LineLog log(log_fd);
  test::RunningServer server(dir.file("events.db"), [&](HttpServerOptions& options) {
    options.log = &log;
    options.trusted_proxies = {"127.0.0.3"};
  });

  struct Case {
    const char* from;
    std::string head;  // extra header lines
    std::string path;
    const char* client;
    const char* logged_path;
    int status;
  };
  // A trusted peer names the rightmost X-Forwarded-For entry, skipping entries that are themselves
  // trusted proxies, across repeated headers too. It falls back to itself when the entry is not an
  // address. A non-ASCII path gets 400 and is logged with lower-case \x escapes.
  const Case cases[] = {
      {"127.0.0.1", "X-Forwarded-For: 203.0.113.9\r\n", "/healthz", "127.0.0.1", "/healthz", 200},
      {"127.0.0.2", "X-Real-IP: 203.0.113.9\r\n", "/healthz", "127.0.0.2", "/healthz", 200},
      {"127.0.0.3", "X-Forwarded-For: 203.0.113.9\r\n", "/healthz", "203.0.113.9", "/healthz", 200},
      {"127.0.0.3", "X-Forwarded-For: 198.51.100.1, 203.0.113.9\r\n", "/healthz", "203.0.113.9",
       "/healthz", 200},
      {"127.0.0.3", "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 127.0.0.3\r\n", "/healthz",
       "198.51.100.1", "/healthz", 200},
      {"127.0.0.3", "X-Real-IP: 2001:db8::1\r\n", "/healthz", "2001:db8::1", "/healthz", 200},
      {"127.0.0.3", "X-Forwarded-For: unknown\r\n", "/healthz", "127.0.0.3", "/healthz", 200},
      {"127.0.0.3", "", "/no/such", "127.0.0.3", "/no/such", 404},
      {"127.0.0.1", "", "/caf\xC3\xA9", "127.0.0.1", "/caf\\xc3\\xa9", 400},
  };
  for (const Case& c : cases) {
    const std::string answer = test::raw_exchange(
        server.port(), "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n", c.from);
    ASSERT_EQ(test::status_of(answer), c.status) << c.path;
  }

  // Lines are written when the answer is out; wait for the last.
  const auto read_lines = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  std::vector<std::string> lines;
  // Polls for up to 100 × 20 ms = 2 s, because each line is written only after its answer is sent.
  for (int tries = 0; tries < 100 && lines.size() < std::size(cases); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = read_lines();
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  // Groups: the date and time parts, client, method, path, status and body bytes; the milliseconds
  // field is only matched.
  const std::regex format(
      R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.\d{3}Z (\S+) (\S+) (\S+) (\d{3}) (\d+) \d+\.\d{3}$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, format));
    std::tm when{};
    when.tm_year = std::stoi(m[1]) - 1900;
    when.tm_mon = std::stoi(m[2]) - 1;
    when.tm_mday = std::stoi(m[3]);
    when.tm_hour = std::stoi(m[4]);
    when.tm_min = std::stoi(m[5]);
    when.tm_sec = std::stoi(m[6]);
    // The stamp is read as UTC with timegm and must lie within 60 s of now.
    EXPECT_LT(std::abs(timegm(&when) - std::time(nullptr)), 60);
    EXPECT_EQ(m[7], cases[i].client);
    EXPECT_EQ(m[8], "GET");
    EXPECT_EQ(m[9], cases[i].logged_path);
    EXPECT_EQ(std::stoi(m[10]), cases[i].status);
    // The byte count equals the length of the body the server sends for that status.
    const std::string body = cases[i].status == 200   ? "{\"status\": \"ok\"}"
                             : cases[i].status == 404 ? error_body("not found")
                                                      : error_body("bad request");
    EXPECT_EQ(m[11], std::to_string(body.size()));
  }

  // Many threads at once still give whole lines.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // 8 × 25 = 200 health requests from concurrent threads.
      for (int i = 0; i < kEach; ++i) test::raw_exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    });
  }
  for (std::thread& t : threads) t.join();
  const std::size_t expected = std::size(cases) + kThreads * kEach;
  for (int tries = 0; tries < 100 && lines.size() < expected; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lines = read_lines();
  }
  ASSERT_EQ(lines.size(), expected);
  // Every line still matches in full, so no two writes were interleaved.
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
  close(log_fd);
}

// A client may hold only so many connections, a silent or stalled one is dropped after the idle
// time-out, and a trusted proxy, which carries many clients, is not limited.
TEST(HttpFront, ConnectionsArePerClientLimitedAndIdleOnesDropped) {
  test::TempDir dir;
  test::RunningServer server(dir.file("events.db"), [](HttpServerOptions& options) {
    // Four connections per client, and a 3 s idle time-out.
    options.connections_per_client = 4;
    options.idle_timeout_seconds = 3;
    options.trusted_proxies = {"127.0.0.3"};
  });
  const auto closed_within = [](int fd, int ms) {
    // Reports a close if the socket becomes readable within `ms` and recv returns 0 or an error.
    // With ms = 0 it checks only the present state.
    pollfd p{fd, POLLIN, 0};
    char byte;
    return poll(&p, 1, ms) == 1 && recv(fd, &byte, 1, 0) <= 0;
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> held;
  // Three silent connections; together with the stalled one below, they fill the limit of 4.
  for (int i = 0; i < 3; ++i) held.push_back(test::connect_loopback(server.port()));
  // The fourth stalls in its body.
  const std::string head = "POST /snq/v1/events HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
  held.push_back(test::connect_loopback(server.port()));
  // A head promising 100 bytes followed by a single body byte stalls the request inside its body.
  send(held.back(), head.data(), head.size(), MSG_NOSIGNAL);
  std::vector<int> proxied;
  // Ten connections from the trusted proxy, more than the limit of 4; they must all stay open.
  for (int i = 0; i < 10; ++i) proxied.push_back(test::connect_loopback(server.port(), "127.0.0.3"));
  // Gives the server time to register every connection before the fifth arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const int fifth = test::connect_loopback(server.port());
  // The fifth connection from the same address is closed at once rather than served.
  EXPECT_TRUE(closed_within(fifth, 1000)) << "a fifth connection of one client is refused";
  close(fifth);
  // Another client, and a client behind the proxy, are served meanwhile.
  EXPECT_EQ(test::status_of(test::raw_exchange(server.port(), test::event_request(batch_of({1})), "127.0.0.2")), 200);
  EXPECT_EQ(test::status_of(test::raw_exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.3")), 200);
  // The proxy's connections are still open.
  for (int fd : proxied) EXPECT_FALSE(closed_within(fd, 0));

  // 6 s covers the 3 s time-out plus scheduling slack.
  for (int fd : held) EXPECT_TRUE(closed_within(fd, 6000)) << "dropped after the idle time-out";
  // Over 2 s shows the connections were dropped by the time-out, not early.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  for (int fd : held) close(fd);
  for (int fd : proxied) close(fd);
  // Their places are free again (the server counts a connection out just after closing it).
  int status = -1;
  // Retries for up to a second, because places free only once the server counts the connections
  // out.
  for (int tries = 0; tries < 20 && status != 200; ++tries) {
    if (tries) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = test::status_of(test::raw_exchange(server.port(), test::event_request(batch_of({2}))));
  }
  EXPECT_EQ(status, 200);
}

// Bodies and their decoding (about twice a body) share one memory budget: an upload that would
// overrun it is refused with 503 and Retry-After (its body read away, not kept), while a small
// batch still fits.
TEST(HttpFront, BodiesShareABudgetAndOverrunsAreRefusedWithRetryAfter) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  // A 4 MiB budget shared by every body in flight.
  test::RunningServer server(db, [](HttpServerOptions& options) { options.body_budget = 4u << 20; });
  // A valid batch padded with blanks to 1.5 MiB.
  std::string large = batch_of({7});
  // 3u << 19 is 1572864 bytes, that is 1.5 MiB.
  large.append((3u << 19) - large.size(), ' ');
  const std::string large_request = test::event_request(large);

  // The first large upload is held with most of its body in.
  const int first = test::connect_loopback(server.port());
  // Withholds the last 1000 bytes, so the first upload stays in flight and keeps its share of the
  // budget.
  const std::size_t held_back = 1000;
  ASSERT_EQ(send(first, large_request.data(), large_request.size() - held_back, MSG_NOSIGNAL),
            static_cast<ssize_t>(large_request.size() - held_back));
  // Lets the server read most of the first body before the second arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  // Sent from another address, so the per-client limit plays no part; at about twice 1.5 MiB, the
  // held upload leaves less than a second large one needs.
  const std::string second = test::raw_exchange(server.port(), large_request, "127.0.0.2");
  EXPECT_EQ(test::status_of(second), 503) << second.substr(0, 200);
  EXPECT_NE(second.find("\r\nRetry-After: 5\r\n"), std::string::npos) << second.substr(0, 200);
  // The refusal body is the usual error JSON, found after the blank line that ends the head.
  EXPECT_TRUE(is_error_json(second.substr(second.find("\r\n\r\n") + 4)));
  // A small batch still fits the remaining budget.
  EXPECT_EQ(test::status_of(test::raw_exchange(server.port(), test::event_request(batch_of({8})), "127.0.0.2")), 200);

  // The held upload completes and is stored; then the budget is whole again.
  send(first, large_request.data() + large_request.size() - held_back, held_back, MSG_NOSIGNAL);
  // Closing the write side signals the end of the request; the loop then reads until the server
  // closes.
  shutdown(first, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(first, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(first);
  EXPECT_EQ(test::status_of(answer), 200);
  // Once the first upload is stored, the same large upload fits again.
  EXPECT_EQ(test::status_of(test::raw_exchange(server.port(), large_request)), 200);
  // Records 7 and 8 each stored once; the second upload of record 7 is a duplicate.
  EXPECT_EQ(count_rows(db, "events"), 2);
}

// Arrays over their limits are refused from a scan of the body, with the answer the full check
// gives, before any tree is built.
TEST(HttpFront, OversizedArraysAreRefusedBeforeDecoding) {
  test::TempDir dir;
  test::RunningServer server(dir.file("events.db"));
  std::string tiny_records = R"({"app_id":"83354750","app_name":"win_installer","mid":")" +
                             std::string(test::kMid) + R"(","dropped":0,"records":[)";
  while (tiny_records.size() < kMaxBodyBytes - 100) tiny_records += "{},";
  tiny_records += "{}]}";
  std::string many_ints = batch_of({1});
  ASSERT_NE(many_ints.find("\"ints\":["), std::string::npos) << many_ints;
  // The offset of 8 skips `"ints":[`, so the pairs go in first; this needs compact serialization,
  // which the assertion above checks.
  const std::size_t ints = many_ints.find("\"ints\":[") + 8;
  std::string pairs;
  while (pairs.size() < (4u << 20)) pairs += "[50,1],";
  many_ints.insert(ints, pairs);
  std::string flat = "{\"x\":[";
  while (flat.size() < kMaxBodyBytes - 100) flat += "1,";
  flat += "1]}";

  struct Case {
    const char* name;
    const std::string& body;
    std::string error;
  };
  const Case cases[] = {
      {"a million tiny records", tiny_records, "records: more than 1000 entries"},
      {"a million ints", many_ints, "records[0].ints: more than 256 entries"},
      {"four million numbers", flat, "body: more than 1000000 JSON values"},
  };
  httplib::Client client = server.client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const auto answer = client.Post(kPath, c.body, kJson);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    // The exact message names the first limit the scan hits.
    EXPECT_EQ(answer->body, error_body(c.error));
    // Decoding any of these whole takes over a second and hundreds of megabytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(800));
  }
}

}  // namespace
}  // namespace talvo::server
