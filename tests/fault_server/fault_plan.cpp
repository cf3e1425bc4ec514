/*
 * Turns the text of one request into a Plan of what to answer. parse_request_head keeps only the
 * method, the target and any Range value. plan_response then removes the scheme and host from the
 * target and cuts off the query and fragment. parse_route picks the fault and its parameter from
 * the path, and file_answer or empty_answer sets the status and headers. Delivery settings such as
 * drops, stalls, split heads, filler and Content-Disposition are added only to 200 and 206
 * answers. There is no shared state: each call depends only on its arguments.
 */
#include "fault_plan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace fault_server {
namespace {

// Nine digits cap a route parameter at 999999999 before number_allowed applies each fault's own
// bounds.
constexpr std::size_t kMaxNumberDigits = 9;
constexpr std::size_t kMaxRangeDigits = 18;  // stays inside int64
constexpr int kFillerLines = 100;            // about 6 KiB

// Only spaces and tabs are stripped, the whitespace allowed around header values and range parts.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Compares ASCII letters without regard to case; the size check comes first, so std::equal never
// reads past the end of b.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty text is false, so number() also rejects "" as well as signs and spaces.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digit limit is checked before the loop, so value*10 cannot overflow; leading zeros count
// toward the limit ("007" is 7 and uses three digits).
std::optional<std::int64_t> number(std::string_view s, std::size_t max_digits) {
  if (!all_digits(s) || s.size() > max_digits) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) value = value * 10 + (c - '0');
  return value;
}

// Returns -1 for anything that is not a hex digit, which url_decode treats as an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Codes not listed still produce a valid status line, e.g. /status/418/x gives "HTTP/1.1 418
// Status".
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// has_parameter means the path holds one extra segment, a number or a filename, between the fault
// and the name.
struct FaultName {
  const char* name;
  Fault fault;
  bool has_parameter;
};

constexpr FaultName kFaults[] = {
    {"ok", Fault::kOk, false},
    {"drop", Fault::kDrop, true},
    {"stall", Fault::kStall, true},
    {"redirect", Fault::kRedirect, true},
    {"absredirect", Fault::kAbsRedirect, false},
    {"loop", Fault::kLoop, false},
    {"norange", Fault::kNoRange, false},
    {"badrange", Fault::kBadRange, false},
    {"short", Fault::kShort, true},
    {"status", Fault::kStatus, true},
    {"split", Fault::kSplit, false},
    {"bigheaders", Fault::kBigHeaders, false},
    {"zerolength", Fault::kZeroLength, false},
    {"disposition", Fault::kDisposition, true},
};

// Numbers each fault accepts; anything else is an unknown path.
bool number_allowed(Fault fault, std::int64_t n) {
  // Faults not listed accept any parsed number; for kDrop, 0 closes the connection before any body
  // byte. kShort needs at least 1 because file_answer ignores a max_part of 0 or less.
  switch (fault) {
    case Fault::kStall:
      return n <= kMaxStallMs;
    case Fault::kRedirect:
      return n <= kMaxRedirects;
    case Fault::kStatus:
      return n >= 200 && n <= 599;
    case Fault::kShort:
      return n >= 1;
    default:
      return true;
  }
}

// The path and query of the target, whichever form it came in.
std::string_view origin_form(std::string_view target) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
      const std::size_t slash = target.find('/', scheme.size());
      return slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  return target;
}

// Backslash-escapes quotes and backslashes, so a"b becomes "a\"b". Control bytes never reach here
// because parse_route rejects them.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Each line is 14 bytes of name, 48 letters and CRLF, 64 bytes in all, so 100 lines come to 6400
// bytes.
std::string filler() {
  std::string text;
  char line[80];
  for (int i = 0; i < kFillerLines; ++i) {
    std::snprintf(line, sizeof line, "X-Filler-%03d: %s\r\n", i,
                  "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuv");
    text += line;
  }
  return text;
}

void add(Plan& plan, std::string name, std::string value) {
  plan.headers.emplace_back(std::move(name), std::move(value));
}

// An answer without a body.
Plan empty_answer(int status) {
  Plan plan;
  plan.status = status;
  add(plan, "Content-Length", "0");
  return plan;
}

std::string content_range(std::int64_t first, std::int64_t last, std::int64_t total) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
         std::to_string(total);
}

