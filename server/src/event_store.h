// The SQLite database of received usage events and package requests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "event_batch.h"

struct sqlite3;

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

class EventStore {
 public:
  enum class Mode {
    kCreate,    // the server: create the file and the schema when missing
    kExisting,  // the reading commands: never create an empty database by mistake
  };

  // Throws StoreError.
  EventStore(const std::string& path, Mode mode);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Stores the whole batch in one transaction, or nothing of it (and throws StoreError).
  // A record whose id is already stored is skipped. Returns how many records were new.
  // Safe to call from several threads.
  std::size_t store_batch(const EventBatch& batch, std::int64_t received);

  // Oldest first, from one consistent snapshot.
  void for_each_event(const std::function<void(const StoredEvent&)>& visit);
  void for_each_batch(const std::function<void(const StoredBatch&)>& visit);

  void record_package_request(const StoredPackageRequest& request);
  void for_each_package_request(const std::function<void(const StoredPackageRequest&)>& visit);

 private:
  void exec(const char* sql);
  void create_schema();

  sqlite3* db_ = nullptr;
  std::mutex mutex_;
};

}  // namespace talvo::server
