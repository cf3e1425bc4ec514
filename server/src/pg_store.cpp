// The PostgreSQL engine, for several server instances on one database.
//
// - A record id is stored once across all instances: `event_ids` holds every id under a primary
//   key and a group's ids go in first with ON CONFLICT DO NOTHING; what comes back is what is new.
//   (The partitioned tables cannot carry that constraint: theirs must include the partition key.)
// - Events and their ints, fields and files are partitioned by the month of `received`, so a
//   month is one set of tables and its indexes stay small. A month's partitions are made when the
//   first batch of that month arrives, under an advisory lock, before the batch's transaction.
// - Rows go in as arrays (INSERT ... SELECT FROM unnest), a handful of statements per group of
//   batches however many records it has.
// - Migrations are numbered in `schema_migrations`, applied under a session advisory lock so
//   instances starting together apply each step once.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "store_engine.h"

namespace talvo::server {
namespace {

// One schema step: `migrate` runs every step whose version is above the database's highest
// recorded one, in array order, each followed by its row in `schema_migrations`.
struct Migration {
  int version;
  const char* sql;
};
// Never edit a step once released: add one.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE SEQUENCE batches_seq;
CREATE TABLE batches (
  seq bigint PRIMARY KEY,
  received bigint NOT NULL,
  app_id text NOT NULL,
  mid text NOT NULL,
  dropped bigint NOT NULL,
  counted_dropped bigint NOT NULL,
  records bigint NOT NULL,
  new_records bigint NOT NULL
);
ALTER SEQUENCE batches_seq OWNED BY batches.seq;
CREATE TABLE event_ids (id text PRIMARY KEY);
CREATE SEQUENCE events_seq;
CREATE TABLE events (
  seq bigint NOT NULL,
  id text NOT NULL,
  batch bigint NOT NULL,
  kind integer NOT NULL,
  app_id text NOT NULL,
  app_name text NOT NULL,
  mid text NOT NULL,
  time bigint NOT NULL,
  received bigint NOT NULL,
  PRIMARY KEY (seq, received)
) PARTITION BY RANGE (received);
ALTER SEQUENCE events_seq OWNED BY events.seq;
CREATE TABLE event_ints (
  received bigint NOT NULL,
  event bigint NOT NULL,
  pos integer NOT NULL,
  key integer NOT NULL,
  value bigint NOT NULL,
  PRIMARY KEY (event, pos, received)
) PARTITION BY RANGE (received);
CREATE TABLE event_fields (
  received bigint NOT NULL,
  event bigint NOT NULL,
  pos integer NOT NULL,
  key integer NOT NULL,
  value bytea NOT NULL,
  PRIMARY KEY (event, pos, received)
) PARTITION BY RANGE (received);
CREATE TABLE event_files (
  received bigint NOT NULL,
  event bigint NOT NULL,
  pos integer NOT NULL,
  key integer NOT NULL,
  name text NOT NULL,
  size bigint NOT NULL,
  truncated boolean NOT NULL,
  content bytea NOT NULL,
  PRIMARY KEY (event, pos, received)
) PARTITION BY RANGE (received);
CREATE TABLE drop_reports (
  mid text NOT NULL,
  first_id text NOT NULL,
  dropped bigint NOT NULL,
  PRIMARY KEY (mid, first_id)
);
-- The envelope's app id and the request's version come as the installer sent them: any bytes.
CREATE TABLE package_requests (
  seq bigserial PRIMARY KEY,
  received bigint NOT NULL,
  app_id bytea NOT NULL,
  version bytea NOT NULL,
  code integer NOT NULL
);
)sql"},
};
// Must equal the highest version in kMigrations. `migrate` and `check_existing` refuse a database
// whose recorded version is above it.
constexpr int kSchemaVersion = 1;

// Every table listed here gets one partition per month in `ensure_partitions`. A partitioned table
// missing from this list would have no partition for its rows, and its inserts would fail.
constexpr const char* kPartitioned[] = {"events", "event_ints", "event_fields", "event_files"};

// Advisory lock keys (two 32-bit halves): "talv" and a purpose.
constexpr int kLockClass = 0x74616c76;
// Second half of the advisory lock key. `migrate` takes this one at session level and releases it
// by hand.
constexpr int kMigrationLock = 1;
// Taken with pg_advisory_xact_lock, so the commit or rollback of the partition transaction
// releases it.
constexpr int kPartitionLock = 2;

// A statement's parameters are sent as text; array parameters are bounded by this many bytes,
// a longer column being written by several statements.
constexpr std::size_t kMaxStatementBytes = 8u << 20;

