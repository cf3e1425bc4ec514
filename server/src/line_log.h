// Whole log lines from many threads: each line goes out in one write(2), so lines never mix.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace talvo::server {

class LineLog {
 public:
  explicit LineLog(int fd) : fd_(fd) {}
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Appends the newline. A line that the descriptor takes only in part is finished under the lock.
  void write(std::string line);

 private:
  int fd_;
  std::mutex mutex_;
};

// Bytes 0-32, 127-255 and the backslash as \xNN, so that no request can start a line of its own or
// split a field of ours.
std::string printable(std::string_view text);

// "2026-12-13T05:24:37.123Z"
std::string iso8601_utc_now();

}  // namespace talvo::server
