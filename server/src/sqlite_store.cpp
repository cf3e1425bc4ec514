// The SQLite engine: one file, one connection, WAL so that the reading commands can read while
// the server writes. The schema version is SQLite's user_version.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "store_engine.h"

namespace talvo::server {
namespace {

// How long a call on this connection waits for another connection's lock before failing with busy.
// For example, a second server's BEGIN IMMEDIATE in migrate waits up to 5 s for the first server
// to finish.
constexpr int kBusyTimeoutMs = 5000;

// Each step takes the schema from the version before it to its own; a database is brought
// forward one step at a time, in one transaction. Never edit a step once released: add one.
struct Migration {
  // The user_version the database holds once this step has run. Steps must stay in rising order,
  // because migrate applies them in array order and keeps the last version it ran.
  int version;
  const char* sql;
};
// Each string holds several statements, so it is run with exec, which runs them one after another;
// a prepared Statement would run only the first.
constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE batches (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  received INTEGER NOT NULL,
  app_id TEXT NOT NULL,
  mid TEXT NOT NULL,
  dropped INTEGER NOT NULL,
  records INTEGER NOT NULL,
  new_records INTEGER NOT NULL
);
CREATE TABLE events (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  batch INTEGER NOT NULL REFERENCES batches(seq),
  kind INTEGER NOT NULL,
  app_id TEXT NOT NULL,
  app_name TEXT NOT NULL,
  mid TEXT NOT NULL,
  time INTEGER NOT NULL,
  received INTEGER NOT NULL
);
CREATE TABLE event_ints (
  event INTEGER NOT NULL REFERENCES events(seq),
  pos INTEGER NOT NULL,
  key INTEGER NOT NULL,
  value INTEGER NOT NULL,
  PRIMARY KEY (event, pos)
);
CREATE TABLE event_fields (
  event INTEGER NOT NULL REFERENCES events(seq),
  pos INTEGER NOT NULL,
  key INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (event, pos)
);
CREATE TABLE event_files (
  event INTEGER NOT NULL REFERENCES events(seq),
  pos INTEGER NOT NULL,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  truncated INTEGER NOT NULL,
  content BLOB NOT NULL,
  PRIMARY KEY (event, pos)
);
)sql"},
    {2, R"sql(
CREATE TABLE package_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  received INTEGER NOT NULL,
  app_id TEXT NOT NULL,
  version TEXT NOT NULL,
  code INTEGER NOT NULL
);
)sql"},
    // Batches stored before this step had no drop reports to compare with: they count in full,
    // as they did.
    {3, R"sql(
ALTER TABLE batches ADD COLUMN counted_dropped INTEGER NOT NULL DEFAULT 0;
UPDATE batches SET counted_dropped = dropped;
CREATE TABLE drop_reports (
  mid TEXT NOT NULL,
  first_id TEXT NOT NULL,
  dropped INTEGER NOT NULL,
  PRIMARY KEY (mid, first_id)
) WITHOUT ROWID;
)sql"},
};
// Must equal the last step's version. migrate records the steps' own versions, while refuse_newer
// compares against this constant, so a step 4 added without raising it would make the server
// refuse its own files.
constexpr int kSchemaVersion = 3;

// One prepared statement; reset after each use so it can be reused within a transaction.
class Statement {
 public:
  // A length of -1 reads sql up to its terminator. The unparsed tail is ignored, so each Statement
  // holds exactly one SQL statement.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameter indexes start at 1, as in SQLite. Each bind returns *this, so a row's binds chain
  // and end in run() or step().
  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may go away before the
  // statement runs.
  Statement& bind_text(int index, std::string_view value) {
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
  // An empty string_view may have a null data(), and SQLite binds NULL for a null pointer, which
  // the NOT NULL value and content columns would reject.
  Statement& bind_blob(int index, std::string_view value) {
    // A zero-length blob, not NULL, for an empty value.
    check(value.empty()
              ? sqlite3_bind_zeroblob(stmt_, index, 0)
              : sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
    return *this;
  }

  // True while there is a row to read.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Any other code, such as SQLITE_BUSY after the busy timeout or a constraint failure, becomes
    // a StoreError carrying the connection's message.
    throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
  }
  // For statements that return no rows. The step result is ignored, and the reset lets the same
  // Statement be bound again for the next row.
  void run() {
    step();
    reset();
  }
  // Clearing the bindings sets every parameter to NULL. A later use that forgets a bind then fails
  // a NOT NULL column instead of silently repeating the previous row's value.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // Column indexes start at 0, unlike bind indexes.
  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Used for both TEXT and BLOB columns. The blob pointer is fetched before the size, and a NULL
  // or zero-length value gives an empty string.
  std::string bytes(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string();
  }

 private:
  void check(int rc) {
    if (rc != SQLITE_OK) throw StoreError(std::string("bind: ") + sqlite3_errmsg(db_));
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// On failure the message filled in by sqlite3_exec is preferred over the connection's, and it is
// freed before throwing.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw StoreError(text);
  }
}

// Rolls back unless committed, so an exception anywhere leaves nothing of the batch behind.
class Transaction {
 public:
  // If the begin statement fails, the constructor throws and the destructor never runs, so no
  // ROLLBACK is sent for a transaction that never opened.
  Transaction(sqlite3* db, const char* begin) : db_(db) { run(begin); }
  // The result of the rollback is ignored, because a destructor must not throw.
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // done_ is set only after COMMIT succeeds; if COMMIT throws, the destructor still rolls back.
  void commit() {
    run("COMMIT");
    done_ = true;
  }

