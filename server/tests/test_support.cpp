/*
 * Runs the HTTP server in-process and drives it from tests. TempDir gives a scratch folder that is
 * deleted on destruction. RunningServer opens the store, binds a free loopback port and runs the
 * server loop on its own thread until it is destroyed. Requests go either through an httplib
 * client or as raw bytes over a socket. Upload bodies are built as JSON values and written as
 * compact text, and results are read back as row counts from the SQLite file or as the store's
 * events in printed form.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base64.h"
#include "event_lines.h"

namespace talvo::server::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the folder.
  std::string pattern = (std::filesystem::temp_directory_path() / "talvo-server-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Uses the error_code overload, so a missing or partly undeletable folder does not throw from
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

HttpServerOptions options_for(const PackageKeys* keys, const std::string& catalog) {
  HttpServerOptions options;
  options.clock = [] { return kReceived; };
  // Short, so that a case that ends at the idle time-out (a body cut short) is quick.
  options.idle_timeout_seconds = 3;
  options.package_keys = keys;
  options.catalog = catalog;
  return options;
}

}  // namespace

RunningServer::RunningServer(const std::string& db, const PackageKeys* keys,
                             const std::string& catalog)
    : store_(db, EventStore::Mode::kCreate), http_(store_, options_for(keys, catalog)) {
  // Port 0 lets the system choose a free port; bind returns that port, or a value of 0 or less on
  // failure.
  port_ = http_.bind("127.0.0.1", 0);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { http_.run(); });
}

RunningServer::RunningServer(const std::string& db,
                             const std::function<void(HttpServerOptions&)>& tune)
    : store_(db, EventStore::Mode::kCreate),
      http_(store_, [&] {
        HttpServerOptions options = options_for(nullptr, {});
        tune(options);
        return options;
      }()) {
  port_ = http_.bind("127.0.0.1", 0);
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  thread_ = std::thread([this] { http_.run(); });
}

RunningServer::~RunningServer() {
  // run() returns only after stop, so join would hang if the two calls were swapped.
  http_.stop();
  thread_.join();
}

httplib::Client RunningServer::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(30);
  client.set_write_timeout(30);
  return client;
}

int connect_loopback(int port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // Binding the source address makes the connection come from `from`, while the destination stays
  // 127.0.0.1.
  inet_pton(AF_INET, from, &source.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string raw_exchange(int port, const std::string& request, const char* from) {
  const int fd = connect_loopback(port, from);
  if (fd < 0) return {};
  // After 10 s of silence recv fails and the loop ends, returning whatever arrived.
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Nothing more comes from this side; the answer must come all the same.
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  // Ends when the server closes (0) or on an error or time-out (-1).
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

int status_of(const std::string& answer) {
  // For example, "HTTP/1.1 413 ..." gives 413; an empty answer or any other prefix gives -1.
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}

std::string event_request(const std::string& body) {
  // Connection: close makes the server close after answering, which ends raw_exchange's read loop.
  return "POST /snq/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::int64_t count_rows(const std::string& db, const std::string& table) {
  sqlite3* handle = nullptr;
  std::int64_t count = -1;
  // Returns -1 when the open, prepare or step fails, for example when the table is missing.
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT count(*) FROM " + table;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      count = sqlite3_column_int64(stmt, 0);
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return count;
}

std::vector<std::string> event_lines(EventStore& store) {
  std::vector<std::string> lines;
  store.for_each_event(
      [&](const StoredEvent& event) { lines.push_back(format_event_line(event)); });
  return lines;
}

std::string record_id(int n) {
  char id[33];
  // n in zero-padded lowercase hex: 26 gives 30 zeros followed by "1a".
  std::snprintf(id, sizeof id, "%032x", n);
  return id;
}

Json::Value record_json(const std::string& id, int kind) {
  Json::Value record(Json::objectValue);
  record["id"] = id;
  record["kind"] = kind;
  record["time"] = Json::Int64{1797080000};
  Json::Value pair(Json::arrayValue);
  pair.append(50);
  pair.append(2);
  record["ints"].append(pair);
  // jsoncpp's append stores its own copy, so reusing `pair` leaves ints as [50, 2].
  pair[0] = 51;
  pair[1] = base64_encode("0001");
  record["fields"].append(pair);
  record["files"] = Json::Value(Json::arrayValue);
  return record;
}

Json::Value batch_json(const std::vector<Json::Value>& records) {
  Json::Value batch(Json::objectValue);
  batch["app_id"] = "83354750";
  batch["app_name"] = "win_installer";
  batch["mid"] = kMid;
  batch["dropped"] = 0;
  // Set before the loop so that an empty list still gives "records": [] and not null.
  batch["records"] = Json::Value(Json::arrayValue);
  for (const Json::Value& record : records) batch["records"].append(record);
  return batch;
}

std::string to_text(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  // Empty indentation writes the value on one line.
  writer["indentation"] = "";
  return Json::writeString(writer, value);
}

}  // namespace talvo::server::test
