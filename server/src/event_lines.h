// The JSON lines printed by `server events`, `server batches` and `server requests`.
#pragma once

#include <string>

#include "event_batch.h"
#include "event_store.h"

namespace talvo::server {

// One line, no newline; field bytes shown as text.
std::string format_event_line(const StoredEvent& event);
std::string format_batch_line(const StoredBatch& batch);
std::string format_request_line(const StoredPackageRequest& request);

}  // namespace talvo::server
