#include "batch_scan.h"

#include <vector>

#include "event_api.h"

namespace talvo::server {

namespace {

constexpr std::size_t kMaxDepth = 18;  // deeper than the full parse accepts (16)

struct Frame {
  bool array = false;
  bool expect_key = false;  // objects: the next string is a member name
  std::size_t count = 0;    // arrays: elements begun so far
  std::size_t limit = 0;    // arrays: 0 when this scan does not limit it
  std::string_view key;     // the member name under which this container sits, if any
  std::size_t index = 0;    // the position in the parent array, if the parent is one
};

std::string path_of(const std::vector<Frame>& frames) {
  std::string path;
  for (std::size_t i = 1; i < frames.size(); ++i) {
    if (frames[i - 1].array) {
      path += "[" + std::to_string(frames[i].index) + "]";
    } else {
      if (!path.empty()) path += '.';
      path += frames[i].key;
    }
  }
  return path;
}

// The limit of the array about to open under member `key` at the given nesting: the batch's
// "records", and a record's "ints", "fields" and "files".
std::size_t limit_for(const std::vector<Frame>& frames, std::string_view key) {
  if (frames.size() == 1 && !frames[0].array && key == "records") return kMaxRecordsPerBatch;
  if (frames.size() == 3 && !frames[0].array && frames[1].array && frames[1].limit != 0 &&
      !frames[2].array) {
    if (key == "ints" || key == "fields") return kMaxFieldsPerRecord;
    if (key == "files") return kMaxFilesPerRecord;
  }
  return 0;
}

}  // namespace

BatchScan scan_event_batch(std::string_view body) {
  BatchScan scan;
  std::vector<Frame> frames;
  std::string_view member;  // the last member name read in the innermost object
  const std::size_t size = body.size();
  std::size_t i = 0;

  // Called where a value begins; false when the scan must stop.
  auto begin_value = [&]() -> bool {
    if (++scan.values > kMaxJsonValues) {
      scan.error = "body: more than " + std::to_string(kMaxJsonValues) + " JSON values";
      return false;
    }
    if (!frames.empty() && frames.back().array) {
      Frame& parent = frames.back();
      if (++parent.count > parent.limit && parent.limit != 0) {
        scan.error = path_of(frames) + ": more than " + std::to_string(parent.limit) + " entries";
        return false;
      }
    }
    return true;
  };

  while (i < size) {
    const char c = body[i];
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': case ':':
        ++i;
        break;
      case ',':
        if (!frames.empty() && !frames.back().array) frames.back().expect_key = true;
        ++i;
        break;
      case '{':
      case '[': {
        if (!begin_value()) return scan;
        if (frames.size() >= kMaxDepth) {
          scan.error = "malformed JSON";
          return scan;
        }
        Frame frame;
        frame.array = c == '[';
        frame.expect_key = !frame.array;
        if (!frames.empty()) {
          if (frames.back().array) {
            frame.index = frames.back().count - 1;
          } else {
            frame.key = member;
          }
        }
        if (frame.array) frame.limit = limit_for(frames, frame.key);
        frames.push_back(frame);
        ++i;
        break;
      }
      case '}':
      case ']':
        if (frames.empty()) return scan;
        frames.pop_back();
        ++i;
        break;
      case '"': {
        const std::size_t start = ++i;
        while (i < size && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
        if (i >= size) return scan;
        const std::string_view text = body.substr(start, i - start);
        ++i;
        if (!frames.empty() && !frames.back().array && frames.back().expect_key) {
          frames.back().expect_key = false;
          member = text;
        } else if (!begin_value()) {
          return scan;
        }
        break;
      }
      default:
        // A number or a literal: one value up to the next delimiter.
        if (!begin_value()) return scan;
        while (i < size && body[i] != ',' && body[i] != ']' && body[i] != '}' && body[i] != ' ' &&
               body[i] != '\n' && body[i] != '\r' && body[i] != '\t') {
          ++i;
        }
        break;
    }
  }
  return scan;
}

}  // namespace talvo::server