 private:
  void run(const char* sql) {
    try {
      exec(db_, sql);
    } catch (const StoreError& e) {
      throw StoreError(std::string(sql) + ": " + e.what());
    }
  }

  sqlite3* db_;
  bool done_ = false;
};

// The path as an SQLite URI file name.
std::string uri_of(const std::string& path) {
  // Percent-encodes '%', '?', '#', spaces, control bytes and non-ASCII bytes, each as %XX in
  // uppercase hex. For example, "my db?.sqlite" gives "file:my%20db%3F.sqlite": ' ' is 32 = 0x20,
  // and '?' is 63 = 0x3F.
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c <= 32 || c >= 127) {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    } else {
      uri += static_cast<char>(c);
    }
  }
  return uri;
}

// The log sits beside the database as path + "-wal". A missing or empty log file means there are
// no committed pages waiting; the error_code overload reports a missing file without throwing.
bool has_pending_wal(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path + "-wal", error);
  return !error && size > 0;
}

// shown is the name used in messages, so the immutable URI is reported as the plain path. A handle
// returned with a failure must still be closed; a null handle means allocation failed.
sqlite3* open_file(const std::string& name, int flags, const std::string& shown) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw StoreError("cannot open " + shown + ": " + message);
  }
  return db;
}

// Returns 0 for a new database and for any SQLite file this code has never migrated.
std::int64_t user_version(sqlite3* db) {
  Statement version(db, "PRAGMA user_version");
  version.step();
  return version.integer(0);
}

class SqliteEngine final : public StoreEngine {
 public:
  SqliteEngine(const std::string& path, EventStore::Mode mode) {
    // The reading commands only read: they need no write access to the file or its folder.
    const int flags = SQLITE_OPEN_FULLMUTEX | (mode == EventStore::Mode::kCreate
                                                   ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
                                                   : SQLITE_OPEN_READONLY);
    db_ = open_file(path, flags, path);
    // The probe fails only for a read-only open here. When the log is non-empty, the plain
    // connection is kept and the failure surfaces when user_version is read below.
    if (mode == EventStore::Mode::kExisting &&
        sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
            SQLITE_OK &&
        !has_pending_wal(path)) {
      // A WAL database in a folder the reader cannot write: its shared-memory file cannot be
      // made. With no write-ahead log left to apply, the file alone is the whole database.
      sqlite3_close(db_);
      db_ = nullptr;
      // With immutable=1, SQLite takes no locks and opens no shared-memory or log file, so it
      // reads the main file as it stands.
      db_ = open_file(uri_of(path) + "?immutable=1",
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, path);
    }
    // A throwing constructor never runs the destructor, so the catch closes the handle itself
    // before rethrowing.
    try {
      sqlite3_busy_timeout(db_, kBusyTimeoutMs);
      // Foreign-key enforcement is set per connection. Without this, the REFERENCES clauses would
      // not be checked, for example an event_ints row whose event does not exist.
      exec(db_, "PRAGMA foreign_keys = ON");
      if (mode == EventStore::Mode::kCreate) {
        migrate();
      } else {
        // version_ also chooses what for_each_batch and for_each_package_request read. Zero means
        // the file never received the event schema.
        version_ = user_version(db_);
        if (version_ == 0) throw StoreError(path + " is not an event database");
        refuse_newer();
      }
    } catch (...) {
      sqlite3_close(db_);
      throw;
    }
  }
  ~SqliteEngine() override { sqlite3_close(db_); }

