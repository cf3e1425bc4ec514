// The store's promises, checked on both engines: SQLite in a temporary folder, PostgreSQL in a
// fresh database on the cluster of TALVO_TEST_PG_URI (skipped when it is not set).
#include "event_store.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "event_api.h"
#include "pg_test_db.h"
#include "store_test_support.h"
#include "test_support.h"

namespace talvo::server {
namespace {

using namespace std::chrono_literals;
using test::batch_of;
using test::Engine;
using test::record_id;
using test::StoreTest;

std::vector<std::string> stored_ids(EventStore& store) {
  std::vector<std::string> ids;
  store.for_each_event([&](const StoredEvent& event) { ids.push_back(event.id); });
  return ids;
}

std::vector<StoredBatch> stored_batches(EventStore& store) {
  std::vector<StoredBatch> batches;
  store.for_each_batch([&](const StoredBatch& batch) { batches.push_back(batch); });
  return batches;
}

TEST_P(StoreTest, KeepsEveryValueOfARecord) {
  std::string every_byte;
  for (int c = 0; c < 256; ++c) every_byte += static_cast<char>(c);
  EventRecord full{record_id(7),
                   1,
                   1797080000,
                   {{50, 2}, {50, -3}, {51, LLONG_MAX}, {52, LLONG_MIN}},
                   {{51, std::string("a\0b\xff\x01", 5)}, {52, ""}, {51, "\\\"{},'"}, {53, every_byte}},
                   {{55, "crash.dmp", 5000000, true, std::string("\0\1\2", 3)},
                    {55, "b \"c\" \\d.txt", 0, false, ""}}};
  EventRecord bare{record_id(3), 2, -1, {}, {}, {}};
  EventBatch batch{"83354750", "win installer \"x\" \\ y", test::kMid, 0, {full, bare}};

  auto store = open();
  EXPECT_EQ(store->store_batch(batch, 1797080001), 2u);

  std::vector<StoredEvent> events;
  store->for_each_event([&](const StoredEvent& event) { events.push_back(event); });
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const EventRecord& sent = batch.records[i];
    const StoredEvent& got = events[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(got.id, sent.id);
    EXPECT_EQ(got.kind, sent.kind);
    EXPECT_EQ(got.time, sent.time);
    EXPECT_EQ(got.received, 1797080001);
    EXPECT_EQ(got.app_id, batch.app_id);
    EXPECT_EQ(got.app_name, batch.app_name);
    EXPECT_EQ(got.mid, batch.mid);
    EXPECT_EQ(got.ints, sent.ints);
    EXPECT_EQ(got.fields, sent.fields);
    ASSERT_EQ(got.files.size(), sent.files.size());
    for (std::size_t f = 0; f < sent.files.size(); ++f) {
      EXPECT_EQ(got.files[f].key, sent.files[f].key);
      EXPECT_EQ(got.files[f].name, sent.files[f].name);
      EXPECT_EQ(got.files[f].size, sent.files[f].size);
      EXPECT_EQ(got.files[f].stored, static_cast<std::int64_t>(sent.files[f].content.size()));
      EXPECT_EQ(got.files[f].truncated, sent.files[f].truncated);
    }
  }
  EXPECT_LT(events[0].seq, events[1].seq);
  EXPECT_EQ(scalar("SELECT count(*) FROM event_files WHERE content = " +
                   std::string(pg() ? "'\\x000102'::bytea" : "x'000102'")),
            1);

  const std::vector<StoredBatch> batches = stored_batches(*store);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].received, 1797080001);
  EXPECT_EQ(batches[0].app_id, "83354750");
  EXPECT_EQ(batches[0].mid, test::kMid);
  EXPECT_EQ(batches[0].records, 2);
  EXPECT_EQ(batches[0].new_records, 2);
}

TEST_P(StoreTest, StoresEachIdOnceAndReadsOldestFirst) {
  {
    auto store = open();
    EXPECT_EQ(store->store_batch(batch_of({9, 3, 7}), 5), 3u);
  }
  auto store = open();
  EXPECT_EQ(store->store_batch(batch_of({3, 1, 1, 9, 2}), 6), 2u);
  EXPECT_EQ(store->store_batch(batch_of({2, 7}), 7), 0u);
  EXPECT_EQ(stored_ids(*store), (std::vector<std::string>{record_id(9), record_id(3), record_id(7),
                                                          record_id(1), record_id(2)}));
  EXPECT_EQ(count("event_files"), 5);
  EXPECT_EQ(count("event_ints"), 5);
  std::vector<std::pair<std::int64_t, std::int64_t>> counts;
  for (const StoredBatch& b : stored_batches(*store)) counts.emplace_back(b.records, b.new_records);
  EXPECT_EQ(counts, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 3}, {5, 2}, {2, 0}}));
}

