// What only the SQLite engine has: files from earlier releases, and a full disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "event_lines.h"
#include "event_store.h"
#include "store_test_support.h"
#include "test_support.h"

namespace talvo::server {
namespace {

using test::batch_of;
using test::count_rows;
using test::record_id;

// Opens the file, creating it if it is absent, and runs sql, which may hold several statements.
// The ASSERT only returns from this helper, so a failed open does not stop the calling test.
void exec(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

// Opens read-only so that checking the version cannot change the file. Returns -1 if no row comes
// back.
std::int64_t user_version(const std::string& db) {
  sqlite3* handle = nullptr;
  sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &stmt, nullptr);
  const std::int64_t version = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  return version;
}

// The schema as released at version 1; version 2 added package_requests.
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
// Applied on top of kSchemaV1 to turn a version 1 file into a version 2 file.
constexpr const char* kSchemaV2Addition = R"sql(
CREATE TABLE package_requests (seq INTEGER PRIMARY KEY AUTOINCREMENT, received INTEGER NOT NULL,
  app_id TEXT NOT NULL, version TEXT NOT NULL, code INTEGER NOT NULL);
PRAGMA user_version = 2;
)sql";
// Two deliveries of one batch that reported 7 dropped records, as a version 2 server kept them.
constexpr const char* kDataV2 = R"sql(
INSERT INTO batches VALUES (1, 5, '83354750', 'm', 7, 2, 2);
INSERT INTO batches VALUES (2, 6, '83354750', 'm', 7, 2, 0);
INSERT INTO events VALUES (1, 'a', 1, 4, '83354750', 'w', 'm', 1, 5);
INSERT INTO events VALUES (2, 'b', 1, 1, '83354750', 'w', 'm', 2, 5);
INSERT INTO event_ints VALUES (1, 0, 50, 2);
INSERT INTO event_fields VALUES (1, 0, 55, x'00ff41');
INSERT INTO event_files VALUES (2, 0, 55, 'crash.dmp', 9, 1, x'0102');
INSERT INTO package_requests VALUES (1, 7, '83354750', '1.2.3.4', 0);
)sql";

// Renders events, then batches, then package requests into one list, so the whole contents of two
// stores compare as a single vector. Each batch line also carries counted_dropped, so that value
// is part of the comparison.
std::vector<std::string> all_lines(EventStore& store) {
  std::vector<std::string> lines;
  store.for_each_event([&](const StoredEvent& e) { lines.push_back(format_event_line(e)); });
  store.for_each_batch([&](const StoredBatch& b) {
    lines.push_back(format_batch_line(b) + " counted " + std::to_string(b.counted_dropped));
  });
  store.for_each_package_request(
      [&](const StoredPackageRequest& r) { lines.push_back(format_request_line(r)); });
  return lines;
}

// A version 1 file has no package_requests table, and kCreate mode must add it without touching
// the existing event.
TEST(SqliteStore, AddsPackageRequestsToAVersion1File) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  exec(db, kSchemaV1);
  exec(db, "INSERT INTO batches VALUES (1, 5, '83354750', 'm', 0, 1, 1);"
           "INSERT INTO events VALUES (1, 'a', 1, 4, '83354750', 'w', 'm', 1, 5)");
  EventStore store(db, EventStore::Mode::kCreate);
  // Passed with seq 0; the expected line shows seq 1, assigned by the store.
  store.record_package_request({0, 7, "83354750", "1.2.3.4", 0});
  std::vector<std::string> lines;
  store.for_each_package_request(
      [&](const StoredPackageRequest& r) { lines.push_back(format_request_line(r)); });
  EXPECT_EQ(lines, std::vector<std::string>{R"({"seq": 1, "received": 7, "app_id": "83354750", )"
                                            R"("version": "1.2.3.4", "code": 0})"});
  EXPECT_EQ(count_rows(db, "events"), 1);
}

// A reader takes a version 2 file as it is; the server brings it forward without losing a row,
// its old batches counting their drops as they did, new deliveries counting once.
TEST(SqliteStore, MigratesAVersion2FileKeepingItsData) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  exec(db, kSchemaV1);
  exec(db, kSchemaV2Addition);
  exec(db, kDataV2);

  std::vector<std::string> before;
  {
    // The reader lives in its own scope, so it is closed before the version check and before a
    // writer opens the file.
    EventStore reader(db, EventStore::Mode::kExisting);
    before = all_lines(reader);
  }
  EXPECT_EQ(user_version(db), 2) << "a reader changed the file";
  ASSERT_EQ(before.size(), 5u);
  EXPECT_EQ(before[2].substr(before[2].size() - 9), "counted 7");
  EXPECT_EQ(before[3].substr(before[3].size() - 9), "counted 7");

  // Opening in kCreate mode migrates the file to version 3.
  EventStore store(db, EventStore::Mode::kCreate);
  EXPECT_EQ(user_version(db), 3);
  // The migration keeps every row and every count exactly as the reader saw them.
  EXPECT_EQ(all_lines(store), before);

  for (int i = 0; i < 2; ++i) store.store_batch(batch_of({1, 2}, 4), 8);
  std::vector<std::int64_t> counted;
  store.for_each_batch([&](const StoredBatch& b) { counted.push_back(b.counted_dropped); });
  // The old deliveries keep 7 each, while the two new identical deliveries count 4 the first time
  // and 0 the second.
  EXPECT_EQ(counted, (std::vector<std::int64_t>{7, 7, 4, 0}));
}

