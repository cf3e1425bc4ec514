// The database of received usage events and package requests: an SQLite file, or PostgreSQL when
// several server instances share one database. Users see this one class; the engine behind it is
// chosen by the text given as the database (see open_event_store).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "event_batch.h"

namespace talvo::server {

struct StoredPackageRequest {
  std::int64_t seq = 0;  // set when read back
  std::int64_t received = 0;
  std::string app_id;
  std::string version;  // the installer's; empty when the request could not be read
  int code = 0;         // the answer's code
};

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class StoreEngine;

class EventStore {
 public:
  enum class Mode {
    kCreate,    // the server: create the database and migrate the schema forward
    kExisting,  // the reading commands: read only, never create an empty database by mistake
  };

  // `db` is a `postgresql://` (or `postgres://`) URI, or else an SQLite file name.
  // Throws StoreError.
  EventStore(const std::string& db, Mode mode);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Stores the whole batch in one transaction, or nothing of it (and throws StoreError); returns
  // only after the commit. A record whose id is already stored is skipped. Returns how many
  // records were new. Safe to call from many threads: batches that arrive together are committed
  // together, each caller still getting its own count or its own error.
  std::size_t store_batch(const EventBatch& batch, std::int64_t received);

  // Oldest first, from one consistent snapshot.
  void for_each_event(const std::function<void(const StoredEvent&)>& visit);
  void for_each_batch(const std::function<void(const StoredBatch&)>& visit);

  void record_package_request(const StoredPackageRequest& request);
  void for_each_package_request(const std::function<void(const StoredPackageRequest&)>& visit);

  // The database answers a trivial query.
  bool ping();

 private:
  struct Pending;
  void commit_group(std::deque<Pending*>& group);

  std::unique_ptr<StoreEngine> engine_;
  std::mutex queue_mutex_;
  std::condition_variable queue_changed_;
  std::deque<Pending*> queue_;
  bool committing_ = false;
};

std::unique_ptr<EventStore> open_event_store(const std::string& db, EventStore::Mode mode);

}  // namespace talvo::server
