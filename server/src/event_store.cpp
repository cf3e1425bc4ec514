#include "event_store.h"

#include <filesystem>

#include <sqlite3.h>

#include <string_view>

namespace talvo::server {
namespace {

constexpr int kSchemaVersion = 2;  // 2 added package_requests
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS batches (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  received INTEGER NOT NULL,
  app_id TEXT NOT NULL,
  mid TEXT NOT NULL,
  dropped INTEGER NOT NULL,
  records INTEGER NOT NULL,
  new_records INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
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
CREATE TABLE IF NOT EXISTS event_ints (
  event INTEGER NOT NULL REFERENCES events(seq),
  pos INTEGER NOT NULL,
  key INTEGER NOT NULL,
  value INTEGER NOT NULL,
  PRIMARY KEY (event, pos)
);
CREATE TABLE IF NOT EXISTS event_fields (
  event INTEGER NOT NULL REFERENCES events(seq),
  pos INTEGER NOT NULL,
  key INTEGER NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY (event, pos)
);
CREATE TABLE IF NOT EXISTS event_files (
  event INTEGER NOT NULL REFERENCES events(seq),
  pos INTEGER NOT NULL,
  key INTEGER NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  truncated INTEGER NOT NULL,
  content BLOB NOT NULL,
  PRIMARY KEY (event, pos)
);
CREATE TABLE IF NOT EXISTS package_requests (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  received INTEGER NOT NULL,
  app_id TEXT NOT NULL,
  version TEXT NOT NULL,
  code INTEGER NOT NULL
);
)sql";

// One prepared statement; reset after each use so it can be reused within a transaction.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
      throw StoreError(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
  }
  Statement& bind_text(int index, std::string_view value) {
    check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                              SQLITE_UTF8));
    return *this;
  }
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
    throw StoreError(std::string("step: ") + sqlite3_errmsg(db_));
  }
  void run() {
    step();
    reset();
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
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

// Rolls back unless committed, so an exception anywhere leaves nothing of the batch behind.
class Transaction {
 public:
  Transaction(sqlite3* db, const char* begin) : db_(db) { exec(begin); }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit() {
    exec("COMMIT");
    done_ = true;
  }

 private:
  void exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::string text = message ? message : sqlite3_errmsg(db_);
      sqlite3_free(message);
      throw StoreError(std::string(sql) + ": " + text);
    }
  }

  sqlite3* db_;
  bool done_ = false;
};

}  // namespace

namespace {

// The path as an SQLite URI file name.
std::string uri_of(const std::string& path) {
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

bool has_pending_wal(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path + "-wal", error);
  return !error && size > 0;
}

}  // namespace