// The file with its Range honoured; `shift_range` answers a range other than the one asked.
Plan file_answer(const RequestHead& head, std::int64_t size, bool honour_range, bool shift_range,
                 std::int64_t max_part = -1) {
  // With shift_range on a 100-byte file, asked 10-19 is answered as 11-20. Asked 90-99 cannot move
  // up, so it becomes 89-98. Asked 0-99 keeps its bytes, and the total becomes 101. max_part then
  // cuts the range: 5 on 0-99 gives 0-4 and "bytes 0-4/100".
  Plan plan;
  ByteRange range;
  const RangeAnswer answer =
      honour_range && head.range ? parse_range(*head.range, size, &range) : RangeAnswer::kWhole;
  if (answer == RangeAnswer::kUnsatisfiable) {
    plan = empty_answer(416);
    add(plan, "Content-Range", "bytes */" + std::to_string(size));
    return plan;
  }
  add(plan, "Content-Type", "application/octet-stream");
  add(plan, "Accept-Ranges", "bytes");
  if (answer == RangeAnswer::kWhole) {
    plan.status = 200;
    plan.body_length = size;
    add(plan, "Content-Length", std::to_string(size));
    return plan;
  }
  std::int64_t total = size;
  if (shift_range) {
    if (range.last + 1 < size) {
      ++range.first;
      ++range.last;
    } else if (range.first > 0) {
      --range.first;
      --range.last;
    } else {
      ++total;  // the whole file was asked: only the total can be wrong
    }
  }
  // The cut keeps the Content-Range truthful: the answer is shorter but labelled as shorter.
  if (max_part > 0 && range.last - range.first + 1 > max_part) range.last = range.first + max_part - 1;
  plan.status = 206;
  plan.body_offset = range.first;
  plan.body_length = range.last - range.first + 1;
  add(plan, "Content-Length", std::to_string(plan.body_length));
  add(plan, "Content-Range", content_range(range.first, range.last, total));
  return plan;
}

}  // namespace

// The request line is split at its first two spaces. The version must be exactly eight characters
// beginning "HTTP/1.", and the method must be uppercase letters only.
std::optional<RequestHead> parse_request_head(std::string_view head) {
  const std::size_t line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const std::size_t space1 = request_line.find(' ');
  const std::size_t space2 =
      space1 == std::string_view::npos ? space1 : request_line.find(' ', space1 + 1);
  if (space2 == std::string_view::npos) return std::nullopt;
  RequestHead parsed;
  parsed.method = std::string(request_line.substr(0, space1));
  parsed.target = std::string(request_line.substr(space1 + 1, space2 - space1 - 1));
  const std::string_view version = request_line.substr(space2 + 1);
  if (parsed.method.empty() || parsed.target.empty() || version.rfind("HTTP/1.", 0) != 0 ||
      version.size() != 8 || !std::all_of(parsed.method.begin(), parsed.method.end(), [](char c) {
        return c >= 'A' && c <= 'Z';
      })) {
    return std::nullopt;
  }

  // With no CRLF after the request line there are no headers. pos may move two past the end, which
  // ends the loop.
  std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    const std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = line.find(':');
    // Any header line without a colon, or starting with one, makes the whole head unreadable,
    // which ends in a 400.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!iequals(line.substr(0, colon), "Range")) continue;
    const std::string_view value = trim(line.substr(colon + 1));
    // A second Range header makes the request one with several ranges, which is ignored.
    parsed.range = parsed.range ? *parsed.range + "," + std::string(value) : std::string(value);
  }
  return parsed;
}

// '+' is kept as it is. "%41" gives "A", and a trailing "%4" gives nothing; "%00" decodes to a NUL
// that parse_route then rejects.
std::optional<std::string> url_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_digit(text[i + 1]);
    const int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// error is set to kUnknown first, so every early return except the filename check becomes a 404.
// "/drop/10/a/b" gives kDrop, number 10 and name "a/b", because the name keeps every later slash.
std::optional<Route> parse_route(std::string_view path, RouteError* error) {
  *error = RouteError::kUnknown;
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  const std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view fault_name = path.substr(0, slash);
  std::string_view rest = path.substr(slash + 1);

  const FaultName* known = nullptr;
  for (const FaultName& f : kFaults) {
    if (fault_name == f.name) known = &f;
  }
  if (!known) return std::nullopt;
  Route route;
  route.fault = known->fault;
  if (known->has_parameter) {
    const std::size_t end = rest.find('/');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view parameter = rest.substr(0, end);
    rest = rest.substr(end + 1);
    if (route.fault == Fault::kDisposition) {
      std::optional<std::string> name = url_decode(parameter);
      // A line break would end the header early; the other bytes are the test's to choose.
      if (!name || name->empty() || std::any_of(name->begin(), name->end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
          })) {
        *error = RouteError::kBadFilename;
        return std::nullopt;
      }
      route.filename = std::move(*name);
    } else {
      const std::optional<std::int64_t> n = number(parameter, kMaxNumberDigits);
      if (!n || !number_allowed(route.fault, *n)) return std::nullopt;
      route.number = *n;
    }
  }
  // A missing name, as in "/ok/", is an unknown path.
  if (rest.empty()) return std::nullopt;
  route.name = std::string(rest);
  *error = RouteError::kNone;
  return route;
}

