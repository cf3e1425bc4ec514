/*
 * Collects the server's counters under one mutex and renders them as text for GET /metrics.
 * Request counts are keyed by path label and status. Batch commits feed counts of stored and
 * duplicate records and a latency histogram. A few gauges and an error count live in atomics,
 * which are updated without the mutex. render writes each family as a HELP/TYPE header followed by
 * its samples.
 */
#include "metrics.h"

#include <cstdio>

namespace talvo::server {

namespace {

// The only path labels path_label can return besides "other".
constexpr std::string_view kKnownPaths[] = {"/snq/v1/events", "/installer/package/index",
                                            "/healthz", "/metrics"};

// Seventeen significant digits let any double be read back exactly, and %g drops trailing zeros.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

// The returned view points into the static array or a literal, so it stays valid for the program's
// life and can serve as a map key's source.
std::string_view path_label(std::string_view path) {
  for (std::string_view known : kKnownPaths)
    if (path == known) return known;
  return "other";
}

void Metrics::count_request(std::string_view path, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new path/status pair starts at zero through map operator[]. The std::map keeps render's
  // output sorted by path, then status.
  ++requests_[{std::string(path), status}];
}

void Metrics::count_batch(std::size_t records, std::size_t new_records, double commit_seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_stored_ += new_records;
  // Records whose id was already known were acknowledged but not stored; this subtraction assumes
  // new_records <= records.
  duplicates_ += records - new_records;
  ++commit_count_;
  commit_sum_ += commit_seconds;
  // Only the first bucket whose bound is at least the value is counted. For example 0.003 s lands
  // in the 0.005 bucket. A value above 5.0 lands in none and shows only in the count and the +Inf
  // line.
  for (std::size_t i = 0; i < kCommitBuckets.size(); ++i) {
    if (commit_seconds <= kCommitBuckets[i]) {
      ++commit_buckets_[i];
      break;
    }
  }
}

std::string Metrics::render() const {
  std::string out;
  std::lock_guard<std::mutex> lock(mutex_);
  header(out, "talvo_http_requests_total", "counter", "Requests answered, by path and status.");
  for (const auto& [key, count] : requests_) {
    out += "talvo_http_requests_total{path=\"" + key.first + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(count) + '\n';
  }
  header(out, "talvo_events_stored_total", "counter", "Event records stored.");
  out += "talvo_events_stored_total " + std::to_string(events_stored_) + '\n';
  header(out, "talvo_events_duplicate_total", "counter",
         "Event records acknowledged again without being stored (their id was known).");
  out += "talvo_events_duplicate_total " + std::to_string(duplicates_) + '\n';
  header(out, "talvo_batch_commit_seconds", "histogram", "Time to store one event batch.");
  // The stored buckets are per-interval, so the running sum turns them into the cumulative counts
  // the format wants: counts 2, 0, 3 print as 2, 2, 5.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kCommitBuckets.size(); ++i) {
    cumulative += commit_buckets_[i];
    out += "talvo_batch_commit_seconds_bucket{le=\"" + number(kCommitBuckets[i]) + "\"} " +
           std::to_string(cumulative) + '\n';
  }
  out += "talvo_batch_commit_seconds_bucket{le=\"+Inf\"} " + std::to_string(commit_count_) + '\n';
  out += "talvo_batch_commit_seconds_sum " + number(commit_sum_) + '\n';
  out += "talvo_batch_commit_seconds_count " + std::to_string(commit_count_) + '\n';
  header(out, "talvo_database_errors_total", "counter", "Failed database writes.");
  // The atomics are written without the mutex, so these values are not a snapshot taken together
  // with the counters above.
  out += "talvo_database_errors_total " + std::to_string(database_errors_.load()) + '\n';
  header(out, "talvo_open_connections", "gauge", "Client connections open now.");
  out += "talvo_open_connections " + std::to_string(open_connections_.load()) + '\n';
  header(out, "talvo_request_body_bytes", "gauge",
         "Memory held now for request bodies and their decoding.");
  out += "talvo_request_body_bytes " + std::to_string(body_bytes_.load()) + '\n';
  return out;
}

}  // namespace talvo::server
