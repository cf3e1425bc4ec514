// What the fault server answers, as a function of the request text: the fault named by the URL
// path, the Range asked for and the file's size. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fault_server {

// Sizes and bounds that keep odd input harmless.
inline constexpr std::size_t kMaxHeadBytes = 32u << 10;
inline constexpr std::int64_t kMaxStallMs = 600000;
inline constexpr std::int64_t kMaxRedirects = 1000;

struct RequestHead {
  std::string method;
  std::string target;  // as sent: path and query, or an absolute URL
  std::optional<std::string> range;
};

// The request line and the Range header from a head block (without its blank line).
std::optional<RequestHead> parse_request_head(std::string_view head);

enum class Fault {
  kOk,
  kDrop,      // number: body bytes before the connection is closed
  kStall,     // number: milliseconds between the head and the body
  kRedirect,  // number: redirects still to go
  kAbsRedirect,
  kLoop,
  kNoRange,
  kBadRange,
  kShort,   // number: the most bytes a 206 carries (it ends early, correctly labelled)
  kStatus,  // number: the status to answer
  kSplit,
  kBigHeaders,
  kZeroLength,
  kDisposition,  // filename: URL-decoded
};

struct Route {
  Fault fault = Fault::kOk;
  std::int64_t number = 0;
  std::string filename;
  std::string name;  // the rest of the path, as sent
};

enum class RouteError { kNone, kUnknown, kBadFilename };

// "/<fault>[/<parameter>]/<name>"; the path is split on its raw slashes before anything is
// decoded, so an encoded "%2F" stays inside its segment.
std::optional<Route> parse_route(std::string_view path, RouteError* error);

// Percent-decoding; nothing when a '%' is not followed by two hex digits.
std::optional<std::string> url_decode(std::string_view text);

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
};

enum class RangeAnswer {
  kWhole,          // no Range, or one that is to be ignored (malformed, several ranges)
  kPartial,        // `range` is set, clamped to the file
  kUnsatisfiable,  // 416
};

RangeAnswer parse_range(std::string_view header, std::int64_t size, ByteRange* range);

struct Options {
  std::int64_t drop_every = -1;  // for /ok/ paths; -1: never
  std::string authority;         // "127.0.0.1:PORT" as the client reached us
};

struct Plan {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::int64_t body_offset = 0;
  std::int64_t body_length = 0;  // 0 for HEAD
  std::int64_t drop_after = -1;  // close after this many body bytes; -1: send it all
  std::int64_t stall_ms = 0;     // before the body
  bool split_head = false;       // one byte per send
  std::string filler;            // header lines sent before the real ones

  std::string head_text() const;  // status line, filler, headers, blank line
};

// `head` is nothing when the request could not be read as HTTP.
Plan plan_response(const std::optional<RequestHead>& head, std::int64_t file_size,
                   const Options& options);

}  // namespace fault_server