  std::vector<std::size_t> store_group(const std::vector<BatchToStore>& batches) override;
  void for_each_event(const std::function<void(const StoredEvent&)>& visit) override;
  void for_each_batch(const std::function<void(const StoredBatch&)>& visit) override;
  void record_package_request(const StoredPackageRequest& request) override;
  void for_each_package_request(
      const std::function<void(const StoredPackageRequest&)>& visit) override;
  bool ping() override;

 private:
  void migrate();
  // Older versions pass: a reader reads them with fallbacks, and migrate brings them forward.
  void refuse_newer() const {
    if (version_ > kSchemaVersion) {
      throw StoreError("database schema version " + std::to_string(version_) +
                       " is newer than this server's " + std::to_string(kSchemaVersion));
    }
  }

  // The one connection shared by every method. mutex_ is held for the whole call, including the
  // visit callbacks, so a callback must not call back into this engine: the mutex is not
  // recursive.
  sqlite3* db_ = nullptr;
  std::int64_t version_ = 0;
  std::mutex mutex_;
};

void SqliteEngine::migrate() {
  // A database of something else is left as it is: never switched to WAL, never given our tables.
  {
    // Checked before WAL is turned on, because the journal mode persists in the file. A foreign
    // database is therefore refused before it is changed.
    Statement tables(db_, "SELECT count(*) FROM sqlite_master");
    tables.step();
    if (user_version(db_) == 0 && tables.integer(0) > 0)
      throw StoreError("the database holds tables of something else; not an event database");
  }
  // WAL lets `server events` read while the server writes.
  exec(db_, "PRAGMA journal_mode = WAL");
  // The write lock is taken before the version is read, so a second server starting on the same
  // file waits and then finds the work done.
  Transaction transaction(db_, "BEGIN IMMEDIATE");
  // Read again under the write lock: another server may have migrated the file since the check
  // above.
  version_ = user_version(db_);
  refuse_newer();
  // The foreign-tables check is repeated under the lock, for a file changed between the two reads.
  if (version_ == 0) {
    Statement tables(db_, "SELECT count(*) FROM sqlite_master");
    tables.step();
    if (tables.integer(0) > 0)
      throw StoreError("the database holds tables of something else; not an event database");
  }
  // Steps at or below the current version are skipped. A file at 1 runs steps 2 and 3 and ends at
  // 3; a new file runs all three.
  for (const Migration& step : kMigrations) {
    if (step.version <= version_) continue;
    exec(db_, step.sql);
    version_ = step.version;
  }
  // Written in the same transaction as the steps, so a failing step rolls back both the tables and
  // the version.
  exec(db_, ("PRAGMA user_version = " + std::to_string(version_)).c_str());
  transaction.commit();
}

