// The JSON lines printed by `server events` and `server batches`.
#pragma once

#include <string>

#include "event_batch.h"

namespace talvo::server {

// One line, no newline; field bytes shown as text.
std::string format_event_line(const StoredEvent& event);
std::string format_batch_line(const StoredBatch& batch);

}  // namespace talvo::server
