// Shared fixtures of the server tests: a temporary folder, the server on a free loopback port,
// upload bodies built as JSON values, and row counts read straight from SQLite.
#pragma once

#include <httplib.h>
#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "event_store.h"
#include "http_server.h"
#include "package_envelope.h"

namespace talvo::server::test {

// Fixed "received" time of the in-process server, so printed lines can be compared whole.
inline constexpr std::int64_t kReceived = 1797080001;
inline constexpr char kMid[] = "0123456789abcdef0123456789abcdef";

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RunningServer {
 public:
  // The package endpoint is served when `keys` is given.
  explicit RunningServer(const std::string& db, const PackageKeys* keys = nullptr,
                         const std::string& catalog = {});
  // With options of the test's own (limits, hooks, a log).
  RunningServer(const std::string& db, const std::function<void(HttpServerOptions&)>& tune);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  int port() const { return port_; }
  httplib::Client client() const;
  EventStore& store() { return store_; }
  const Metrics& metrics() const { return http_.metrics(); }

 private:
  EventStore store_;
  HttpServer http_;
  int port_ = -1;
  std::thread thread_;
};

// A socket connected to the loopback port from the loopback address `from` (any of 127.0.0.0/8,
// so that tests can play several clients), or -1.
int connect_loopback(int port, const char* from = "127.0.0.1");
// Sends `request` as is, ends the sending side and returns all that comes back (empty when the
// connection is closed without an answer).
std::string raw_exchange(int port, const std::string& request, const char* from = "127.0.0.1");
// The status of an HTTP/1.1 answer, or -1.
int status_of(const std::string& answer);
// A POST of `body` to the event endpoint, as the installer writes it.
std::string event_request(const std::string& body);

std::int64_t count_rows(const std::string& db, const std::string& table);

std::vector<std::string> event_lines(EventStore& store);

// "000...0n": a valid record id per number.
std::string record_id(int n);

// A small valid record and a batch of records from app 83354750 on machine kMid.
Json::Value record_json(const std::string& id, int kind);
Json::Value batch_json(const std::vector<Json::Value>& records);
std::string to_text(const Json::Value& value);

}  // namespace talvo::server::test
