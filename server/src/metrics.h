// Counters of the server, rendered in the Prometheus text format for GET /metrics.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace talvo::server {

class Metrics {
 public:
  // Upper bounds of the commit-latency buckets, in seconds.
  static constexpr std::array<double, 12> kCommitBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                            0.1,   0.25,   0.5,   1.0,  2.5,   5.0};

  // `path` must come from a fixed set (see path_label), or a client could grow the metric set.
  void count_request(std::string_view path, int status);
  void count_batch(std::size_t records, std::size_t new_records, double commit_seconds);
  void count_database_error() { database_errors_.fetch_add(1, std::memory_order_relaxed); }
  void connection_opened() { open_connections_.fetch_add(1, std::memory_order_relaxed); }
  void connection_closed() { open_connections_.fetch_sub(1, std::memory_order_relaxed); }
  void set_body_bytes(std::size_t bytes) { body_bytes_.store(bytes, std::memory_order_relaxed); }

  std::string render() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::array<std::uint64_t, kCommitBuckets.size()> commit_buckets_{};  // not cumulative here
  std::uint64_t commit_count_ = 0;
  double commit_sum_ = 0;
  std::uint64_t events_stored_ = 0;
  std::uint64_t duplicates_ = 0;
  std::atomic<std::uint64_t> database_errors_{0};
  std::atomic<std::int64_t> open_connections_{0};
  std::atomic<std::size_t> body_bytes_{0};
};

// The label of a request path: the paths the server knows, anything else "other".
std::string_view path_label(std::string_view path);

}  // namespace talvo::server