// A failure on the last record of a batch must take back the rows of the records before it.
TEST_P(StoreTest, FailedBatchLeavesNothingAndIsNotAcked) {
  auto store = open();
  refuse_id(record_id(3));

  EXPECT_THROW(store->store_batch(batch_of({1, 2, 3}), 5), StoreError);
  for (const char* table : {"batches", "events", "event_ints", "event_fields", "event_files"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  if (pg()) {
    EXPECT_EQ(count("event_ids"), 0);
  }

  const std::string body = test::to_text(
      test::batch_json({test::record_json(record_id(1), 1), test::record_json(record_id(3), 2)}));
  const ApiResponse answer = handle_event_upload("application/json", body, *store, 5);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body.find("acked"), std::string::npos);
  EXPECT_EQ(count("events"), 0);

  // The store is still usable after a rolled-back batch.
  EXPECT_EQ(store->store_batch(batch_of({1, 2}), 5), 2u);
  EXPECT_EQ(count("events"), 2);
}

// Callers that queue while a commit runs are written together; the one batch that fails among
// them fails alone, and everyone else gets the count of their own batch.
TEST_P(StoreTest, GroupCommitGivesEachCallerItsOwnVerdict) {
  auto store = open();
  EXPECT_EQ(store->store_batch(batch_of({1}), 5), 1u);
  refuse_id(record_id(666));

  constexpr int kCallers = 12;
  constexpr int kBad = 5;
  std::vector<std::optional<std::size_t>> results(kCallers);
  std::vector<std::thread> callers;
  auto call = [&](int caller) {
    // Caller c sends c % 4 + 1 ids of its own and the one stored before.
    std::vector<int> ids = {1};
    for (int j = 0; j <= caller % 4; ++j) ids.push_back(1000 * (caller + 1) + j);
    if (caller == kBad) ids.push_back(666);
    try {
      results[caller] = store->store_batch(batch_of(ids), 6);
    } catch (const StoreError&) {
    }
  };
  {
    auto blocker = block_writers();
    callers.emplace_back(call, 0);  // becomes the committer and waits on the lock
    std::this_thread::sleep_for(200ms);
    for (int c = 1; c < kCallers; ++c) callers.emplace_back(call, c);
    std::this_thread::sleep_for(300ms);  // they queue behind it
  }
  for (std::thread& caller : callers) caller.join();

  std::int64_t stored = 1;
  for (int c = 0; c < kCallers; ++c) {
    SCOPED_TRACE(c);
    if (c == kBad) {
      EXPECT_FALSE(results[c].has_value());
    } else {
      ASSERT_TRUE(results[c].has_value());
      EXPECT_EQ(*results[c], static_cast<std::size_t>(c % 4 + 1));
      stored += c % 4 + 1;
    }
  }
  EXPECT_EQ(count("events"), stored);
  EXPECT_EQ(count("batches"), kCallers);  // the first one's and all but the refused one
  EXPECT_EQ(scalar("SELECT count(*) FROM events WHERE id = '" + record_id(1000 * (kBad + 1)) + "'"),
            0);
}

TEST_P(StoreTest, ConcurrentCallersEachGetTheirOwnCount) {
  auto store = open();
  constexpr int kThreads = 8;
  constexpr int kCalls = 30;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kCalls; ++b) {
        // b % 4 + 1 new ids, and the first id of this thread's previous call again.
        std::vector<int> ids;
        if (b > 0) ids.push_back(t * 10000 + (b - 1) * 10);
        for (int j = 0; j <= b % 4; ++j) ids.push_back(t * 10000 + b * 10 + j);
        if (store->store_batch(batch_of(ids), 5) != static_cast<std::size_t>(b % 4 + 1)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  std::int64_t expected = 0;
  for (int b = 0; b < kCalls; ++b) expected += b % 4 + 1;
  EXPECT_EQ(count("events"), expected * kThreads);
  EXPECT_EQ(count("batches"), kThreads * kCalls);
  EXPECT_EQ(scalar("SELECT sum(new_records) FROM batches"), expected * kThreads);
}

// Two servers on one database, uploads of overlapping records racing: each id once, and the
// counts of new records add up to exactly the ids there are.
TEST_P(StoreTest, TwoInstancesStoreEachIdOnce) {
  auto first = open();
  auto second = open();
  constexpr int kThreads = 4;
  constexpr int kCalls = 40;
  std::atomic<std::size_t> new_total{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    EventStore& store = t % 2 ? *second : *first;
    threads.emplace_back([&, t] {
      for (int b = 0; b < kCalls; ++b) {
        std::vector<int> ids;
        for (int j = 0; j < 5; ++j) ids.push_back(b * 3 + j + t);
        try {
          new_total += store.store_batch(batch_of(ids), 5);
        } catch (const StoreError& e) {
          ++failures;
          ADD_FAILURE() << e.what();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::int64_t distinct = (kCalls - 1) * 3 + 4 + kThreads;  // ids 0 .. 3*39+4+3
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(count("events"), distinct);
  EXPECT_EQ(scalar("SELECT count(DISTINCT id) FROM events"), distinct);
  EXPECT_EQ(static_cast<std::int64_t>(new_total), distinct);
}

// A sender that loses acknowledgements sends its drop count again with the same records; the
// count must add to the machine's total once. Each case runs on its own machine id.
TEST_P(StoreTest, DropsCountOncePerReport) {
  struct Delivery {
    std::vector<int> ids;
    std::int64_t dropped;
  };
  struct Case {
    const char* what;
    std::vector<Delivery> deliveries;
    std::vector<std::int64_t> counted;  // per delivery
  };
  const std::vector<Case> cases = {
      {"three deliveries of one batch", {{{1, 2}, 10}, {{1, 2}, 10}, {{1, 2}, 10}}, {10, 0, 0}},
      {"a retry that dropped more meanwhile", {{{1, 2}, 10}, {{1, 2, 3}, 12}}, {10, 2}},
      {"a retry that reports less", {{{1, 2}, 10}, {{1, 2}, 4}}, {10, 0}},
      {"the next batch after an acknowledgement", {{{1, 2}, 10}, {{3}, 5}, {{3}, 5}}, {10, 5, 0}},
      {"first delivery without drops", {{{1}, 0}, {{1}, 6}}, {0, 6}},
      {"no records to tell deliveries apart", {{{}, 3}, {{}, 3}}, {3, 3}},
  };
  auto store = open();
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const std::string mid = record_id(static_cast<int>(0x100000 + c));
    for (const Delivery& delivery : cases[c].deliveries) {
      std::vector<int> ids;
      for (int id : delivery.ids) ids.push_back(static_cast<int>(c) * 100 + id);
      store->store_batch(batch_of(ids, delivery.dropped, mid), 5);
    }
    std::vector<std::int64_t> counted;
    for (const StoredBatch& batch : stored_batches(*store)) {
      if (batch.mid == mid) counted.push_back(batch.counted_dropped);
    }
    EXPECT_EQ(counted, cases[c].counted) << cases[c].what;
  }

  // The same report arriving at two instances at once, three times each.
  auto other = open();
  const std::string mid = record_id(0x200000);
  std::vector<std::thread> senders;
  for (int t = 0; t < 6; ++t) {
    senders.emplace_back([&, t] { (t % 2 ? *other : *store).store_batch(batch_of({9001, 9002}, 10, mid), 5); });
  }
  for (std::thread& sender : senders) sender.join();
  std::int64_t total = 0, listed = 0;
  for (const StoredBatch& batch : stored_batches(*store)) {
    if (batch.mid != mid) continue;
    ++listed;
    EXPECT_EQ(batch.dropped, 10);
    total += batch.counted_dropped;
  }
  EXPECT_EQ(listed, 6);  // every delivery is still listed
  EXPECT_EQ(total, 10);
}

// The reading commands open the database read only: they see what the server stored and cannot
// change it.
TEST_P(StoreTest, ReadersReadAndNeverWrite) {
  auto writer = open();
  writer->store_batch(batch_of({1, 2}, 4), 5);
  writer->record_package_request({0, 7, "83354750", "1.2.3.4", 0});
  writer->record_package_request({0, 8, std::string("\xff\0x", 3), "", 1});

  auto reader = open(EventStore::Mode::kExisting);
  EXPECT_EQ(stored_ids(*reader), (std::vector<std::string>{record_id(1), record_id(2)}));
  ASSERT_EQ(stored_batches(*reader).size(), 1u);
  EXPECT_EQ(stored_batches(*reader)[0].counted_dropped, 4);
  std::vector<std::pair<std::string, std::string>> requests;
  reader->for_each_package_request([&](const StoredPackageRequest& r) {
    requests.emplace_back(r.app_id, r.version);
  });
  EXPECT_EQ(requests, (std::vector<std::pair<std::string, std::string>>{
                          {"83354750", "1.2.3.4"}, {std::string("\xff\0x", 3), ""}}));
  EXPECT_TRUE(reader->ping());

  EXPECT_THROW(reader->store_batch(batch_of({3}), 6), StoreError);
  EXPECT_THROW(reader->record_package_request({0, 9, "83354750", "1", 0}), StoreError);
  EXPECT_EQ(count("events"), 2);
  EXPECT_EQ(count("package_requests"), 2);
  EXPECT_TRUE(writer->ping());
}

TEST_P(StoreTest, ReadersNeverCreateADatabase) {
  // For SQLite the file does not exist yet; the PostgreSQL database is empty.
  EXPECT_THROW(open(EventStore::Mode::kExisting), StoreError);
  if (pg()) {
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), 0);
  } else {
    EXPECT_FALSE(std::filesystem::exists(db()));
  }
}

TEST_P(StoreTest, RefusesANewerSchema) {
  open()->store_batch(batch_of({1}), 5);
  sql(pg() ? "INSERT INTO schema_migrations (version) VALUES (99)" : "PRAGMA user_version = 99");
  EXPECT_THROW(open(), StoreError);
  EXPECT_THROW(open(EventStore::Mode::kExisting), StoreError);
  EXPECT_EQ(count("events"), 1);
}

TEST_P(StoreTest, LeavesADatabaseOfSomethingElseAlone) {
  sql("CREATE TABLE events (x integer)");
  sql("INSERT INTO events VALUES (1)");
  EXPECT_THROW(open(), StoreError);
  EXPECT_THROW(open(EventStore::Mode::kExisting), StoreError);
  EXPECT_EQ(count("events"), 1);
  if (pg()) {
    EXPECT_EQ(scalar("SELECT count(*) FROM pg_class WHERE relname = 'schema_migrations'"), 0);
  } else {
    EXPECT_EQ(count("sqlite_master"), 1);
    EXPECT_EQ(scalar("PRAGMA user_version"), 0);
  }
}

// A server killed in the middle of writing: whatever it acknowledged is there exactly once, no
// batch is there in part, and the acknowledged records sent again are recognised.
TEST_P(StoreTest, AcknowledgedRecordsSurviveSigkill) {
  open();  // the schema, so that the child only writes
  int acks[2];
  ASSERT_EQ(pipe(acks), 0);
  constexpr int kRecords = 20;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(acks[0]);
    try {
      auto store = open_event_store(db(), EventStore::Mode::kCreate);
      for (int b = 0; b < 100000; ++b) {
        std::vector<int> ids;
        for (int j = 0; j < kRecords; ++j) ids.push_back(b * kRecords + j);
        EventBatch batch = batch_of(ids);
        for (EventRecord& record : batch.records) record.fields.emplace_back(60, std::string(2000, 'x'));
        store->store_batch(batch, 5);
        if (write(acks[1], &b, sizeof b) != sizeof b) break;
      }
    } catch (...) {
    }
    _exit(0);
  }
  close(acks[1]);
  std::vector<int> acked;
  pollfd readable{acks[0], POLLIN, 0};
  while (acked.size() < 8 && poll(&readable, 1, 20000) == 1) {
    int b = 0;
    if (read(acks[0], &b, sizeof b) != sizeof b) break;
    acked.push_back(b);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  int b = 0;
  while (read(acks[0], &b, sizeof b) == sizeof b) acked.push_back(b);
  close(acks[0]);
  ASSERT_GE(acked.size(), 8u) << "the writer acknowledged too little before the deadline";

  auto store = open();
  std::map<std::string, int> seen;
  for (const std::string& id : stored_ids(*store)) ++seen[id];
  for (int batch : acked) {
    for (int j = 0; j < kRecords; ++j) EXPECT_EQ(seen[record_id(batch * kRecords + j)], 1);
  }
  for (const auto& [id, times] : seen) EXPECT_EQ(times, 1) << id;
  // Every stored batch is whole: its new records are all there.
  EXPECT_EQ(scalar("SELECT count(*) FROM batches b WHERE new_records <> "
                   "(SELECT count(*) FROM events e WHERE e.batch = b.seq)"),
            0);
  EXPECT_EQ(count("events"), scalar("SELECT coalesce(sum(new_records), 0) FROM batches"));
  std::vector<int> ids;
  for (int j = 0; j < kRecords; ++j) ids.push_back(acked.back() * kRecords + j);
  EXPECT_EQ(store->store_batch(batch_of(ids), 6), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, testing::Values(Engine::kSqlite, Engine::kPostgres),
                         test::engine_name);

}  // namespace
}  // namespace talvo::server