std::vector<std::size_t> SqliteEngine::store_group(const std::vector<BatchToStore>& batches) {
  std::lock_guard<std::mutex> lock(mutex_);
  // BEGIN IMMEDIATE takes the write lock at once, so the drop_reports read and the writes that
  // depend on it happen under one lock. The Statements below are declared after the Transaction,
  // so they are finalized before its destructor can roll back.
  Transaction transaction(db_, "BEGIN IMMEDIATE");

  // new_records starts at 0 and is filled in by set_count once the batch's records have been
  // inserted.
  Statement insert_batch(db_,
                         "INSERT INTO batches (received, app_id, mid, dropped, counted_dropped, "
                         "records, new_records) VALUES (?, ?, ?, ?, ?, ?, 0)");
  Statement find_report(db_, "SELECT dropped FROM drop_reports WHERE mid = ? AND first_id = ?");
  Statement insert_report(
      db_, "INSERT INTO drop_reports (mid, first_id, dropped) VALUES (?, ?, ?)");
  Statement raise_report(db_,
                         "UPDATE drop_reports SET dropped = ? WHERE mid = ? AND first_id = ?");
  Statement insert_event(db_,
                         "INSERT INTO events (id, batch, kind, app_id, app_name, mid, time, "
                         "received) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
  Statement insert_int(db_, "INSERT INTO event_ints (event, pos, key, value) VALUES (?, ?, ?, ?)");
  Statement insert_field(db_,
                         "INSERT INTO event_fields (event, pos, key, value) VALUES (?, ?, ?, ?)");
  Statement insert_file(db_,
                        "INSERT INTO event_files (event, pos, key, name, size, truncated, "
                        "content) VALUES (?, ?, ?, ?, ?, ?, ?)");
  Statement set_count(db_, "UPDATE batches SET new_records = ? WHERE seq = ?");

  std::vector<std::size_t> counts;
  for (const BatchToStore& item : batches) {
    const EventBatch& batch = *item.batch;
    // Example for one report key: dropped 5 with no report stores 5 and counts 5. A repeat with 5
    // finds 5 and counts 0. A later 8 counts 3 and raises the report to 8. A 4 counts max(0, -1) =
    // 0.
    std::int64_t counted = batch.dropped;
    if (batch.dropped > 0 && has_drop_report_key(batch)) {
      const DropReportKey key = drop_report_key(batch);
      find_report.bind_text(1, key.mid).bind_text(2, key.first_id);
      if (find_report.step()) {
        const std::int64_t before = find_report.integer(0);
        counted = std::max<std::int64_t>(0, batch.dropped - before);
        // The stored count is raised only when this delivery exceeds it, so the report always
        // holds the largest count seen.
        if (counted > 0) raise_report.bind(1, batch.dropped).bind_text(2, key.mid).bind_text(3, key.first_id).run();
      } else {
        insert_report.bind_text(1, key.mid).bind_text(2, key.first_id).bind(3, batch.dropped).run();
      }
      // Reset in both branches: step left the statement on a row or at its end, and the next batch
      // binds it again.
      find_report.reset();
    }
    // records counts every record in the batch, including those already stored; new_records counts
    // only the new ones.
    insert_batch.bind(1, item.received)
        .bind_text(2, batch.app_id)
        .bind_text(3, batch.mid)
        .bind(4, batch.dropped)
        .bind(5, counted)
        .bind(6, static_cast<std::int64_t>(batch.records.size()))
        .run();
    // seq is an INTEGER PRIMARY KEY, so it is the rowid that SQLite just assigned.
    const std::int64_t batch_seq = sqlite3_last_insert_rowid(db_);

    std::size_t new_records = 0;
    for (const EventRecord& record : batch.records) {
      insert_event.bind_text(1, record.id)
          .bind(2, batch_seq)
          .bind(3, record.kind)
          .bind_text(4, batch.app_id)
          .bind_text(5, batch.app_name)
          .bind_text(6, batch.mid)
          .bind(7, record.time)
          .bind(8, item.received)
          .run();
      // With DO NOTHING, sqlite3_changes is 0 when the id is already stored, by an earlier batch
      // or earlier in this group. last_insert_rowid would then still name a previous row, so the
      // parts are skipped rather than attached to it.
      if (sqlite3_changes(db_) == 0) continue;  // already stored
      ++new_records;
      const std::int64_t event = sqlite3_last_insert_rowid(db_);
      // pos is the index in the vector; readers restore the order with ORDER BY pos.
      for (std::size_t i = 0; i < record.ints.size(); ++i) {
        insert_int.bind(1, event)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, record.ints[i].first)
            .bind(4, record.ints[i].second)
            .run();
      }
      for (std::size_t i = 0; i < record.fields.size(); ++i) {
        insert_field.bind(1, event)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, record.fields[i].first)
            .bind_blob(4, record.fields[i].second)
            .run();
      }
      for (std::size_t i = 0; i < record.files.size(); ++i) {
        const AttachedFile& file = record.files[i];
        insert_file.bind(1, event)
            .bind(2, static_cast<std::int64_t>(i))
            .bind(3, file.key)
            .bind_text(4, file.name)
            .bind(5, file.size)
            .bind(6, file.truncated ? 1 : 0)
            .bind_blob(7, file.content)
            .run();
      }
    }
    set_count.bind(1, static_cast<std::int64_t>(new_records)).bind(2, batch_seq).run();
    // counts[i] belongs to batches[i]; the whole vector is returned only if the commit below
    // succeeds.
    counts.push_back(new_records);
  }
  transaction.commit();
  return counts;
}