// Owns one PGresult and clears it on destruction. Moving leaves the source holding null, which
// PQclear accepts. There is no move assignment, so a Result is rebuilt in place, as Cursor does
// with `emplace`.
class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  PGresult* get() const { return result_; }
  int rows() const { return PQntuples(result_); }
  // Copies by length, so a value with embedded bytes is kept whole rather than cut at a NUL.
  std::string text(int row, int column) const {
    return std::string(PQgetvalue(result_, row, column),
                       static_cast<std::size_t>(PQgetlength(result_, row, column)));
  }
  // Parses the text form. A SQL NULL comes back from PQgetvalue as an empty string and reads as 0.
  std::int64_t integer(int row, int column) const {
    return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
  }
  // PostgreSQL's text output for boolean is "t" or "f", so only the first character is checked.
  bool boolean(int row, int column) const { return PQgetvalue(result_, row, column)[0] == 't'; }
  // bytea in its hex output form, "\x0a1b...".
  std::string bytes(int row, int column) const {
    const char* value = PQgetvalue(result_, row, column);
    const std::size_t length = static_cast<std::size_t>(PQgetlength(result_, row, column));
    // Needs the `bytea_output = 'hex'` that `set_up_session` sets. With the escape format this
    // throws rather than misreading bytes.
    if (length < 2 || value[0] != '\\' || value[1] != 'x') {
      throw StoreError("unexpected bytea output; is bytea_output hex?");
    }
    std::string out;
    out.reserve((length - 2) / 2);
    // Digits map to 0-9; `c | 0x20` folds 'A'-'F' to lower case, so both cases give 10-15.
    auto nibble = [](char c) {
      return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    };
    // Two hex digits per output byte. For example "\x4100" gives 'A' followed by a NUL byte.
    for (std::size_t i = 2; i + 1 < length; i += 2) {
      out += static_cast<char>(nibble(value[i]) << 4 | nibble(value[i + 1]));
    }
    return out;
  }

 private:
  PGresult* result_;
};

// Installed as the notice processor so server notices are dropped instead of being printed by
// libpq's default handler.
void discard_notice(void*, const char*) {}

// Text parameter values. libpq takes text parameters as C strings, so a NUL cannot be sent in
// one; such a value is refused rather than cut short.
std::string checked_text(std::string_view value) {
  // Used for scalar text parameters. Array elements get the same check in `ArrayText::add_text`.
  if (value.find('\0') != std::string_view::npos) {
    throw StoreError("a text value holds a NUL byte");
  }
  return std::string(value);
}

// A one-dimensional array literal built element by element.
class ArrayText {
 public:
  // Numbers go in bare; `separate` puts a comma before every element except the first.
  void add(std::int64_t value) { separate() += std::to_string(value); }
  void add_bool(bool value) { separate() += value ? 't' : 'f'; }
  // Every text element is double-quoted with `"` and `\` escaped. So an empty string, a comma, a
  // brace or the word NULL stays a literal string element and is not taken as syntax.
  void add_text(std::string_view value) {
    if (value.find('\0') != std::string_view::npos) {
      throw StoreError("a text value holds a NUL byte");
    }
    std::string& out = separate();
    out += '"';
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  // Bytes are written as hex inside quotes, so any byte value, NUL included, reaches a bytea[]
  // parameter.
  void add_bytes(std::string_view value) {
    static const char* hex = "0123456789abcdef";
    std::string& out = separate();
    out += "\"\\\\x";  // the element text \x..., its backslash escaped inside the quotes
    for (unsigned char c : value) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    out += '"';
  }
  // An empty body gives "{}", an empty array, so unnest yields no rows. Clearing the body lets the
  // same column be filled again after a flush.
  std::string take() {
    std::string out = body_.empty() ? "{}" : "{" + body_ + "}";
    body_.clear();
    return out;
  }
  // Length of the elements text so far. `row_done` sums this over a table's columns to decide when
  // to flush.
  std::size_t size() const { return body_.size(); }

 private:
  std::string& separate() {
    if (!body_.empty()) body_ += ',';
    return body_;
  }
  std::string body_;
};

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years start in March, so January and February count as months 10 and 11 of the year before,
  // and the leap day falls at the end of the year. Traced: 1970-01-01 gives y=1969, era 4, yoe
  // 369, doy 306, doe 135080, and 584388+135080-719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Months counted from year 0: the partition a `received` time (seconds since 1970 UTC) goes to.
std::int64_t month_of(std::int64_t seconds) {
  // Floor division, so a time just before 1970 falls on the previous day. For example -1 gives day
  // -1, which is December 1969, month 23639.
  std::int64_t days = seconds / 86400;
  if (seconds % 86400 < 0) --days;
  days += 719468;
  // Splits the day count into 400-year eras, flooring for negative days. The rest inverts
  // `days_from_civil` into year and month.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2);
  // For example seconds 0 gives year 1970, month 1, so 1970*12+0 = 23640.
  return year * 12 + (month - 1);
}

// First second of a month number, which becomes a partition's lower bound. For example 23640 gives
// 0, and 23641 gives 31*86400 = 2678400. The year uses floor division so negative months map to
// December and earlier of the year before.
std::int64_t month_start(std::int64_t month) {
  const std::int64_t year = month >= 0 ? month / 12 : -((-month + 11) / 12);
  return days_from_civil(year, static_cast<int>(month - year * 12) + 1, 1) * 86400;
}

// For example ("events", 23640) gives "events_y1970m01".
std::string partition_name(const char* table, std::int64_t month) {
  const std::int64_t year = month >= 0 ? month / 12 : -((-month + 11) / 12);
  char suffix[40];
  std::snprintf(suffix, sizeof suffix, "_y%04lldm%02lld", static_cast<long long>(year),
                static_cast<long long>(month - year * 12 + 1));
  return std::string(table) + suffix;
}

// One PostgreSQL connection shared by all callers. `mutex_` serialises every overridden method,
// since a PGconn serves one statement at a time.
class PgEngine final : public StoreEngine {
 public:
  // Connects, silences notices, sets the session, then either creates or upgrades the schema
  // (kCreate) or only checks the stored version (kExisting).
  PgEngine(const std::string& uri, EventStore::Mode mode) : uri_(uri), mode_(mode) {
    // Bounded waits: connecting, and every statement (a lock held by a stuck instance too).
    const char* keys[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"10", uri.c_str(), nullptr};
    // With expand_dbname set to 1, the `dbname` value is parsed as a full connection string or
    // URI.
    conn_ = PQconnectdbParams(keys, values, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
      // libpq returns null only when it cannot allocate the connection object.
      std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
      PQfinish(conn_);
      throw StoreError("cannot connect to " + shown_uri() + ": " + trim(message));
    }
    try {
      PQsetNoticeProcessor(conn_, discard_notice, nullptr);
      set_up_session();
      if (mode == EventStore::Mode::kCreate) {
        migrate();
      } else {
        check_existing();
      }
    } catch (...) {
      // A constructor that throws never runs the destructor, so the connection is closed here
      // before the exception leaves.
      PQfinish(conn_);
      throw;
    }
  }
  ~PgEngine() override { PQfinish(conn_); }

