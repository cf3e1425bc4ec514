// The fixture of the store tests that run on both engines, and small batches to store.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "event_store.h"
#include "pg_test_db.h"
#include "test_support.h"

namespace talvo::server::test {

enum class Engine { kSqlite, kPostgres };
std::string engine_name(const testing::TestParamInfo<Engine>& info);
void PrintTo(Engine engine, std::ostream* out);

// Records id(n) for each n, small ones, from app 83354750.
EventBatch batch_of(const std::vector<int>& ids, std::int64_t dropped = 0,
                    const std::string& mid = kMid);

class StoreTest : public testing::TestWithParam<Engine> {
 public:
  // Holds a write lock on the database until destroyed: the store's writes wait meanwhile.
  class Blocker {
   public:
    virtual ~Blocker() = default;
  };

 protected:
  void SetUp() override;

  bool pg() const { return GetParam() == Engine::kPostgres; }
  // The file name or the URI.
  const std::string& db() const { return db_; }
  std::unique_ptr<EventStore> open(EventStore::Mode mode = EventStore::Mode::kCreate) const {
    return open_event_store(db_, mode);
  }

  // Plain SQL beside the store; throws std::runtime_error.
  void sql(const std::string& statement) const;
  std::int64_t scalar(const std::string& query) const;
  std::int64_t count(const std::string& table) const { return scalar("SELECT count(*) FROM " + table); }

  // From now on a record with this id makes its batch fail.
  void refuse_id(const std::string& id) const;

  std::unique_ptr<Blocker> block_writers() const;

 private:
  TempDir dir_;
  std::optional<PgTestDatabase> pg_;
  std::string db_;
};

}  // namespace talvo::server::test