EventStore::EventStore(const std::string& path, Mode mode) {
  // The reading commands only read: they need no write access to the file or its folder.
  const int flags = SQLITE_OPEN_FULLMUTEX |
                    (mode == Mode::kCreate ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw StoreError("cannot open " + path + ": " + message);
  }
  if (mode == Mode::kExisting &&
      sqlite3_exec(db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK &&
      !has_pending_wal(path)) {
    // A WAL database in a folder the reader cannot write: its shared-memory file cannot be made.
    // With no write-ahead log left to apply, the file alone is the whole database.
    sqlite3_close(db_);
    db_ = nullptr;
    if (sqlite3_open_v2((uri_of(path) + "?immutable=1").c_str(), &db_,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw StoreError("cannot open " + path + ": " + message);
    }
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    exec("PRAGMA foreign_keys = ON");
    if (mode == Mode::kCreate) create_schema();
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

EventStore::~EventStore() { sqlite3_close(db_); }

void EventStore::exec(const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    throw StoreError(text);
  }
}

void EventStore::create_schema() {
  // A database of something else is left as it is: never switched to WAL, never given our tables.
  {
    Statement version(db_, "PRAGMA user_version");
    version.step();
    Statement tables(db_, "SELECT count(*) FROM sqlite_master");
    tables.step();
    if (version.integer(0) == 0 && tables.integer(0) > 0)
      throw StoreError("the database holds tables of something else; not an event database");
  }
  // WAL lets `server events` read while the server writes.
  exec("PRAGMA journal_mode = WAL");
  Transaction transaction(db_, "BEGIN IMMEDIATE");
  Statement version(db_, "PRAGMA user_version");
  version.step();
  const std::int64_t found = version.integer(0);
  version.reset();
  if (found > kSchemaVersion) {
    throw StoreError("database schema version " + std::to_string(found) +
                     " is newer than this server's " + std::to_string(kSchemaVersion));
  }
  exec(kSchema);
  exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  transaction.commit();
}

std::size_t EventStore::store_batch(const EventBatch& batch, std::int64_t received) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction transaction(db_, "BEGIN IMMEDIATE");

  Statement insert_batch(db_,
                         "INSERT INTO batches (received, app_id, mid, dropped, records, "
                         "new_records) VALUES (?, ?, ?, ?, ?, 0)");
  insert_batch.bind(1, received)
      .bind_text(2, batch.app_id)
      .bind_text(3, batch.mid)
      .bind(4, batch.dropped)
      .bind(5, static_cast<std::int64_t>(batch.records.size()))
      .run();
  const std::int64_t batch_seq = sqlite3_last_insert_rowid(db_);

  Statement insert_event(db_,
                         "INSERT INTO events (id, batch, kind, app_id, app_name, mid, time, "
                         "received) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
  Statement insert_int(db_, "INSERT INTO event_ints (event, pos, key, value) VALUES (?, ?, ?, ?)");
  Statement insert_field(db_,
                         "INSERT INTO event_fields (event, pos, key, value) VALUES (?, ?, ?, ?)");
  Statement insert_file(db_,
                        "INSERT INTO event_files (event, pos, key, name, size, truncated, "
                        "content) VALUES (?, ?, ?, ?, ?, ?, ?)");

  std::size_t new_records = 0;
  for (const EventRecord& record : batch.records) {
    insert_event.bind_text(1, record.id)
        .bind(2, batch_seq)
        .bind(3, record.kind)
        .bind_text(4, batch.app_id)
        .bind_text(5, batch.app_name)
        .bind_text(6, batch.mid)
        .bind(7, record.time)
        .bind(8, received)
        .run();
    if (sqlite3_changes(db_) == 0) continue;  // already stored
    ++new_records;
    const std::int64_t event = sqlite3_last_insert_rowid(db_);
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

  Statement count(db_, "UPDATE batches SET new_records = ? WHERE seq = ?");
  count.bind(1, static_cast<std::int64_t>(new_records)).bind(2, batch_seq).run();
  transaction.commit();
  return new_records;
}

void EventStore::for_each_event(const std::function<void(const StoredEvent&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Transaction snapshot(db_, "BEGIN");
  Statement events(db_,
                   "SELECT seq, id, kind, app_id, app_name, mid, time, received FROM events "
                   "ORDER BY seq");
  Statement ints(db_, "SELECT key, value FROM event_ints WHERE event = ? ORDER BY pos");
  Statement fields(db_, "SELECT key, value FROM event_fields WHERE event = ? ORDER BY pos");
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

void EventStore::for_each_batch(const std::function<void(const StoredBatch&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement batches(db_,
                    "SELECT seq, received, app_id, mid, dropped, records, new_records "
                    "FROM batches ORDER BY seq");
  while (batches.step()) {
    StoredBatch batch;
    batch.seq = batches.integer(0);
    batch.received = batches.integer(1);
    batch.app_id = batches.bytes(2);
    batch.mid = batches.bytes(3);
    batch.dropped = batches.integer(4);
    batch.records = batches.integer(5);
    batch.new_records = batches.integer(6);
    visit(batch);
  }
}

void EventStore::record_package_request(const StoredPackageRequest& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  Statement insert(db_,
                   "INSERT INTO package_requests (received, app_id, version, code) "
                   "VALUES (?, ?, ?, ?)");
  insert.bind(1, request.received)
      .bind_text(2, request.app_id)
      .bind_text(3, request.version)
      .bind(4, request.code)
      .run();
}

void EventStore::for_each_package_request(
    const std::function<void(const StoredPackageRequest&)>& visit) {
  std::lock_guard<std::mutex> lock(mutex_);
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

}  // namespace talvo::server