void SqliteEngine::for_each_event(const std::function<void(const StoredEvent&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A deferred BEGIN gives every SELECT below one snapshot while the server writes under WAL. If
  // visit throws, the rollback simply ends the read.
  Transaction snapshot(db_, "BEGIN");
  Statement events(db_,
                   "SELECT seq, id, kind, app_id, app_name, mid, time, received FROM events "
                   "ORDER BY seq");
  Statement ints(db_, "SELECT key, value FROM event_ints WHERE event = ? ORDER BY pos");
  Statement fields(db_, "SELECT key, value FROM event_fields WHERE event = ? ORDER BY pos");
  // length(content) gives the byte count held without loading the content; size is the file's own
  // size as recorded.
  Statement files(db_,
                  "SELECT key, name, size, length(content), truncated FROM event_files "
                  "WHERE event = ? ORDER BY pos");
  while (events.step()) {
    StoredEvent event;
    event.seq = events.integer(0);
    event.id = events.bytes(1);
    event.kind = static_cast<int>(events.integer(2));
    event.app_id = events.bytes(3);
    event.app_name = events.bytes(4);
    event.mid = events.bytes(5);
    event.time = events.integer(6);
    event.received = events.integer(7);

    // For each event, the part queries are bound to its seq, stepped to the end, and reset for the
    // next event.
    ints.bind(1, event.seq);
    while (ints.step()) event.ints.emplace_back(static_cast<int>(ints.integer(0)), ints.integer(1));
    ints.reset();
    fields.bind(1, event.seq);
    while (fields.step()) {
      event.fields.emplace_back(static_cast<int>(fields.integer(0)), fields.bytes(1));
    }
    fields.reset();
    files.bind(1, event.seq);
    while (files.step()) {
      StoredFile file;
      file.key = static_cast<int>(files.integer(0));
      file.name = files.bytes(1);
      file.size = files.integer(2);
      file.stored = files.integer(3);
      file.truncated = files.integer(4) != 0;
      event.files.push_back(std::move(file));
    }
    files.reset();
    visit(event);
  }
  snapshot.commit();
}

void SqliteEngine::for_each_batch(const std::function<void(const StoredBatch&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A reader may meet a file that predates the drop reports; those batches count in full.
  Statement batches(db_, version_ >= 3
                             ? "SELECT seq, received, app_id, mid, dropped, counted_dropped, "
                               "records, new_records FROM batches ORDER BY seq"
                             : "SELECT seq, received, app_id, mid, dropped, dropped, records, "
                               "new_records FROM batches ORDER BY seq");
  while (batches.step()) {
    StoredBatch batch;
    batch.seq = batches.integer(0);
    batch.received = batches.integer(1);
    batch.app_id = batches.bytes(2);
    batch.mid = batches.bytes(3);
    batch.dropped = batches.integer(4);
    batch.counted_dropped = batches.integer(5);
    batch.records = batches.integer(6);
    batch.new_records = batches.integer(7);
    visit(batch);
  }
}

void SqliteEngine::record_package_request(const StoredPackageRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs in autocommit as one statement, prepared anew on each call.
  Statement insert(db_,
                   "INSERT INTO package_requests (received, app_id, version, code) "
                   "VALUES (?, ?, ?, ?)");
  insert.bind(1, request.received)
      .bind_text(2, request.app_id)
      .bind_text(3, request.version)
      .bind(4, request.code)
      .run();
}

void SqliteEngine::for_each_package_request(
    const std::function<void(const StoredPackageRequest&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Below version 2 the table does not exist. After migrate, version_ is kSchemaVersion, so this
  // applies only to files opened for reading.
  if (version_ < 2) return;  // a file from before package requests were kept
  Statement requests(db_,
                     "SELECT seq, received, app_id, version, code FROM package_requests "
                     "ORDER BY seq");
  while (requests.step()) {
    StoredPackageRequest request;
    request.seq = requests.integer(0);
    request.received = requests.integer(1);
    request.app_id = requests.bytes(2);
    request.version = requests.bytes(3);
    request.code = static_cast<int>(requests.integer(4));
    visit(request);
  }
}

// Reports a failed schema read as false instead of throwing.
bool SqliteEngine::ping() {
  std::lock_guard<std::mutex> lock(mutex_);
  return sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
         SQLITE_OK;
}

}  // namespace

// A StoreError from the constructor propagates to the caller, and no engine is returned.
std::unique_ptr<StoreEngine> open_sqlite_engine(const std::string& path, EventStore::Mode mode) {
  return std::make_unique<SqliteEngine>(path, mode);
}

}  // namespace talvo::server
