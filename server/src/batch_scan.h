// A single cheap pass over an upload body before any JSON tree is built: it counts the JSON values
// (the tree costs about a hundred bytes each) and refuses a batch whose record or field arrays are
// over their limits, so that such a body is never decoded whole.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvo::server {

// More than any valid batch within the body limit can hold (about 800,000).
inline constexpr std::size_t kMaxJsonValues = 1'000'000;

struct BatchScan {
  std::size_t values = 0;  // JSON values seen (scalars, arrays and objects)
  std::string error;       // set when the body is refused already; the same text as the full check
};

// Stops at the first fault it can name. A body it cannot follow (not JSON) gets no error here: the
// full parse names that fault.
BatchScan scan_event_batch(std::string_view body);

}  // namespace talvo::server
