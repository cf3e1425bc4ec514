#include "event_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "event_api.h"
#include "event_lines.h"
#include "test_support.h"

namespace talvo::server {
namespace {

using test::count_rows;
using test::record_id;

void exec(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

EventBatch batch_of(std::initializer_list<int> ids) {
  EventBatch batch{"83354750", "win_installer", test::kMid, 0, {}};
  for (int n : ids) {
    batch.records.push_back(EventRecord{
        record_id(n), 4, 1797080000, {{50, 2}}, {{55, "C:\\x"}}, {{55, "x", 1, false, "x"}}});
  }
  return batch;
}

void expect_empty(const std::string& db) {
  for (const char* table : {"batches", "events", "event_ints", "event_fields", "event_files"}) {
    EXPECT_EQ(count_rows(db, table), 0) << table;
  }
}

// A failure on the last record of a batch must take back the rows of the records before it.
TEST(EventStore, FailedBatchLeavesNothingAndIsNotAcked) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  EventStore store(db, EventStore::Mode::kCreate);
  exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = '" + record_id(3) +
               "' BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_THROW(store.store_batch(batch_of({1, 2, 3}), 5), StoreError);
  expect_empty(db);

  const std::string body = test::to_text(
      test::batch_json({test::record_json(record_id(1), 1), test::record_json(record_id(3), 2)}));
  const ApiResponse answer = handle_event_upload("application/json", body, store, 5);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body.find("acked"), std::string::npos);
  expect_empty(db);

  // The store is still usable after a rolled-back batch.
  EXPECT_EQ(store.store_batch(batch_of({1, 2}), 5), 2u);
  EXPECT_EQ(count_rows(db, "events"), 2);
}

TEST(EventStore, KeepsRecordsAcrossReopenAndSkipsStoredIds) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  {
    EventStore store(db, EventStore::Mode::kCreate);
    EXPECT_EQ(store.store_batch(batch_of({1, 2}), 5), 2u);
  }
  EventStore store(db, EventStore::Mode::kCreate);
  EXPECT_EQ(store.store_batch(batch_of({2, 3, 3}), 6), 1u);
  std::vector<std::string> ids;
  store.for_each_event([&](const StoredEvent& e) { ids.push_back(e.id); });
  EXPECT_EQ(ids, (std::vector<std::string>{record_id(1), record_id(2), record_id(3)}));
  EXPECT_EQ(count_rows(db, "event_files"), 3);
  std::vector<std::pair<std::int64_t, std::int64_t>> batches;
  store.for_each_batch(
      [&](const StoredBatch& b) { batches.emplace_back(b.records, b.new_records); });
  EXPECT_EQ(batches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 2}, {3, 1}}));
}

TEST(EventStore, ReadersNeverCreateADatabase) {
  test::TempDir dir;
  const std::string db = dir.file("missing.db");
  EXPECT_THROW(EventStore(db, EventStore::Mode::kExisting), StoreError);
  EXPECT_FALSE(std::filesystem::exists(db));
}

// The schema as released at version 1: no package requests, no drop reports.
constexpr const char* kSchemaV1 = R"sql(
CREATE TABLE batches (seq INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL,
  app_id TEXT NOT NULL, mid TEXT NOT NULL, dropped INTEGER NOT NULL, records INTEGER NOT NULL,
  new_records INTEGER NOT NULL);
CREATE TABLE events (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  batch INTEGER NOT NULL REFERENCES batches(seq), kind INTEGER NOT NULL, app_id TEXT NOT NULL,
  app_name TEXT NOT NULL, mid TEXT NOT NULL, time INTEGER NOT NULL, received INTEGER NOT NULL);
CREATE TABLE event_ints (event INTEGER NOT NULL REFERENCES events(seq), pos INTEGER NOT NULL,
  key INTEGER NOT NULL, value INTEGER NOT NULL, PRIMARY KEY (event, pos));
CREATE TABLE event_fields (event INTEGER NOT NULL REFERENCES events(seq), pos INTEGER NOT NULL,
  key INTEGER NOT NULL, value BLOB NOT NULL, PRIMARY KEY (event, pos));
CREATE TABLE event_files (event INTEGER NOT NULL REFERENCES events(seq), pos INTEGER NOT NULL,
  key INTEGER NOT NULL, name TEXT NOT NULL, size INTEGER NOT NULL, truncated INTEGER NOT NULL,
  content BLOB NOT NULL, PRIMARY KEY (event, pos));
PRAGMA journal_mode = WAL;
PRAGMA user_version = 1;
)sql";

// A database of the first schema, which had no package requests, is taken on as it is.
TEST(EventStore, AddsPackageRequestsToAnOlderDatabase) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  exec(db, kSchemaV1);
  exec(db, "INSERT INTO batches VALUES (1, 5, '83354750', 'm', 0, 1, 1);"
           "INSERT INTO events VALUES (1, 'a', 1, 4, '83354750', 'w', 'm', 1, 5)");
  EventStore store(db, EventStore::Mode::kCreate);
  store.record_package_request({0, 7, "83354750", "1.2.3.4", 0});
  std::vector<std::string> lines;
  store.for_each_package_request(
      [&](const StoredPackageRequest& r) { lines.push_back(format_request_line(r)); });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"seq": 1, "received": 7, "app_id": "83354750", )"
                                            R"("version": "1.2.3.4", "code": 0})"});
  EXPECT_EQ(count_rows(db, "events"), 1);
}

TEST(EventStore, RefusesANewerSchemaAndADatabaseOfSomethingElse) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  { EventStore store(db, EventStore::Mode::kCreate); }
  exec(db, "PRAGMA user_version = 99");
  EXPECT_THROW(EventStore(db, EventStore::Mode::kCreate), StoreError);

  // Someone else's file is left exactly as it was: no WAL switch, no tables of ours.
  const std::string foreign = dir.file("foreign.db");
  exec(foreign, "CREATE TABLE events(x)");
  EXPECT_THROW(EventStore(foreign, EventStore::Mode::kCreate), StoreError);
  EXPECT_EQ(count_rows(foreign, "sqlite_master"), 1);
  std::ifstream file(foreign, std::ios::binary);
  char header[20] = {};
  file.read(header, sizeof header);
  EXPECT_EQ(header[18], 1) << "the file was switched to WAL";  // 1 rollback journal, 2 WAL
}

}  // namespace
}  // namespace talvo::server
