// The install funnel: per UTC day, how many distinct machines reached each step of an install,
// what failed on the way, and how long downloads took. Computed from the stored usage events
// alone, so it runs on whatever engine holds them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "event_batch.h"

namespace talvo::server {

// The steps in the order an install goes through them.
enum FunnelStep : int {
  kStepStarted,          // the installer started
  kStepClickedInstall,   // install clicked on the begin or custom-install page
  kStepDownloadBegan,    // the downloader started
  kStepDownloadGood,     // the download completed and its MD5 matched
  kStepSetupSucceeded,   // the setup program exited with 0
  kStepProductStarted,   // "start the product" clicked on the finished page
  kFunnelSteps
};

const char* funnel_step_title(int step);

// UTC day numbers: days since 1970-01-01.
std::int64_t day_of(std::int64_t unix_time);
// Only the exact form YYYY-MM-DD with a real calendar date.
std::optional<std::int64_t> parse_day(std::string_view text);
std::string format_day(std::int64_t day);

struct DayRange {
  std::optional<std::int64_t> since;  // inclusive
  std::optional<std::int64_t> until;  // inclusive
  bool contains(std::int64_t day) const {
    return (!since || day >= *since) && (!until || day <= *until);
  }
};

struct FunnelDay {
  std::int64_t day = 0;
  std::array<std::int64_t, kFunnelSteps> machines{};
};

struct FailureRow {
  std::string stage;   // where in the install it failed
  std::string code;    // "area/event" as sent
  std::string detail;  // the step name or exit code, printable text (it comes from the sender)
  std::int64_t machines = 0;
  std::int64_t records = 0;
};

struct FunnelReport {
  DayRange range;
  std::int64_t records = 0;  // records inside the range
  // Every day from the first to the last record inside the range, quiet days included.
  std::vector<FunnelDay> days;
  // Distinct machines over the whole period: a machine seen on two days counts once here.
  std::array<std::int64_t, kFunnelSteps> period{};
  std::vector<FailureRow> failures;  // stage order, then most records first
  std::vector<std::int64_t> download_seconds;  // sorted
  std::optional<double> median_download_seconds;
  std::int64_t dropped = 0;  // records the senders dropped from a full spool, batches in range
};

// Percent of `before` that did not reach `after`; none when `before` is 0.
std::optional<double> drop_percent(std::int64_t before, std::int64_t after);

// Fed the stored events (oldest first, as the store gives them) and optionally the batches.
class FunnelBuilder {
 public:
  explicit FunnelBuilder(DayRange range);
  void add(const StoredEvent& event);
  void add(const StoredBatch& batch);
  FunnelReport finish();

 private:
  // What a record means for the download timing and the failures nobody reports.
  enum class Mark { kRunStart, kDownloadBegan, kDownloadGood, kDownloadFailed, kFailureDialog };
  struct Timed {
    std::int64_t time;
    std::int64_t seq;
    Mark mark;
  };
  using FailureKey = std::tuple<int, std::string, std::string>;  // stage index, code, detail
  struct FailureCount {
    std::set<int> machines;
    std::int64_t records = 0;
  };

  int machine(const std::string& mid);
  void count_failure(int stage, std::string code, std::string detail, int machine);

  FunnelReport report_;
  std::unordered_map<std::string, int> machines_;
  std::map<std::int64_t, std::array<std::set<int>, kFunnelSteps>> days_;
  std::array<std::set<int>, kFunnelSteps> period_;
  std::map<FailureKey, FailureCount> failures_;
  std::vector<std::vector<Timed>> timeline_;  // by machine
  std::optional<std::int64_t> first_day_, last_day_;
};

FunnelReport build_funnel(const std::vector<StoredEvent>& events, DayRange range = {});

// A text table for a terminal: sender bytes come out as printable UTF-8.
std::string format_report_text(const FunnelReport& report);
// One self-contained HTML file: inline style and SVG, nothing fetched.
std::string format_report_html(const FunnelReport& report);

// Sender bytes as printable UTF-8 of at most `max_chars` characters: invalid sequences become
// U+FFFD, control and direction-changing characters '?'.
std::string printable_text(std::string_view bytes, std::size_t max_chars);

}  // namespace talvo::server