  // Stores a group of batches in one transaction. It returns how many records of each batch were
  // new, in batch order.
  std::vector<std::size_t> store_group(const std::vector<BatchToStore>& batches) override;
  void for_each_event(const std::function<void(const StoredEvent&)>& visit) override;
  void for_each_batch(const std::function<void(const StoredBatch&)>& visit) override;
  void record_package_request(const StoredPackageRequest& request) override;
  void for_each_package_request(
      const std::function<void(const StoredPackageRequest&)>& visit) override;
  // True when the database answers a trivial query. It may reconnect once first.
  bool ping() override;

 private:
  // Drops the trailing newline that libpq error messages end with.
  static std::string trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  // The URI without a password, for messages.
  std::string shown_uri() const {
    std::string shown = uri_;
    const std::size_t scheme = shown.find("://");
    const std::size_t at = shown.find('@');
    if (scheme != std::string::npos && at != std::string::npos) {
      const std::size_t colon = shown.find(':', scheme + 3);
      if (colon < at) shown = shown.substr(0, colon) + ":***" + shown.substr(at);
    }
    // Keyword form: the value after "password=" is masked up to the next '&', or to the end of the
    // string.
    const std::size_t password = shown.find("password=");
    if (password != std::string::npos) {
      const std::size_t end = shown.find('&', password);
      shown = shown.substr(0, password) + "password=***" +
              (end == std::string::npos ? "" : shown.substr(end));
    }
    return shown;
  }

  // PQexec accepts several statements separated by semicolons. `set_up_session` and the
  // BEGIN-with-LOCK string rely on that.
  Result exec(const char* sql) {
    Result result(PQexec(conn_, sql));
    check(result);
    return result;
  }
  // Single statement with text parameters and text results. Types are left for the server to
  // infer, which is why the SQL casts each $n.
  Result exec(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    for (const std::string& param : params) values.push_back(param.c_str());
    Result result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0));
    check(result);
    return result;
  }
  void check(const Result& result) {
    // A null PGresult, as libpq returns when out of memory, counts as a failure.
    const ExecStatusType status = result.get() ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return;
    const char* message = result.get() ? PQresultErrorMessage(result.get()) : "";
    // Falls back to the connection's message when the result carries none.
    throw StoreError(trim(*message ? message : PQerrorMessage(conn_)));
  }

  void set_up_session();
  void reconnect_if_broken();
  void begin(const char* sql);
  void migrate();
  void check_existing();
  void ensure_partitions(const std::set<std::int64_t>& months);

  // Rolls back unless committed.
  class Transaction {
   public:
    // BEGIN goes through `PgEngine::begin`, so a connection found dead at this point is reopened
    // once.
    Transaction(PgEngine& engine, const char* begin) : engine_(engine) { engine_.begin(begin); }
    // Errors from the ROLLBACK are ignored, because a destructor may run during unwinding.
    ~Transaction() {
      if (!done_) PQclear(PQexec(engine_.conn_, "ROLLBACK"));
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit() {
      // Set before COMMIT runs, so a COMMIT that throws is not followed by a ROLLBACK from the
      // destructor.
      done_ = true;
      engine_.exec("COMMIT");
    }

   private:
    PgEngine& engine_;
    bool done_ = false;
  };

  // Rows fetched from a cursor a thousand at a time.
  class Cursor {
   public:
    // A cursor without WITH HOLD lives only inside a transaction. Each user opens one first, and
    // the transaction's end closes the cursor.
    Cursor(PgEngine& engine, const std::string& name, const std::string& query)
        : engine_(engine), fetch_("FETCH 1000 FROM " + name) {
      engine_.exec(("DECLARE " + name + " NO SCROLL CURSOR FOR " + query).c_str());
    }
    // Moves to the next row; false at the end.
    bool next() {
      // `row_` starts at -1, so the first call finds no rows and fetches.
      if (done_) return false;
      // Stays within the current page of up to 1000 rows while it can.
      if (++row_ < (rows_ ? rows_->rows() : 0)) return true;
      rows_.emplace(engine_.exec(fetch_.c_str()));
      row_ = 0;
      // An empty FETCH marks the end; later calls return false without another query.
      done_ = rows_->rows() == 0;
      return !done_;
    }
    // Lets `children_of` test for a current row after `next` has gone past the end.
    bool valid() const { return !done_ && rows_ && row_ < rows_->rows(); }
    const Result& rows() const { return *rows_; }
    int row() const { return row_; }

   private:
    PgEngine& engine_;
    std::string fetch_;
    std::optional<Result> rows_;
    int row_ = -1;
    bool done_ = false;
  };

  std::string uri_;
  EventStore::Mode mode_;
  // Replaced in place by PQreset in `reconnect_if_broken`. Closed by the destructor, or in the
  // constructor when setup fails.
  PGconn* conn_ = nullptr;
  std::mutex mutex_;
  // Cache that lets `ensure_partitions` skip months already made. It is cleared on reconnect and
  // on any failed `store_group`, and then rebuilt through CREATE TABLE IF NOT EXISTS.
  std::set<std::int64_t> months_made_;  // partitions known to exist
};