// A wrong unit or a malformed range is ignored and the whole file is sent. On a 100-byte file,
// "bytes=-500" gives 0-99, "bytes=50-" gives 50-99 and "bytes=50-1000" gives 50-99. "bytes=150-"
// gives 416, and "bytes=20-10" gives the whole file.
RangeAnswer parse_range(std::string_view header, std::int64_t size, ByteRange* range) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !iequals(header.substr(0, kUnit.size()), kUnit)) {
    return RangeAnswer::kWhole;
  }
  const std::string_view asked = trim(header.substr(kUnit.size()));
  const std::size_t dash = asked.find('-');
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) {
    return RangeAnswer::kWhole;
  }
  const std::string_view first_text = trim(asked.substr(0, dash));
  const std::string_view last_text = trim(asked.substr(dash + 1));

  if (first_text.empty()) {  // the last N bytes
    const std::optional<std::int64_t> suffix = number(last_text, kMaxRangeDigits);
    if (!suffix) return RangeAnswer::kWhole;
    // Asking for the last zero bytes, or any suffix of an empty file, cannot be met.
    if (*suffix == 0 || size == 0) return RangeAnswer::kUnsatisfiable;
    range->first = std::max<std::int64_t>(0, size - *suffix);
    range->last = size - 1;
    return RangeAnswer::kPartial;
  }
  const std::optional<std::int64_t> first = number(first_text, kMaxRangeDigits);
  if (!first) return RangeAnswer::kWhole;
  std::int64_t last = size - 1;
  if (!last_text.empty()) {
    const std::optional<std::int64_t> given = number(last_text, kMaxRangeDigits);
    if (!given || *given < *first) return RangeAnswer::kWhole;
    last = std::min(*given, size - 1);
  }
  // This is checked after the end is clamped, so a file of size 0 turns every start into a 416.
  if (*first >= size) return RangeAnswer::kUnsatisfiable;
  range->first = *first;
  range->last = last;
  return RangeAnswer::kPartial;
}

// Filler lines come right after the status line, so the client must read past them to reach the
// real headers.
std::string Plan::head_text() const {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  text += filler;
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text + "\r\n";
}

Plan plan_response(const std::optional<RequestHead>& head, std::int64_t file_size,
                   const Options& options) {
  Plan plan;
  if (!head) {
    plan = empty_answer(400);
  } else if (head->method != "GET" && head->method != "HEAD") {
    plan = empty_answer(405);
    add(plan, "Allow", "GET, HEAD");
  } else {
    const std::string_view target = origin_form(head->target);
    // The query and fragment are dropped for routing only; kLoop still redirects to the full
    // target.
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    RouteError error = RouteError::kNone;
    const std::optional<Route> route = parse_route(path, &error);
    if (!route) {
      // A bad Content-Disposition filename is the client's malformed request (400); any other
      // routing failure is an unknown path (404).
      plan = empty_answer(error == RouteError::kBadFilename ? 400 : 404);
    } else {
      switch (route->fault) {
        case Fault::kStatus:
          // The routed status is sent with no body; /status/200/x also falls into the later 200
          // check, but kStatus sets nothing there.
          plan = empty_answer(static_cast<int>(route->number));
          break;
        case Fault::kRedirect:
          // /redirect/2/a goes to /redirect/1/a, then to /redirect/0/a, which finally serves the
          // file.
          if (route->number > 0) {
            plan = empty_answer(302);
            add(plan, "Location",
                "/redirect/" + std::to_string(route->number - 1) + "/" + route->name);
          } else {
            plan = file_answer(*head, file_size, true, false);
          }
          break;
        case Fault::kAbsRedirect:
          plan = empty_answer(302);
          // Uses the authority the client connected to, so the absolute URL points back to this
          // server.
          add(plan, "Location", "http://" + options.authority + "/ok/" + route->name);
          break;
        case Fault::kLoop:
          plan = empty_answer(302);
          add(plan, "Location", std::string(target));
          break;
        case Fault::kZeroLength:
          plan = empty_answer(200);
          add(plan, "Accept-Ranges", "bytes");
          break;
        case Fault::kNoRange:
          plan = file_answer(*head, file_size, false, false);
          break;
        case Fault::kBadRange:
          plan = file_answer(*head, file_size, true, true);
          break;
        case Fault::kShort:
          plan = file_answer(*head, file_size, true, false, route->number);
          break;
        default:
          plan = file_answer(*head, file_size, true, false);
      }
      // Delivery faults act only on answers that carry the file, so a 416 or 302 on a /drop/ path
      // is sent unchanged.
      if (plan.status == 200 || plan.status == 206) {
        switch (route->fault) {
          case Fault::kOk:
            plan.drop_after = options.drop_every;
            break;
          case Fault::kDrop:
            plan.drop_after = route->number;
            break;
          case Fault::kStall:
            plan.stall_ms = route->number;
            break;
          case Fault::kSplit:
            plan.split_head = true;
            break;
          case Fault::kBigHeaders:
            plan.filler = filler();
            break;
          case Fault::kDisposition:
            add(plan, "Content-Disposition", "attachment; filename=" + quoted(route->filename));
            break;
          default:
            break;
        }
      }
    }
    // HEAD keeps every header, Content-Length included, but sends no body and so has no stall; a
    // drop_after value then has nothing to cut.
    if (head->method == "HEAD") {
      plan.body_length = 0;
      plan.stall_ms = 0;
    }
  }
  // Added last to every plan, including the 400 and 405 answers, so the client never waits for a
  // second response.
  add(plan, "Connection", "close");
  return plan;
}

}  // namespace fault_server
