// Every piece of HTTP text the installer reads or writes: the header block, its status,
// Content-Length, Location and Content-Range, and the HEAD and ranged GET requests. Functions of
// strings only, so they are tested as tables and build natively too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The one User-Agent of every request.
constexpr char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)";

// Finds the CR LF CR LF that ends a header block, one byte at a time. A byte that breaks the
// sequence sends the machine back to its start without being looked at again.
class HeaderTerminator {
 public:
  // True when this byte completes the terminator.
  bool Feed(char byte);

 private:
  int state_ = 0;
};

struct HeaderBlock {
  std::vector<std::string> lines;  // split at CR and LF, empty pieces dropped
  std::string status;              // three characters of the status line, or empty
  int64_t contentLength = 0;       // from the first "Content-Length:" line, else 0
};

HeaderBlock ParseHeaderBlock(const std::string& block);

// The three-digit status of a status line, or -1.
int StatusOf(const std::vector<std::string>& lines);

// "Content-Length:" of the first such line, else 0.
int64_t ContentLength(const std::vector<std::string>& lines);

// The first "Location:" line's value (leading blanks removed), or empty; the last one instead
// with `lastWins`.
std::string FindLocation(const std::vector<std::string>& lines, bool lastWins = false);

// Whether a response to a ranged GET may be written: 206 with a Content-Range naming exactly the
// range asked for, or 200 when the range asked for is the whole file (`fileSize` bytes).
bool IsAcceptableRangeResponse(const std::vector<std::string>& lines, int64_t first, int64_t last,
                               int64_t fileSize);

// The end (inclusive) of the bytes a response to a ranged GET for first..last carries, or -1 when
// it may not be written: a 206 whose Content-Range starts at `first` and ends at or before `last`
// (a shorter answer is valid HTTP: its bytes are kept and the rest asked for again), or 200 when
// the range asked for is the whole file.
int64_t AcceptableRangeEnd(const std::vector<std::string>& lines, int64_t first, int64_t last, int64_t fileSize);

// The exact HEAD request of the URL query; no Host line for an empty host.
std::string BuildHeadRequest(const std::string& host, const std::string& path);

// The exact ranged GET request of a download thread.
std::string BuildRangeRequest(const std::string& host, const std::string& path, int64_t first, int64_t last);