// Hex text form of bytea for a text parameter, so any bytes, NUL included, can be sent. For
// example "A\0" gives "\x4100".
std::string bytea_param(std::string_view value) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\\x";
  for (unsigned char c : value) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// The two-int form of the advisory lock functions, e.g. "SELECT pg_advisory_lock(<kLockClass>,
// 1)".
std::string lock_call(const char* function, int key) {
  return std::string("SELECT ") + function + "(" + std::to_string(kLockClass) + ", " +
         std::to_string(key) + ")";
}

void PgEngine::set_up_session() {
  // These settings last only for the session, so they are set again after every reconnect. The hex
  // output is what `Result::bytes` parses.
  exec("SET statement_timeout = '60s'; SET client_min_messages = warning; "
       "SET bytea_output = 'hex'; SET client_encoding = 'UTF8'");
  // In kExisting mode every transaction defaults to read-only, so a reader cannot write.
  if (mode_ == EventStore::Mode::kExisting) exec("SET default_transaction_read_only = on");
}

void PgEngine::reconnect_if_broken() {
  // PQreset reopens the connection with the same parameters. The new session gets its settings
  // again, and the partition cache is dropped.
  if (PQstatus(conn_) != CONNECTION_OK) {
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK) {
      throw StoreError("lost the connection to " + shown_uri() + ": " + trim(PQerrorMessage(conn_)));
    }
    set_up_session();
    months_made_.clear();
  } else if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
    PQclear(PQexec(conn_, "ROLLBACK"));
  }
}

// A connection the server closed (a restart, an idle timeout) looks fine until it is used. Its
// first use in a while is a BEGIN, which changes nothing: on a connection found dead there, it is
// safe to connect again and begin once more.
void PgEngine::begin(const char* sql) {
  try {
    exec(sql);
  } catch (const StoreError&) {
    // A statement error on a live connection is real and goes to the caller. Only a dead
    // connection earns one reconnect and one retry.
    if (PQstatus(conn_) == CONNECTION_OK) throw;
    reconnect_if_broken();
    exec(sql);
  }
}

