/*
 * Creates a throwaway PostgreSQL database for each PgTestDatabase on the cluster that
 * TALVO_TEST_PG_URI names, and drops it in the destructor. exec, row and scalar each open a
 * short-lived connection through connect and run one statement through run, which throws with the
 * SQL and the server's message when the statement fails. PgSession instead keeps one connection
 * open across statements. with_database turns the cluster URI into the per-test URI.
 */
#include "pg_test_db.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace talvo::server::test {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

Connection connect(const std::string& uri) {
  // The URI is passed as dbname with expand_dbname set, so libpq reads it as a full connection
  // string. Settings it contains come after connect_timeout and override the 10-second default.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", uri.c_str(), nullptr};
  Connection conn(PQconnectdbParams(keys, values, 1), PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + uri + ": " + PQerrorMessage(conn.get()));
  }
  // A no-op notice processor keeps notices, such as the one from DROP DATABASE IF EXISTS, out of
  // the test output.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  return conn;
}

Result run(PGconn* conn, const std::string& sql) {
  Result result(PQexec(conn, sql.c_str()), PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  return result;
}

// Empty when the variable is unset, which available() reads as "skip the PostgreSQL cases".
std::string cluster_uri() {
  const char* uri = std::getenv("TALVO_TEST_PG_URI");
  return uri ? uri : "";
}

}  // namespace

std::string with_database(const std::string& uri, const std::string& name) {
  const std::size_t scheme = uri.find("://");
  if (scheme == std::string::npos) throw std::runtime_error("not a URI: " + uri);
  const std::size_t query = uri.find('?', scheme + 3);
  // min picks the query start when a '/' appears only inside the query. When neither is present,
  // both finds are npos and the whole URI is kept.
  const std::size_t authority_end = std::min(uri.find('/', scheme + 3), query);
  const std::string rest = query == std::string::npos ? "" : uri.substr(query);
  return uri.substr(0, authority_end) + "/" + name + rest;
}

bool PgTestDatabase::available() { return !cluster_uri().empty(); }

PgTestDatabase::PgTestDatabase() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // Process id, a per-process counter and a random number keep names apart across parallel test
  // processes and repeated fixtures. The name holds only lower-case letters, digits and
  // underscores, so it is spliced into the SQL unquoted.
  name_ = "talvo_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 100000);
  Connection admin = connect(cluster_uri());
  run(admin.get(), "CREATE DATABASE " + name_);
  uri_ = with_database(cluster_uri(), name_);
}

// WITH (FORCE) ends connections still open to the database, such as a PgSession that is not yet
// destroyed. Errors are swallowed because a destructor must not throw.
PgTestDatabase::~PgTestDatabase() {
  try {
    Connection admin = connect(cluster_uri());
    run(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // A database left behind lives in the test cluster only.
  }
}

// Each call uses a new connection, so SET, open transactions and locks do not carry over to the
// next call; PgSession exists for that.
void PgTestDatabase::exec(const std::string& sql) const { run(connect(uri_).get(), sql); }

std::vector<std::string> PgTestDatabase::row(const std::string& sql) const {
  Connection conn = connect(uri_);
  Result result = run(conn.get(), sql);
  std::vector<std::string> values;
  if (PQntuples(result.get()) == 0) return values;
  // Values come back in text form, and a NULL column reads as an empty string.
  for (int i = 0; i < PQnfields(result.get()); ++i) values.push_back(PQgetvalue(result.get(), 0, i));
  return values;
}

std::int64_t PgTestDatabase::scalar(const std::string& sql) const {
  const std::vector<std::string> values = row(sql);
  if (values.empty()) throw std::runtime_error("no row: " + sql);
  // std::stoll throws when the first column is not a number.
  return std::stoll(values[0]);
}

// release() hands the connection to the raw pointer that the destructor closes with PQfinish.
PgSession::PgSession(const std::string& uri) : conn_(connect(uri).release()) {}
PgSession::~PgSession() { PQfinish(conn_); }
void PgSession::exec(const std::string& sql) { run(conn_, sql); }

}  // namespace talvo::server::test
