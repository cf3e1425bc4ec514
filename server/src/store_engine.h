// What a database engine does for EventStore. EventStore owns the group commit and the choice of
// engine; an engine owns its connection, its schema and its SQL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event_batch.h"
#include "event_store.h"

namespace talvo::server {

struct BatchToStore {
  const EventBatch* batch = nullptr;
  std::int64_t received = 0;
};

class StoreEngine {
 public:
  virtual ~StoreEngine() = default;

  // Stores all `batches` in one transaction, in order, and returns each one's count of new
  // records; or stores nothing and throws StoreError. Called by one thread at a time.
  virtual std::vector<std::size_t> store_group(const std::vector<BatchToStore>& batches) = 0;

  virtual void for_each_event(const std::function<void(const StoredEvent&)>& visit) = 0;
  virtual void for_each_batch(const std::function<void(const StoredBatch&)>& visit) = 0;
  virtual void record_package_request(const StoredPackageRequest& request) = 0;
  virtual void for_each_package_request(
      const std::function<void(const StoredPackageRequest&)>& visit) = 0;
  virtual bool ping() = 0;
};

std::unique_ptr<StoreEngine> open_sqlite_engine(const std::string& path, EventStore::Mode mode);
std::unique_ptr<StoreEngine> open_pg_engine(const std::string& uri, EventStore::Mode mode);

// True for a libpq connection URI; anything else is an SQLite file name.
bool is_postgres_uri(std::string_view db);

// The drop report a batch belongs to. A sender counts `dropped` since its last acknowledged batch
// and, after a lost acknowledgement, sends the same records again (oldest first) with the same or
// a larger count. So the machine and the batch's first record name one report however often it
// is delivered: each engine keeps the largest count seen per report, and a delivery counts only
// by how much it raises that maximum. A batch without records has nothing to tell its deliveries
// apart and counts in full each time.
struct DropReportKey {
  std::string_view mid;
  std::string_view first_id;
};
inline bool has_drop_report_key(const EventBatch& batch) { return !batch.records.empty(); }
inline DropReportKey drop_report_key(const EventBatch& batch) {
  return {batch.mid, batch.records.front().id};
}

}  // namespace talvo::server
