#include "event_store.h"

#include <exception>
#include <vector>

#include "store_engine.h"

namespace talvo::server {
namespace {

// Callers beyond this many queued batches wait for room, so a flood cannot grow memory unbounded.
constexpr std::size_t kMaxQueued = 256;
// One transaction takes at most this much, so a commit stays short and a failure stays small.
constexpr std::size_t kMaxGroupBatches = 64;
constexpr std::size_t kMaxGroupRecords = 20000;

}  // namespace

bool is_postgres_uri(std::string_view db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

struct EventStore::Pending {
  BatchToStore item;
  std::size_t new_records = 0;
  std::exception_ptr error;
  bool done = false;
};

EventStore::EventStore(const std::string& db, Mode mode)
    : engine_(is_postgres_uri(db) ? open_pg_engine(db, mode) : open_sqlite_engine(db, mode)) {}

EventStore::~EventStore() = default;

// Group commit: the first caller that finds no commit running becomes the committer. It takes
// what is queued (its own batch among it), writes it in one transaction, and wakes every member
// of the group once the commit is done; meanwhile the next arrivals queue up for the next group.
// One fsync then covers many uploads.
std::size_t EventStore::store_batch(const EventBatch& batch, std::int64_t received) {
  Pending pending;
  pending.item = {&batch, received};
  std::unique_lock<std::mutex> lock(queue_mutex_);
  queue_changed_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
  queue_.push_back(&pending);
  while (!pending.done) {
    if (committing_) {
      queue_changed_.wait(lock);
      continue;
    }
    committing_ = true;
    std::deque<Pending*> group;
    std::size_t records = 0;
    while (!queue_.empty() && group.size() < kMaxGroupBatches &&
           (group.empty() || records + queue_.front()->item.batch->records.size() <= kMaxGroupRecords)) {
      records += queue_.front()->item.batch->records.size();
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    queue_changed_.notify_all();  // room in the queue
    lock.unlock();
    commit_group(group);
    lock.lock();
    for (Pending* member : group) member->done = true;
    committing_ = false;
    queue_changed_.notify_all();
  }
  if (pending.error) std::rethrow_exception(pending.error);
  return pending.new_records;
}

// Never throws: every member leaves with its count or its own error.
void EventStore::commit_group(std::deque<Pending*>& group) {
  std::vector<BatchToStore> items;
  for (const Pending* member : group) items.push_back(member->item);
  try {
    const std::vector<std::size_t> counts = engine_->store_group(items);
    for (std::size_t i = 0; i < group.size(); ++i) group[i]->new_records = counts.at(i);
    return;
  } catch (...) {
    if (group.size() == 1) {
      group.front()->error = std::current_exception();
      return;
    }
  }
  // One bad batch must not cost the others their acknowledgement: each alone, each its verdict.
  for (Pending* member : group) {
    try {
      member->new_records = engine_->store_group({member->item}).at(0);
    } catch (...) {
      member->error = std::current_exception();
    }
  }
}

void EventStore::for_each_event(const std::function<void(const StoredEvent&)>& visit) {
  engine_->for_each_event(visit);
}

void EventStore::for_each_batch(const std::function<void(const StoredBatch&)>& visit) {
  engine_->for_each_batch(visit);
}

void EventStore::record_package_request(const StoredPackageRequest& request) {
  engine_->record_package_request(request);
}

void EventStore::for_each_package_request(
    const std::function<void(const StoredPackageRequest&)>& visit) {
  engine_->for_each_package_request(visit);
}

bool EventStore::ping() { return engine_->ping(); }

std::unique_ptr<EventStore> open_event_store(const std::string& db, EventStore::Mode mode) {
  return std::make_unique<EventStore>(db, mode);
}

}  // namespace talvo::server
