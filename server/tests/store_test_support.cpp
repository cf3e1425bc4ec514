/*
 * Lets one store test run on SQLite or PostgreSQL. SetUp picks a database for the engine
 * parameter, and `sql`, `scalar`, `refuse_id` and `block_writers` send each call to that engine's
 * own statements. On SQLite each call opens a short-lived connection on the file. On PostgreSQL
 * each call goes through the fixture's `PgTestDatabase`. A blocker holds a write lock on its own
 * connection until it is destroyed, so a test keeps the returned pointer for as long as the
 * store's writes should wait.
 */
#include "store_test_support.h"

#include <sqlite3.h>

#include <stdexcept>

namespace talvo::server::test {
namespace {

struct Sqlite {
  explicit Sqlite(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) fail("open");
    // Waits up to 5 s behind another connection's lock (the store's or a blocker's) before a
    // statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
  }
  ~Sqlite() { sqlite3_close(db); }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db));
  }
  void exec(const std::string& sql) const {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }
  sqlite3* db = nullptr;
};

class SqliteBlocker final : public StoreTest::Blocker {
 public:
  // BEGIN IMMEDIATE takes the write lock at once rather than at the first write, so other
  // connections' writes wait from construction on.
  explicit SqliteBlocker(const std::string& path) : db_(path) { db_.exec("BEGIN IMMEDIATE"); }
  // Calls sqlite3_exec directly instead of exec so that a failed ROLLBACK cannot throw out of the
  // destructor.
  ~SqliteBlocker() override { sqlite3_exec(db_.db, "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  Sqlite db_;
};

class PgBlocker final : public StoreTest::Blocker {
 public:
  explicit PgBlocker(const std::string& uri) : session_(uri) {
    // EXCLUSIVE mode still lets other sessions read batches, but their inserts and updates wait
    // until ROLLBACK.
    session_.exec("BEGIN; LOCK TABLE batches IN EXCLUSIVE MODE");
  }
  ~PgBlocker() override {
    try {
      session_.exec("ROLLBACK");
    } catch (const std::exception&) {
    }
  }

 private:
  PgSession session_;
};

}  // namespace

std::string engine_name(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kPostgres ? "PostgreSQL" : "SQLite";
}

void PrintTo(Engine engine, std::ostream* out) {
  *out << (engine == Engine::kPostgres ? "PostgreSQL" : "SQLite");
}

EventBatch batch_of(const std::vector<int>& ids, std::int64_t dropped, const std::string& mid) {
  // Records of one fixed app; each record differs only in its id, and repeated numbers in `ids`
  // give repeated ids.
  EventBatch batch{"83354750", "win_installer", mid, dropped, {}};
  for (int n : ids) {
    batch.records.push_back(EventRecord{
        record_id(n), 4, 1797080000, {{50, 2}}, {{55, "C:\\x"}}, {{55, "x", 1, false, "x"}}});
  }
  return batch;
}

void StoreTest::SetUp() {
  if (pg()) {
    if (!PgTestDatabase::available()) GTEST_SKIP() << "TALVO_TEST_PG_URI is not set";
    // A fresh database per test; its URI replaces the file name in db_.
    pg_.emplace();
    db_ = pg_->uri();
  } else {
    // The file lives in dir_ and is removed with the fixture.
    db_ = dir_.file("events.db");
  }
}

void StoreTest::sql(const std::string& statement) const {
  if (pg()) {
    pg_->exec(statement);
  } else {
    Sqlite(db_).exec(statement);
  }
}

std::int64_t StoreTest::scalar(const std::string& query) const {
  if (pg()) return pg_->scalar(query);
  Sqlite db(db_);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.db, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) db.fail(query);
  // A query that yields no row throws; only the first column of the first row is read.
  if (sqlite3_step(stmt) != SQLITE_ROW) {
    sqlite3_finalize(stmt);
    db.fail(query);
  }
  const std::int64_t value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

void StoreTest::refuse_id(const std::string& id) const {
  if (pg()) {
    // A second call on the same database throws, because CREATE TRIGGER refuse then finds the
    // trigger already there.
    sql("CREATE OR REPLACE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "IF NEW.id = '" + id + "' THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$");
    sql("CREATE TRIGGER refuse BEFORE INSERT ON events FOR EACH ROW EXECUTE FUNCTION refuse()");
  } else {
    sql("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = '" + id +
        "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
}

std::unique_ptr<StoreTest::Blocker> StoreTest::block_writers() const {
  if (pg()) return std::make_unique<PgBlocker>(db_);
  return std::make_unique<SqliteBlocker>(db_);
}

}  // namespace talvo::server::test