void PgEngine::migrate() {
  // Held for the session until `unlock` runs. A second instance starting together waits here, then
  // finds the steps already recorded and applies none.
  exec(lock_call("pg_advisory_lock", kMigrationLock).c_str());
  // Declared before `transaction`, so it is destroyed after it. The rollback or commit therefore
  // happens before the lock is released.
  struct Unlock {
    PgEngine& engine;
    ~Unlock() {
      PQclear(PQexec(engine.conn_, lock_call("pg_advisory_unlock", kMigrationLock).c_str()));
    }
  } unlock{*this};

  Transaction transaction(*this, "BEGIN");
  // current_schema() is null when no schema on search_path exists, so there is nowhere to create
  // tables.
  const Result found =
      exec("SELECT to_regclass('schema_migrations') IS NOT NULL, current_schema() IS NOT NULL");
  if (!found.boolean(0, 1)) {
    throw StoreError(shown_uri() + ": no schema to create the tables in (see search_path)");
  }
  std::int64_t version = 0;
  if (found.boolean(0, 0)) {
    version = exec("SELECT coalesce(max(version), 0) FROM schema_migrations").integer(0, 0);
  } else {
    // A database of something else is left as it is.
    const Result others = exec(
        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')");
    // Counts tables, partitioned tables, views, materialized views, foreign tables and sequences
    // in the current schema.
    if (others.integer(0, 0) > 0) {
      throw StoreError("the database holds tables of something else; not an event database");
    }
    exec("CREATE TABLE schema_migrations (version integer PRIMARY KEY, "
         "applied timestamptz NOT NULL DEFAULT now())");
  }
  if (version > kSchemaVersion) {
    throw StoreError("database schema version " + std::to_string(version) +
                     " is newer than this server's " + std::to_string(kSchemaVersion));
  }
  // DDL in PostgreSQL is transactional, so all steps and their version rows commit together or not
  // at all.
  for (const Migration& step : kMigrations) {
    if (step.version <= version) continue;
    exec(step.sql);
    exec("INSERT INTO schema_migrations (version) VALUES ($1)", {std::to_string(step.version)});
  }
  transaction.commit();
}

// Makes no changes and takes no lock. It needs at least one recorded version and none above
// kSchemaVersion.
void PgEngine::check_existing() {
  if (!exec("SELECT to_regclass('schema_migrations') IS NOT NULL").boolean(0, 0)) {
    throw StoreError(shown_uri() + " is not an event database");
  }
  const std::int64_t version =
      exec("SELECT coalesce(max(version), 0) FROM schema_migrations").integer(0, 0);
  // A table with no rows means migration never finished a step.
  if (version == 0) throw StoreError(shown_uri() + " is not an event database");
  if (version > kSchemaVersion) {
    throw StoreError("database schema version " + std::to_string(version) +
                     " is newer than this reader's " + std::to_string(kSchemaVersion));
  }
}

// In its own short transaction, before the batches' one: the batches' transaction then holds no
// lock that creating a partition waits for.
void PgEngine::ensure_partitions(const std::set<std::int64_t>& months) {
  // Only months absent from the cache reach the database.
  std::vector<std::int64_t> missing;
  for (std::int64_t month : months) {
    if (!months_made_.count(month)) missing.push_back(month);
  }
  if (missing.empty()) return;
  Transaction transaction(*this, "BEGIN");
  // CREATE TABLE IF NOT EXISTS alone can still collide with the same statement of another
  // instance; one at a time it cannot.
  exec(lock_call("pg_advisory_xact_lock", kPartitionLock).c_str());
  // Each partition covers [start of month, start of next month). For example month 23640 gives
  // events_y1970m01 FOR VALUES FROM (0) TO (2678400).
  for (std::int64_t month : missing) {
    for (const char* table : kPartitioned) {
      exec(("CREATE TABLE IF NOT EXISTS " + partition_name(table, month) + " PARTITION OF " +
            table + " FOR VALUES FROM (" + std::to_string(month_start(month)) + ") TO (" +
            std::to_string(month_start(month + 1)) + ")")
               .c_str());
    }
  }
  transaction.commit();
  // Months are cached only after the commit, so a failed attempt leaves them to be made again.
  months_made_.insert(missing.begin(), missing.end());
}

std::vector<std::size_t> PgEngine::store_group(const std::vector<BatchToStore>& batches) {
  // Held for the whole group, so no other method uses the connection mid-transaction.
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection already known broken is reset here. One found dead only at BEGIN is handled by
  // `begin`.
  reconnect_if_broken();
  try {
    std::set<std::int64_t> months;
    for (const BatchToStore& item : batches) months.insert(month_of(item.received));
    // Runs before the main transaction opens; each batch's month comes from its `received` time.
    ensure_partitions(months);

    // The parents' lock first: a partition being made meanwhile by another instance then waits
    // for this transaction instead of queueing between it and a row it waits for.
    Transaction transaction(*this,
                            "BEGIN; LOCK TABLE ONLY events, event_ints, event_fields, event_files "
                            "IN ROW EXCLUSIVE MODE");

    // The group's ids in one order for every instance, so two groups sharing ids cannot
    // deadlock: what comes back is what no one stored before.
    std::vector<std::string_view> ids;
    for (const BatchToStore& item : batches) {
      for (const EventRecord& record : item.batch->records) ids.push_back(record.id);
    }
    std::sort(ids.begin(), ids.end());
    // Duplicate ids inside the group collapse to one element.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // std::less<> allows lookup by a record's id without building a std::string.
    std::set<std::string, std::less<>> fresh;
    if (!ids.empty()) {
      ArrayText id_array;
      for (std::string_view id : ids) id_array.add_text(id);
      // Ids that already exist conflict and are not returned. So `fresh` ends up holding only ids
      // no one stored before, in this or any instance.
      const Result inserted =
          exec("INSERT INTO event_ids (id) SELECT id FROM unnest($1::text[]) AS id ORDER BY id "
               "ON CONFLICT DO NOTHING RETURNING id",
               {id_array.take()});
      for (int row = 0; row < inserted.rows(); ++row) fresh.insert(inserted.text(row, 0));
    }

    // The first occurrence of a new id in the group stores it.
    struct NewEvent {
      std::size_t batch;
      const EventRecord* record;
    };
    std::vector<NewEvent> new_events;
    std::vector<std::size_t> counts(batches.size(), 0);
    for (std::size_t i = 0; i < batches.size(); ++i) {
      for (const EventRecord& record : batches[i].batch->records) {
        const auto it = fresh.find(record.id);
        if (it == fresh.end()) continue;
        // Erasing claims the id. A later record with the same id, in this batch or another of the
        // group, is skipped and not counted.
        fresh.erase(it);
        new_events.push_back({i, &record});
        ++counts[i];
      }
    }

    // Drop reports, in key order for the same reason as the ids.
    std::vector<std::int64_t> counted(batches.size(), 0);
    // Indexes of batches that carry a drop report key. Batches without one count their whole
    // `dropped`, and those with `dropped <= 0` count 0.
    std::vector<std::size_t> reports;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const EventBatch& batch = *batches[i].batch;
      if (batch.dropped <= 0) continue;
      if (has_drop_report_key(batch)) {
        reports.push_back(i);
      } else {
        counted[i] = batch.dropped;
      }
    }
    // Stable, so batches sharing a key keep their group order. The later one then sees the earlier
    // one's row and counts only the increase.
    std::stable_sort(reports.begin(), reports.end(), [&](std::size_t a, std::size_t b) {
      const DropReportKey ka = drop_report_key(*batches[a].batch);
      const DropReportKey kb = drop_report_key(*batches[b].batch);
      return std::tie(ka.mid, ka.first_id) < std::tie(kb.mid, kb.first_id);
    });
    for (std::size_t i : reports) {
      const EventBatch& batch = *batches[i].batch;
      const DropReportKey key = drop_report_key(batch);
      const std::vector<std::string> params = {checked_text(key.mid), checked_text(key.first_id),
                                               std::to_string(batch.dropped)};
      if (exec("INSERT INTO drop_reports (mid, first_id, dropped) VALUES ($1, $2, $3) "
               "ON CONFLICT DO NOTHING RETURNING 1",
               params)
              .rows() == 1) {
        // First report for this key: the whole `dropped` counts.
        counted[i] = batch.dropped;
        continue;
      }
      // Reported before, perhaps by another instance a moment ago: the row lock orders us.
      const std::int64_t before =
          exec("SELECT dropped FROM drop_reports WHERE mid = $1 AND first_id = $2 FOR UPDATE",
               {params[0], params[1]})
              .integer(0, 0);
      // Counts only the growth since the stored report. For example stored 5 and now 8 counts 3
      // and stores 8; stored 5 and now 4 counts 0 and leaves the row as it is.
      counted[i] = std::max<std::int64_t>(0, batch.dropped - before);
      if (counted[i] > 0) {
        exec("UPDATE drop_reports SET dropped = $3 WHERE mid = $1 AND first_id = $2", params);
      }
    }

    // Draws n sequence values in one statement and sorts them. Index i then follows the group's
    // order. Values drawn by a rolled-back attempt are not returned to the sequence.
    auto take_seqs = [&](const char* sequence, std::size_t n) {
      std::vector<std::int64_t> seqs;
      if (n == 0) return seqs;
      const Result rows = exec(std::string("SELECT nextval('") + sequence +
                                   "') FROM generate_series(1, $1)",
                               {std::to_string(n)});
      for (int row = 0; row < rows.rows(); ++row) seqs.push_back(rows.integer(row, 0));
      std::sort(seqs.begin(), seqs.end());
      return seqs;
    };
    // `batch_seqs[i]` becomes batch i's seq and also the `batch` column of its events.
    const std::vector<std::int64_t> batch_seqs = take_seqs("batches_seq", batches.size());
    const std::vector<std::int64_t> event_seqs = take_seqs("events_seq", new_events.size());

    // Each table's rows as column arrays, sent when they grow large and at the end.
    struct Rows {
      std::string sql;
      std::vector<ArrayText> columns;
      std::size_t count = 0;
    };
    // Sends every column of one table as one INSERT ... unnest statement, then empties them for
    // further rows.
    auto flush = [&](Rows& rows) {
      if (rows.count == 0) return;
      std::vector<std::string> params;
      for (ArrayText& column : rows.columns) params.push_back(column.take());
      exec(rows.sql, params);
      rows.count = 0;
    };
    auto row_done = [&](Rows& rows) {
      ++rows.count;
      std::size_t bytes = 0;
      for (const ArrayText& column : rows.columns) bytes += column.size();
      // The check runs after a row is added, so a statement can exceed kMaxStatementBytes by up to
      // one row, and a single larger row is still sent whole.
      if (bytes >= kMaxStatementBytes) flush(rows);
    };

    Rows batch_rows{"INSERT INTO batches (seq, received, app_id, mid, dropped, counted_dropped, "
                    "records, new_records) SELECT * FROM unnest($1::bigint[], $2::bigint[], "
                    "$3::text[], $4::text[], $5::bigint[], $6::bigint[], $7::bigint[], "
                    "$8::bigint[])",
                    std::vector<ArrayText>(8)};
    for (std::size_t i = 0; i < batches.size(); ++i) {
      const EventBatch& batch = *batches[i].batch;
      auto& c = batch_rows.columns;
      c[0].add(batch_seqs[i]);
      c[1].add(batches[i].received);
      c[2].add_text(batch.app_id);
      c[3].add_text(batch.mid);
      c[4].add(batch.dropped);
      // Drops counted after the report comparison above, next to `dropped` as sent.
      c[5].add(counted[i]);
      c[6].add(static_cast<std::int64_t>(batch.records.size()));
      // New records of this batch, the same number `store_group` returns for it.
      c[7].add(static_cast<std::int64_t>(counts[i]));
      row_done(batch_rows);
    }
    flush(batch_rows);

    Rows event_rows{"INSERT INTO events (seq, id, batch, kind, app_id, app_name, mid, time, "
                    "received) SELECT * FROM unnest($1::bigint[], $2::text[], $3::bigint[], "
                    "$4::integer[], $5::text[], $6::text[], $7::text[], $8::bigint[], "
                    "$9::bigint[])",
                    std::vector<ArrayText>(9)};
    Rows int_rows{"INSERT INTO event_ints (received, event, pos, key, value) SELECT * FROM "
                  "unnest($1::bigint[], $2::bigint[], $3::integer[], $4::integer[], "
                  "$5::bigint[])",
                  std::vector<ArrayText>(5)};
    Rows field_rows{"INSERT INTO event_fields (received, event, pos, key, value) SELECT * FROM "
                    "unnest($1::bigint[], $2::bigint[], $3::integer[], $4::integer[], "
                    "$5::bytea[])",
                    std::vector<ArrayText>(5)};
    Rows file_rows{"INSERT INTO event_files (received, event, pos, key, name, size, truncated, "
                   "content) SELECT * FROM unnest($1::bigint[], $2::bigint[], $3::integer[], "
                   "$4::integer[], $5::text[], $6::bigint[], $7::boolean[], $8::bytea[])",
                   std::vector<ArrayText>(8)};
    // `event_seqs[n]` goes to the n-th new event. Its ints, fields and files carry the same seq
    // and `received`, so they land in the same month's partitions.
    for (std::size_t n = 0; n < new_events.size(); ++n) {
      const BatchToStore& item = batches[new_events[n].batch];
      const EventBatch& batch = *item.batch;
      const EventRecord& record = *new_events[n].record;
      const std::int64_t seq = event_seqs[n];
      auto& e = event_rows.columns;
      e[0].add(seq);
      e[1].add_text(record.id);
      e[2].add(batch_seqs[new_events[n].batch]);
      e[3].add(record.kind);
      e[4].add_text(batch.app_id);
      e[5].add_text(batch.app_name);
      e[6].add_text(batch.mid);
      e[7].add(record.time);
      e[8].add(item.received);
      row_done(event_rows);
      for (std::size_t i = 0; i < record.ints.size(); ++i) {
        auto& c = int_rows.columns;
        c[0].add(item.received);
        c[1].add(seq);
        // `pos` is the index within the record's list. It keeps the order, and together with event
        // and received it is the primary key.
        c[2].add(static_cast<std::int64_t>(i));
        c[3].add(record.ints[i].first);
        c[4].add(record.ints[i].second);
        row_done(int_rows);
      }
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        auto& c = field_rows.columns;
        c[0].add(item.received);
        c[1].add(seq);
        c[2].add(static_cast<std::int64_t>(i));
        c[3].add(record.fields[i].first);
        c[4].add_bytes(record.fields[i].second);
        row_done(field_rows);
      }
      for (std::size_t i = 0; i < record.files.size(); ++i) {
        const AttachedFile& file = record.files[i];
        auto& c = file_rows.columns;
        c[0].add(item.received);
        c[1].add(seq);
        c[2].add(static_cast<std::int64_t>(i));
        c[3].add(file.key);
        c[4].add_text(file.name);
        c[5].add(file.size);
        c[6].add_bool(file.truncated);
        c[7].add_bytes(file.content);
        row_done(file_rows);
      }
    }
    flush(event_rows);
    flush(int_rows);
    flush(field_rows);
    flush(file_rows);
    // The event_ids, drop_reports, batches and event rows all become visible together, or none of
    // them do.
    transaction.commit();
    return counts;
  } catch (...) {
    // A partition dropped behind our back is made again by the next attempt.
    months_made_.clear();
    throw;
  }
}

