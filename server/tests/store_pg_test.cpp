// What only the PostgreSQL engine has: instances starting together, monthly partitions, and a
// connection that goes away under the server.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "event_store.h"
#include "pg_test_db.h"
#include "store_test_support.h"

namespace talvo::server {
namespace {

using test::batch_of;
using test::record_id;

// Fixture for the PostgreSQL tests: every test is skipped when no server is configured, and db_ is
// optional so that its PgTestDatabase is only constructed after that check has passed.
class PgStore : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::PgTestDatabase::available()) GTEST_SKIP() << "TALVO_TEST_PG_URI is not set";
    db_.emplace();
  }
  // Always opens in kCreate mode, so each call may create or migrate the schema. Repeated calls
  // give independent instances on the same database.
  std::unique_ptr<EventStore> open() const {
    return open_event_store(db_->uri(), EventStore::Mode::kCreate);
  }
  std::optional<test::PgTestDatabase> db_;
};

// Six instances open at once and must agree on a single schema_migrations row. Each thread counts
// itself into ready and yields until all six have arrived, so the open() calls start as close
// together as the scheduler allows.
TEST_F(PgStore, InstancesStartingTogetherApplyEachMigrationOnce) {
  constexpr int kInstances = 6;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::vector<std::unique_ptr<EventStore>> stores(kInstances);
  std::vector<std::thread> starts;
  for (int i = 0; i < kInstances; ++i) {
    starts.emplace_back([&, i] {
      ++ready;
      while (ready < kInstances) std::this_thread::yield();
      try {
        stores[i] = open();
      } catch (const StoreError& e) {
        // A failure is counted instead of asserted inside the thread. The main thread then stops
        // at ASSERT_EQ before it dereferences stores, where a failed open would have left a null
        // slot.
        ++failed;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& start : starts) start.join();
  ASSERT_EQ(failed, 0);
  // One row holding version 1. A migration applied by every instance would give a count of six.
  EXPECT_EQ(db_->row("SELECT count(*), count(DISTINCT version), max(version) FROM schema_migrations"),
            (std::vector<std::string>{"1", "1", "1"}));
  // Every instance must still be able to write. batch_of({i}) gives each instance a different
  // record, so each one expects 1.
  for (int i = 0; i < kInstances; ++i) EXPECT_EQ(stores[i]->store_batch(batch_of({i}), 5), 1u);
}

// Each month's rows sit in that month's partitions, the boundary second on the right side, and
// reading goes across them oldest first.
TEST_F(PgStore, MonthsGetTheirOwnPartitions) {
  // A received timestamp paired with the month suffix of the partition that should hold it.
  struct Arrival {
    std::int64_t received;
    const char* partition;
  };
  // The last entry is one second before the Unix epoch, so a negative time must land in December
  // 1969.
  const Arrival arrivals[] = {
      {1800014400, "y2027m01"},  // 2027-01-15 12:00
      {1796083199, "y2026m11"},  // 2026-11-30 23:59:59
      {1796083200, "y2026m12"},  // 2026-12-01 00:00:00
      {1803855600, "y2027m02"},  // 2027-02-28 23:00
      {-1, "y1969m12"},
  };
  auto store = open();
  int n = 0;
  for (const Arrival& arrival : arrivals) {
    EventBatch batch = batch_of({n});
    // A second field whose two-byte value starts with a NUL, so it only survives if it is kept as
    // bytes rather than as a C string.
    batch.records[0].fields.emplace_back(56, std::string("\0\xfe", 2));
    EXPECT_EQ(store->store_batch(batch, arrival.received), 1u);
    ++n;
  }
  for (const Arrival& arrival : arrivals) {
    // Each of the four tables must have a child partition for every month, checked through
    // pg_inherits, and each must hold that one record's rows.
    for (const char* table : {"events", "event_ints", "event_fields", "event_files"}) {
      const std::string partition = std::string(table) + "_" + arrival.partition;
      EXPECT_EQ(db_->scalar("SELECT count(*) FROM pg_inherits WHERE inhparent = '" +
                            std::string(table) + "'::regclass AND inhrelid = '" + partition +
                            "'::regclass"),
                1)
          << partition;
      // batch_of gives each record one int, one field and one file; the loop adds a field.
      EXPECT_EQ(db_->scalar("SELECT count(*) FROM " + partition),
                std::string(table) == "event_fields" ? 2 : 1)
          << partition;
    }
    // The received time is stored as given, including the negative one.
    EXPECT_EQ(db_->scalar("SELECT received FROM events_" + std::string(arrival.partition)),
              arrival.received);
  }
  std::vector<std::string> ids;
  store->for_each_event([&](const StoredEvent& e) {
    ids.push_back(e.id);
    EXPECT_EQ(e.fields.size(), 2u);
  });
  // The expected order is the storing order, ids 0 to 4, even though the received times do not run
  // in that order.
  EXPECT_EQ(ids, (std::vector<std::string>{record_id(0), record_id(1), record_id(2), record_id(3),
                                           record_id(4)}));

  // A new month reached by several instances at the same moment.
  constexpr int kInstances = 4;
  // All four instances are opened before any thread starts, so the race is only over the first
  // write into a month that has no partition yet.
  std::vector<std::unique_ptr<EventStore>> stores;
  for (int i = 0; i < kInstances; ++i) stores.push_back(open());
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kInstances; ++i) {
    writers.emplace_back([&, i] {
      try {
        stores[i]->store_batch(batch_of({100 + i}), 1811808000);  // 2027-06-01 00:00
      } catch (const StoreError& e) {
        ++failed;
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failed, 0);
  // All four rows land in the new partition, so no writer lost its row while the partition was
  // being created.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM events_y2027m06"), kInstances);
}

// The database restarts or drops the connection: the next use connects again.
TEST_F(PgStore, ConnectsAgainAfterLosingTheConnection) {
  auto store = open();
  EXPECT_EQ(store->store_batch(batch_of({1}), 5), 1u);
  // Ends every other backend on the test database, which includes the store's connections but not
  // the one this query runs on.
  auto drop_connections = [&] {
    db_->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
              "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  };
  drop_connections();
  // Each operation follows a fresh drop, so ping, writing and reading must each reconnect by
  // themselves.
  EXPECT_TRUE(store->ping());
  drop_connections();
  EXPECT_EQ(store->store_batch(batch_of({2, 3}), 5), 2u);
  drop_connections();
  std::vector<std::string> ids;
  store->for_each_event([&](const StoredEvent& e) { ids.push_back(e.id); });
  EXPECT_EQ(ids.size(), 3u);
  // Counted through db_'s own connection, so the rows were really committed and not only seen by
  // the store.
  EXPECT_EQ(db_->scalar("SELECT count(*) FROM events"), 3);
}

TEST_F(PgStore, APasswordNeverShowsInAnError) {
  // Points at a database that does not exist, so opening in kExisting mode has to fail with an
  // error message.
  const std::string uri = test::with_database(db_->uri(), "no_such_database");
  // The password is tried in two places: in the user part before '@', and as a parameter appended
  // with '&' to the existing query.
  for (const std::string& with_password :
       {"postgresql://talvo:s3cret@" + uri.substr(uri.find('@') + 1), uri + "&password=s3cret"}) {
    try {
      open_event_store(with_password, EventStore::Mode::kExisting);
      ADD_FAILURE() << "opened a database that does not exist";
    } catch (const StoreError& e) {
      // Neither form of the password may appear anywhere in the message.
      EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace talvo::server
