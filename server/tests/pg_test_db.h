// A fresh PostgreSQL database per test on the cluster that TALVO_TEST_PG_URI names (started by
// scripts/lib/postgres.sh), dropped again at the end; plus plain SQL on it for the checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct pg_conn;

namespace talvo::server::test {

class PgTestDatabase {
 public:
  // False when TALVO_TEST_PG_URI is not set: the PostgreSQL cases are then skipped.
  static bool available();

  PgTestDatabase();  // throws std::runtime_error
  ~PgTestDatabase();
  PgTestDatabase(const PgTestDatabase&) = delete;
  PgTestDatabase& operator=(const PgTestDatabase&) = delete;

  const std::string& uri() const { return uri_; }

  void exec(const std::string& sql) const;
  // The first row's columns as text, empty when there is no row.
  std::vector<std::string> row(const std::string& sql) const;
  std::int64_t scalar(const std::string& sql) const;

 private:
  std::string name_;
  std::string uri_;
};

// One connection kept open, for a transaction that holds locks while the test goes on.
class PgSession {
 public:
  explicit PgSession(const std::string& uri);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;
  void exec(const std::string& sql);

 private:
  ::pg_conn* conn_;
};

// `uri` with its database name replaced.
std::string with_database(const std::string& uri, const std::string& name);

}  // namespace talvo::server::test