// Holds `mutex_` while `visit` runs, so `visit` must not call back into this engine.
void PgEngine::for_each_event(const std::function<void(const StoredEvent&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnect_if_broken();
  // Four ordered streams from one snapshot, merged on the event's seq: no query per event.
  Transaction snapshot(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  // Every cursor is ordered by event seq, the merge below depends on that, and all four read the
  // one snapshot.
  Cursor events(*this, "talvo_events",
                "SELECT seq, id, kind, app_id, app_name, mid, time, received FROM events "
                "ORDER BY seq");
  Cursor ints(*this, "talvo_ints", "SELECT event, key, value FROM event_ints ORDER BY event, pos");
  Cursor fields(*this, "talvo_fields",
                "SELECT event, key, value FROM event_fields ORDER BY event, pos");
  Cursor files(*this, "talvo_files",
               "SELECT event, key, name, size, octet_length(content), truncated FROM event_files "
               "ORDER BY event, pos");
  // Primes the three child cursors. The event cursor is advanced by the loop.
  ints.next();
  fields.next();
  files.next();
  // Passes over child rows whose event seq is below the current event, then hands over each row
  // that matches it. Each cursor only moves forward.
  auto children_of = [](std::int64_t seq, Cursor& cursor, const auto& take) {
    while (cursor.valid() && cursor.rows().integer(cursor.row(), 0) < seq) cursor.next();
    while (cursor.valid() && cursor.rows().integer(cursor.row(), 0) == seq) {
      take(cursor.rows(), cursor.row());
      cursor.next();
    }
  };
  while (events.next()) {
    const Result& r = events.rows();
    const int row = events.row();
    StoredEvent event;
    event.seq = r.integer(row, 0);
    event.id = r.text(row, 1);
    event.kind = static_cast<int>(r.integer(row, 2));
    event.app_id = r.text(row, 3);
    event.app_name = r.text(row, 4);
    event.mid = r.text(row, 5);
    event.time = r.integer(row, 6);
    event.received = r.integer(row, 7);
    // Key and value, in `pos` order.
    children_of(event.seq, ints, [&](const Result& c, int i) {
      event.ints.emplace_back(static_cast<int>(c.integer(i, 1)), c.integer(i, 2));
    });
    children_of(event.seq, fields, [&](const Result& c, int i) {
      event.fields.emplace_back(static_cast<int>(c.integer(i, 1)), c.bytes(i, 2));
    });
    children_of(event.seq, files, [&](const Result& c, int i) {
      StoredFile file;
      file.key = static_cast<int>(c.integer(i, 1));
      file.name = c.text(i, 2);
      file.size = c.integer(i, 3);
      // The stored content's length, next to `size` as reported. The two can differ when
      // `truncated` is set.
      file.stored = c.integer(i, 4);
      file.truncated = c.boolean(i, 5);
      event.files.push_back(std::move(file));
    });
    visit(event);
  }
  // Ends the read-only snapshot, which also closes the cursors.
  snapshot.commit();
}

// Streams `batches` in seq order from one snapshot. Like `for_each_event`, it holds `mutex_`
// during `visit`.
void PgEngine::for_each_batch(const std::function<void(const StoredBatch&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnect_if_broken();
  Transaction snapshot(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  Cursor batches(*this, "talvo_batches",
                 "SELECT seq, received, app_id, mid, dropped, counted_dropped, records, "
                 "new_records FROM batches ORDER BY seq");
  while (batches.next()) {
    const Result& r = batches.rows();
    const int row = batches.row();
    StoredBatch batch;
    batch.seq = r.integer(row, 0);
    batch.received = r.integer(row, 1);
    batch.app_id = r.text(row, 2);
    batch.mid = r.text(row, 3);
    batch.dropped = r.integer(row, 4);
    batch.counted_dropped = r.integer(row, 5);
    batch.records = r.integer(row, 6);
    batch.new_records = r.integer(row, 7);
    visit(batch);
  }
  snapshot.commit();
}

void PgEngine::record_package_request(const StoredPackageRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnect_if_broken();
  // A single autocommitted statement. app_id and version go in as bytea, so arbitrary bytes
  // survive unchanged.
  exec("INSERT INTO package_requests (received, app_id, version, code) VALUES ($1, $2, $3, $4)",
       {std::to_string(request.received), bytea_param(request.app_id),
        bytea_param(request.version), std::to_string(request.code)});
}

void PgEngine::for_each_package_request(
    const std::function<void(const StoredPackageRequest&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  reconnect_if_broken();
  Transaction snapshot(*this, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  Cursor requests(*this, "talvo_requests",
                  "SELECT seq, received, app_id, version, code FROM package_requests "
                  "ORDER BY seq");
  while (requests.next()) {
    const Result& r = requests.rows();
    const int row = requests.row();
    StoredPackageRequest request;
    request.seq = r.integer(row, 0);
    request.received = r.integer(row, 1);
    // The raw bytes back from the hex bytea output.
    request.app_id = r.bytes(row, 2);
    request.version = r.bytes(row, 3);
    request.code = static_cast<int>(r.integer(row, 4));
    visit(request);
  }
  snapshot.commit();
}

bool PgEngine::ping() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A dead connection shows up only when used. The first failure on a broken connection leads to
  // one reconnect and a second query.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      reconnect_if_broken();
      exec("SELECT 1");
      return true;
    } catch (const StoreError&) {
      // An error on a connection that is still up means the server is reachable but refused, so
      // there is no retry.
      if (PQstatus(conn_) == CONNECTION_OK) return false;
    }
  }
  return false;
}

}  // namespace

// Throws StoreError from the constructor when connecting, migrating or checking the schema fails.
std::unique_ptr<StoreEngine> open_pg_engine(const std::string& uri, EventStore::Mode mode) {
  return std::make_unique<PgEngine>(uri, mode);
}

}  // namespace talvo::server