// Leaves the mount namespace private to this process, so the small disk goes with it.
class SmallDisk {
 public:
  // Makes the whole mount tree private after unsharing, so the 2 MiB tmpfs never propagates
  // outside this process. error_ records the first step that failed, and mounted_ is set only when
  // every step succeeded.
  explicit SmallDisk(const std::string& path) : path_(path) {
    std::filesystem::create_directory(path);
    if (unshare(CLONE_NEWNS) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
    } else if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               mount("tmpfs", path.c_str(), "tmpfs", 0, "size=2m") != 0) {
      error_ = std::string("mount: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallDisk() {
    // Detached lazily, so the unmount succeeds even while the database file is still open.
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
  bool mounted_ = false;
};

// The disk fills in the middle of the uploads: the batch that did not fit is refused whole, the
// ones acknowledged before stay, and once there is room again the store goes on.
TEST(SqliteStore, AFullDiskAcknowledgesNothingAndTheStoreRecovers) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  test::TempDir dir;
  const std::string disk = dir.file("disk");
  SmallDisk small_disk(disk);
  if (!small_disk.error().empty()) GTEST_SKIP() << small_disk.error();
  {
    std::ofstream filler(disk + "/filler", std::ios::binary);
    // 1200 KiB of filler leaves roughly 848 KiB of the 2 MiB, minus the tmpfs's own overhead.
    filler << std::string(1200 * 1024, 'f');
    ASSERT_TRUE(filler.good());
  }
  const std::string db = disk + "/events.db";
  // Batch b holds ids b*10 to b*10+9, each record with an extra 8 KiB field, so every batch needs
  // at least 80 KiB and the disk fills after a handful.
  auto batch_number = [](int b) {
    std::vector<int> ids;
    for (int j = 0; j < 10; ++j) ids.push_back(b * 10 + j);
    EventBatch batch = batch_of(ids);
    for (EventRecord& record : batch.records) record.fields.emplace_back(60, std::string(8192, 'v'));
    return batch;
  };

  auto store = open_event_store(db, EventStore::Mode::kCreate);
  std::vector<int> acked;
  int failed = -1;
  // Stops at the first refused batch; failed stays -1 while every batch succeeds.
  for (int b = 0; b < 100 && failed < 0; ++b) {
    try {
      EXPECT_EQ(store->store_batch(batch_number(b), 5), 10u);
      acked.push_back(b);
    } catch (const StoreError& e) {
      failed = b;
      EXPECT_NE(std::string(e.what()).find("full"), std::string::npos) << e.what();
    }
  }
  // At least one batch must be acknowledged before the failure: -1 means the disk never filled,
  // and 0 means it was full from the start.
  ASSERT_GE(failed, 1) << "the disk never filled, or filled at once";

  // Each acknowledged record must appear exactly once, the failed batch's records all or none, and
  // nothing else, which the size check makes sure of.
  auto check = [&](EventStore& reader, bool with_failed) {
    std::map<std::string, int> seen;
    reader.for_each_event([&](const StoredEvent& e) { ++seen[e.id]; });
    for (int b : acked) {
      for (int j = 0; j < 10; ++j) EXPECT_EQ(seen[record_id(b * 10 + j)], 1) << b;
    }
    for (int j = 0; j < 10; ++j) EXPECT_EQ(seen.count(record_id(failed * 10 + j)), with_failed ? 1u : 0u);
    EXPECT_EQ(seen.size(), (acked.size() + (with_failed ? 1 : 0)) * 10);
  };
  check(*store, false);
  EXPECT_TRUE(store->ping());

  std::filesystem::remove(disk + "/filler");
  // The same batch is retried once the filler is gone, and all ten of its records count as new.
  EXPECT_EQ(store->store_batch(batch_number(failed), 6), 10u);
  // Closing before reopening means the second check sees only what reached the file.
  store.reset();
  auto reopened = open_event_store(db, EventStore::Mode::kCreate);
  check(*reopened, true);
}

// The file has an events table but not the store's schema, so kCreate mode must refuse it.
TEST(SqliteStore, NeverSwitchesAForeignFileToWal) {
  test::TempDir dir;
  const std::string foreign = dir.file("foreign.db");
  exec(foreign, "CREATE TABLE events(x)");
  EXPECT_THROW(EventStore(foreign, EventStore::Mode::kCreate), StoreError);
  std::ifstream file(foreign, std::ios::binary);
  char header[20] = {};
  file.read(header, sizeof header);
  // Offset 18 of the SQLite header is the file format write version.
  EXPECT_EQ(header[18], 1) << "the file was switched to WAL";  // 1 rollback journal, 2 WAL
}

}  // namespace
}  // namespace talvo::server
