// Snq's reading of the event server's HTTP answers as they arrive. Besides not crashing, the
// verdict on bytes received so far must not depend on how the network split them: a prefix of an
// answer that is complete can only be incomplete (or the same complete answer), and a peer that
// closes after a complete answer changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "wire.h"

namespace {

using snq::HttpParse;
using snq::HttpResponse;

bool same(const HttpResponse& a, const HttpResponse& b) {
  return a.status == b.status && a.headers == b.headers && a.body == b.body;
}

const char* name(HttpParse p) {
  return p == HttpParse::kComplete ? "complete" : p == HttpParse::kIncomplete ? "incomplete" : "invalid";
}

void check_complete(const HttpResponse& r, const std::string& data) {
  FUZZ_CHECK(r.status >= 200 && r.status <= 999);
  FUZZ_CHECK(r.body.size() <= data.size());
  for (const auto& [header, value] : r.headers) {
    FUZZ_CHECK(!header.empty());
    for (char c : header) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }
}

// Prefix lengths worth trying: every one for short answers, else those around line ends plus a
// regular sample, so one run stays linear-ish in the input.
std::vector<std::size_t> cut_points(const std::string& data) {
  std::vector<std::size_t> cuts;
  if (data.size() <= 512) {
    for (std::size_t n = 0; n < data.size(); ++n) cuts.push_back(n);
    return cuts;
  }
  for (std::size_t n = 0; n < data.size(); ++n) {
    const bool near_line_end = data[n] == '\r' || data[n] == '\n' || (n > 0 && data[n - 1] == '\n');
    if (near_line_end || n % 61 == 0) cuts.push_back(n);
  }
  return cuts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string data(reinterpret_cast<const char*>(bytes), size);

  HttpResponse open_answer;
  const HttpParse open = snq::ParseHttpResponse(data, false, &open_answer);
  HttpResponse closed_answer;
  const HttpParse closed = snq::ParseHttpResponse(data, true, &closed_answer);
  FUZZ_CHECK(closed != HttpParse::kIncomplete);  // nothing more is coming
  if (closed == HttpParse::kComplete) check_complete(closed_answer, data);
  if (open != HttpParse::kComplete) return 0;

  check_complete(open_answer, data);
  FUZZ_CHECK(closed == HttpParse::kComplete && same(open_answer, closed_answer));
  std::vector<std::string> acked;
  snq::ParseAckBody(open_answer.body, &acked);

  for (std::size_t cut : cut_points(data)) {
    HttpResponse partial;
    const HttpParse verdict = snq::ParseHttpResponse(data.substr(0, cut), false, &partial);
    if (verdict == HttpParse::kInvalid || (verdict == HttpParse::kComplete && !same(partial, open_answer))) {
      std::fprintf(stderr, "the first %zu of %zu bytes read as %s, the whole answer as complete\n", cut,
                   data.size(), name(verdict));
    }
    FUZZ_CHECK(verdict != HttpParse::kInvalid);
    if (verdict == HttpParse::kComplete) FUZZ_CHECK(same(partial, open_answer));
  }
  return 0;
}
