/*
 * Turns stored usage events into the install funnel report. FunnelBuilder::add reads each event
 * once and skips it when its UTC day is outside the range. For the rest it records, per day and
 * for the whole period, which steps each machine reached, tallies failure records by stage, code
 * and detail, and appends timing marks to that machine's timeline. finish works on copies of that
 * state: it emits every day from the first to the last record, replays each machine's sorted
 * timeline for download durations and silent MD5 failures, orders the failure rows and takes the
 * median.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>

#include "json_text.h"

namespace talvo::server {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Where a failure happened, in the order an install meets them.
enum Stage : int {
  kStageSkin,
  kStageCacheFolder,
  kStageDiskSpace,
  kStageUrlQuery,
  kStageDownload,
  kStageMd5,
  kStageSetup,
  kStageCrash,
  kStageOther,
};
// One name per Stage value in the same order; finish looks names up by index and later finds the
// index again by name, so the two lists must stay aligned.
constexpr const char* kStageNames[] = {"skin",     "cache folder", "disk space", "URL query", "download",
                                       "MD5 check", "setup",       "crash",      "other"};

// Step names and exit codes are a few characters; a longer one is cut rather than let it widen
// the table.
constexpr std::size_t kDetailChars = 60;

// Days from 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Shifts the year to start in March so the leap day comes last; e.g. 2024-02-10 becomes day 346
  // of the March-based year 2023.
  y -= m <= 2;
  // Floor division, so negative years still land in the right 400-year era of 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, which moves the result onto the Unix
  // epoch.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of days_from_civil, used by format_day; e.g. day 19723 gives 2024-01-01.
void civil_from_days(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Linear search by key; the first match wins on duplicates, nullptr when absent, and the pointer
// is valid only while the event lives.
const std::string* field(const StoredEvent& event, int key) {
  for (const auto& [k, value] : event.fields) {
    if (k == key) return &value;
  }
  return nullptr;
}

// A missing field gives nullopt, so a comparison such as == 1 is false rather than an error.
std::optional<std::int64_t> int_field(const StoredEvent& event, int key) {
  for (const auto& [k, value] : event.ints) {
    if (k == key) return value;
  }
  return std::nullopt;
}

// "exit 3221225477 (0xC0000005)": the system's status codes read better in hexadecimal.
std::string exit_code_detail(const std::string* text) {
  if (!text) return "no exit code";
  std::string detail = "exit " + printable_text(*text, kDetailChars);
  // At most ten digits keeps stoull in range and excludes signs, so "-1" never gets a hexadecimal
  // form.
  const bool digits = !text->empty() && text->size() <= 10 &&
                      std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; });
  if (*text == "-1") detail += " (did not start)";
  if (digits) {
    const unsigned long long value = std::stoull(*text);
    // Only values in the upper half of 32 bits get the suffix: 3221225477 gains (0xC0000005),
    // while 1 or 4294967296 stay decimal only.
    if (value >= 0x80000000ULL && value <= 0xFFFFFFFFULL) {
      char hex[16];
      std::snprintf(hex, sizeof hex, " (0x%08llX)", value);
      detail += hex;
    }
  }
  return detail;
}

// One code point of valid UTF-8 at `pos`: its value and length.
char32_t decode(std::string_view s, std::size_t pos, std::size_t* length) {
  // Expects a complete valid sequence at pos, which printable_text guarantees by decoding only
  // to_valid_utf8 output; no bounds or continuation checks happen here.
  const auto lead = static_cast<unsigned char>(s[pos]);
  if (lead < 0x80) {
    *length = 1;
    return lead;
  }
  const std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Keeps the lead byte's payload bits (mask 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes); each
  // continuation byte then adds six bits.
  char32_t value = lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) value = (value << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  *length = n;
  return value;
}

// Control characters and bidirectional formatting characters, which printable_text replaces with
// '?' so sender text cannot restyle a terminal or reorder a table line.
bool unprintable(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||      // C0, DEL, C1 (terminal controls)
         (c >= 0x202A && c <= 0x202E) ||              // embeddings and overrides
         (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

}  // namespace

const char* funnel_step_title(int step) {
  static constexpr const char* kTitles[kFunnelSteps] = {
      "Started", "Clicked install", "Download began", "Download, MD5 good", "Setup succeeded",
      "Product started"};
  // An out-of-range step gives an empty title instead of reading past the array.
  return step >= 0 && step < kFunnelSteps ? kTitles[step] : "";
}

std::int64_t day_of(std::int64_t unix_time) {
  // Floors toward minus infinity so times before the epoch land on the right day: -1 and -86400
  // both give day -1, where plain division would give 0 for -1.
  return unix_time >= 0 ? unix_time / kSecondsPerDay : -((-unix_time + kSecondsPerDay - 1) / kSecondsPerDay);
}

std::optional<std::int64_t> parse_day(std::string_view text) {
  // Shape is checked before any number is built, so signs, spaces or one-digit months are
  // rejected.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  auto number = [&](std::size_t from, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = from; i < from + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
    return value;
  };
  const unsigned year = number(0, 4), month = number(5, 2), day = number(8, 2);
  // The date itself must exist: 2023-02-29 fails, 2024-02-29 passes, month 00 or day 00 fails.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const unsigned last = month == 2 && leap ? 29 : kDays[month - 1];
  if (day > last) return std::nullopt;
  return days_from_civil(year, month, day);
}

std::string format_day(std::int64_t day) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(day, &y, &m, &d);
  char text[32];
  // Zero-padded four-digit year, so any text parse_day accepts comes back unchanged from
  // format_day.
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  return text;
}

std::optional<double> drop_percent(std::int64_t before, std::int64_t after) {
  // No earlier machines means no percent; more machines after gives a negative drop, e.g. 100 then
  // 120 is -20.0.
  if (before <= 0) return std::nullopt;
  return 100.0 * static_cast<double>(before - after) / static_cast<double>(before);
}

std::string printable_text(std::string_view bytes, std::size_t max_chars) {
  // Repairs first so decode only sees valid sequences; counting then goes by code points, not
  // bytes.
  const std::string valid = to_valid_utf8(bytes);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < valid.size();) {
    std::size_t length = 0;
    const char32_t c = decode(valid, pos, &length);
    // Checked after decoding the next character, so the ellipsis appears only when text really
    // exceeds max_chars: "abc" with max 3 stays whole, "abcd" becomes "abc…".
    if (chars == max_chars) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    if (unprintable(c)) {
      out += '?';
    } else {
      out.append(valid, pos, length);
    }
    ++chars;
    pos += length;
  }
  return out;
}

FunnelBuilder::FunnelBuilder(DayRange range) { report_.range = range; }

int FunnelBuilder::machine(const std::string& mid) {
  // Dense machine index in first-seen order; emplace leaves an existing id alone, and each new
  // index gets an empty timeline so timeline_[who] is always valid.
  const auto [it, added] = machines_.emplace(mid, static_cast<int>(machines_.size()));
  if (added) timeline_.emplace_back();
  return it->second;
}

void FunnelBuilder::count_failure(int stage, std::string code, std::string detail, int who) {
  // Equal stage, code and detail share one row: records counts every record, the set counts each
  // machine once.
  FailureCount& count = failures_[FailureKey{stage, std::move(code), std::move(detail)}];
  count.machines.insert(who);
  ++count.records;
}

void FunnelBuilder::add(const StoredEvent& event) {
  const std::int64_t day = day_of(event.time);
  // Out-of-range events change nothing, not even the machine index.
  if (!report_.range.contains(day)) return;
  ++report_.records;
  // Both bounds are set together on the first in-range record, which finish relies on.
  if (!first_day_ || day < *first_day_) first_day_ = day;
  if (!last_day_ || day > *last_day_) last_day_ = day;
  const int who = machine(event.mid);
  auto& today = days_[day];
  // Recorded per day and for the period, so a machine seen on two days counts on each day but once
  // over the period.
  auto reach = [&](int step) {
    today[step].insert(who);
    period_[step].insert(who);
  };
  auto mark = [&](Mark m) { timeline_[who].push_back(Timed{event.time, event.seq, m}); };

  if (event.kind == 1) {
    // Only an int field 1 equal to 1 counts as a start.
    if (int_field(event, 1) == 1) {
      reach(kStepStarted);
      mark(Mark::kRunStart);
    }
    return;
  }
  if (event.kind == 2) {
    const std::string* page = field(event, 10);
    const std::string* action = field(event, 11);
    if (!page || !action) return;
    if ((*page == "0001" && *action == "0002") || (*page == "0002" && *action == "0005")) {
      reach(kStepClickedInstall);
    } else if (*page == "0004" && *action == "0002") {
      reach(kStepProductStarted);
    } else if (*page == "0007" || *page == "0010") {
      // Either of the dialogs the progress page shows when a download has failed.
      mark(Mark::kFailureDialog);
    }
    return;
  }
  if (event.kind != 4) return;
  const std::optional<std::int64_t> level = int_field(event, 50);
  const std::string* area_text = field(event, 51);
  const std::string* event_text = field(event, 52);
  // A record lacking level, area or event is still counted in records but otherwise ignored, as
  // are levels other than 1, 2 and 4.
  if (!level || !area_text || !event_text) return;
  const std::string& area = *area_text;
  const std::string& code = *event_text;
  const std::string* step = field(event, 53);
  // Each half is cut to 8 characters, e.g. "0003" and "0002" give "0003/0002".
  const std::string shown_code = printable_text(area, 8) + '/' + printable_text(code, 8);
  auto step_detail = [&] { return step ? printable_text(*step, kDetailChars) : std::string("(no step)"); };

  if (*level == 4) {
    if (area == "0001" && code == "0001") {
      reach(kStepStarted);
      mark(Mark::kRunStart);
    } else if (area == "0003" && code == "0001") {
      reach(kStepDownloadBegan);
      mark(Mark::kDownloadBegan);
    } else if (area == "0003" && code == "0002") {
      reach(kStepDownloadGood);
      mark(Mark::kDownloadGood);
    } else if (area == "0003" && code == "0004") {
      // Setup success reaches its step but sets no mark, since download timing ends at the
      // MD5-good record.
      reach(kStepSetupSucceeded);
    }
  } else if (*level == 1) {
    // All crash reports share one detail, so they split only by code.
    count_failure(kStageCrash, shown_code, "crash report", who);
  } else if (*level == 2) {
    if (area == "0001") {
      count_failure(kStageSkin, shown_code, step_detail(), who);
    } else if (area == "0002" && code == "0001") {
      count_failure(kStageCacheFolder, shown_code, step_detail(), who);
    } else if (area == "0002" && code == "0002") {
      count_failure(kStageDiskSpace, shown_code, step ? step_detail() : "not enough space", who);
    } else if (area == "0003" && code == "0002") {
      count_failure(kStageUrlQuery, shown_code, step_detail(), who);
      // Marking the failure keeps a later failure dialog from also counting as a silent MD5
      // failure.
      mark(Mark::kDownloadFailed);
    } else if (area == "0003" && code == "0001") {
      count_failure(kStageDownload, shown_code, step_detail(), who);
      mark(Mark::kDownloadFailed);
    } else if (area == "0004" && code == "0001") {
      count_failure(kStageSetup, shown_code, exit_code_detail(step), who);
    } else {
      // Unrecognised level-2 codes keep their step text, or an empty detail without one.
      count_failure(kStageOther, shown_code, step ? step_detail() : std::string(), who);
    }
  }
}

// Goes by the day the server received the batch, not by event times.
void FunnelBuilder::add(const StoredBatch& batch) {
  // A report delivered again after a lost acknowledgement counts once.
  if (report_.range.contains(day_of(batch.received))) report_.dropped += batch.counted_dropped;
}

FunnelReport FunnelBuilder::finish() {
  // Copies report_ and failures_ and only reads other members, so finish leaves the builder
  // unchanged.
  FunnelReport report = report_;
  if (first_day_) {
    // Days with no record get a row of zeros.
    for (std::int64_t day = *first_day_; day <= *last_day_; ++day) {
      FunnelDay row;
      row.day = day;
      if (auto it = days_.find(day); it != days_.end()) {
        for (int step = 0; step < kFunnelSteps; ++step) {
          row.machines[step] = static_cast<std::int64_t>(it->second[step].size());
        }
      }
      report.days.push_back(row);
    }
  }
  for (int step = 0; step < kFunnelSteps; ++step) {
    report.period[step] = static_cast<std::int64_t>(period_[step].size());
  }

  // Each machine's own order: a download's time runs from its latest start to the MD5-good record
  // that follows. A failure dialog closing a download that reported no failure of its own is the
  // trace of an MD5 mismatch: the downloader starts over then without sending anything.
  std::map<FailureKey, FailureCount> failures = failures_;
  for (std::size_t who = 0; who < timeline_.size(); ++who) {
    std::vector<Timed> marks = timeline_[who];
    // Ties on time fall back to seq, so records within the same second keep their sending order.
    std::stable_sort(marks.begin(), marks.end(), [](const Timed& a, const Timed& b) {
      return a.time != b.time ? a.time < b.time : a.seq < b.seq;
    });
    std::optional<std::int64_t> began;
    bool reported = false;
    for (const Timed& m : marks) {
      switch (m.mark) {
        // A new installer run closes any open download, so a download never spans runs.
        case Mark::kRunStart:
          began.reset();
          break;
        case Mark::kDownloadBegan:
          began = m.time;
          reported = false;
          break;
        case Mark::kDownloadGood:
          // E.g. began at 1000 and MD5 good at 1090 gives 90 seconds; a good record with no open
          // download adds nothing.
          if (began) report.download_seconds.push_back(m.time - *began);
          began.reset();
          break;
        case Mark::kDownloadFailed:
          reported = true;
          break;
        case Mark::kFailureDialog:
          // reported resets only when a new download begins, so one failure record covers the
          // dialogs of that download.
          if (began && !reported) {
            FailureCount& count =
                failures[FailureKey{kStageMd5, "none", "ended with no failure record"}];
            count.machines.insert(static_cast<int>(who));
            ++count.records;
          }
          began.reset();
          break;
      }
    }
  }

  for (const auto& [key, count] : failures) {
    report.failures.push_back(FailureRow{kStageNames[std::get<0>(key)], std::get<1>(key), std::get<2>(key),
                                         static_cast<std::int64_t>(count.machines.size()), count.records});
  }
  // `failures` is ordered by stage already; inside a stage the most frequent come first.
  std::stable_sort(report.failures.begin(), report.failures.end(), [](const FailureRow& a, const FailureRow& b) {
    const auto stage = [](const FailureRow& row) {
      // Recovers the Stage index from the name, since the names themselves sort differently from
      // stage order.
      return std::find(std::begin(kStageNames), std::end(kStageNames), row.stage) - std::begin(kStageNames);
    };
    if (stage(a) != stage(b)) return stage(a) < stage(b);
    return a.records > b.records;
  });

  std::sort(report.download_seconds.begin(), report.download_seconds.end());
  const std::size_t n = report.download_seconds.size();
  if (n > 0) {
    // Middle value, or mean of the two middle ones: [10, 20, 30, 40] gives 25, [10, 20, 30] gives
    // 20; stays empty with no downloads.
    report.median_download_seconds =
        n % 2 == 1 ? static_cast<double>(report.download_seconds[n / 2])
                   : (static_cast<double>(report.download_seconds[n / 2 - 1]) +
                      static_cast<double>(report.download_seconds[n / 2])) /
                         2.0;
  }
  return report;
}

// Only events are fed, so dropped stays 0 in this report.
FunnelReport build_funnel(const std::vector<StoredEvent>& events, DayRange range) {
  FunnelBuilder builder(range);
  for (const StoredEvent& event : events) builder.add(event);
  return builder.finish();
}

}  // namespace talvo::server
