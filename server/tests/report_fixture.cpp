/*
 * Builds synthetic event batches, one per machine run, for the report tests. MachineRecords is a
 * chained builder: at and later set a current time, and each record it appends takes that time and
 * a new id. small_funnel_fixture writes a few runs by hand, and busy_funnel_fixture generates
 * fourteen days of runs from a fixed seed. store_fixture stores every batch.
 */
#include "report_fixture.h"

#include <cstdio>

namespace talvo::server::test {
namespace {

// 32 hex digits: a fixed 16-digit prefix, then n. For example, n = 0xA ends in "000000000000000a".
// The buffer leaves room for the terminator.
std::string mid_of(std::uint64_t n) {
  char mid[33];
  std::snprintf(mid, sizeof mid, "%016llx%016llx", 0x5eedULL, static_cast<unsigned long long>(n));
  return mid;
}

// Fixed-seed numbers that do not depend on the standard library's distributions.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  // Each call moves state by a fixed step and mixes it, so the same seed always yields the same
  // sequence.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // True when next() % 100 is below percent, so chance(6) holds for about 6 in 100 calls.
  bool chance(int percent) { return static_cast<int>(next() % 100) < percent; }
  // Both ends are included. For example, between(3, 60) picks from 58 values.
  std::int64_t between(std::int64_t low, std::int64_t high) {
    return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
  }

 private:
  std::uint64_t state_;
};

// Record ids only have to differ; a machine sends several runs.
std::string next_record_id() {
  // The counter is static, so ids keep rising across calls and across fixtures in one process and
  // are never reused.
  static std::uint64_t count = 0;
  char id[33];
  std::snprintf(id, sizeof id, "%032llx", static_cast<unsigned long long>(++count));
  return id;
}

}  // namespace

// The second argument is stored as the batch's dropped count; the records list starts empty.
MachineRecords::MachineRecords(std::string mid, std::int64_t dropped)
    : batch_{"83354750", "win_installer", std::move(mid), dropped, {}} {}

MachineRecords& MachineRecords::at(std::int64_t time) {
  time_ = time;
  return *this;
}

MachineRecords& MachineRecords::later(std::int64_t seconds) { return at(time_ + seconds); }

// A start is an active(1) record followed by a level-4 log with area "0001" and event "0001".
MachineRecords& MachineRecords::start() { return active(1).log(4, "0001", "0001"); }

MachineRecords& MachineRecords::exit() { return log(4, "0001", "0002"); }

MachineRecords& MachineRecords::active(std::int64_t value) {
  EventRecord record;
  record.kind = 1;
  record.ints = {{1, value}};
  record.time = time_;
  record.id = next_record_id();
  batch_.records.push_back(record);
  return *this;
}

MachineRecords& MachineRecords::action(const char* page, const char* action_code) {
  EventRecord record;
  record.kind = 2;
  record.time = time_;
  record.fields = {{10, page}, {11, action_code}};
  record.id = next_record_id();
  batch_.records.push_back(record);
  return *this;
}

MachineRecords& MachineRecords::log(int level, const char* area, const char* event, const std::string& step) {
  EventRecord record;
  record.kind = 4;
  record.time = time_;
  record.ints = {{50, level}};
  record.fields = {{51, area}, {52, event}};
  // Field 53 is added only for a non-empty step.
  if (!step.empty()) record.fields.emplace_back(53, step);
  record.id = next_record_id();
  batch_.records.push_back(record);
  return *this;
}

std::vector<MachineRecords> small_funnel_fixture() {
  const std::int64_t day0 = kSmallFixtureDay0, hour = 3600, day = 86400;
  std::vector<MachineRecords> m;
  // A: the whole road; a second run the same day only looks and closes.
  m.emplace_back(mid_of(0xA));
  // Records must follow a call to at(), because each one copies the current time.
  m.back().at(day0 + 9 * hour).start().action("0001", "0003").action("0001", "0002").log(4, "0003", "0001");
  m.back().later(120).log(4, "0003", "0002").log(4, "0003", "0003").later(40).log(4, "0003", "0004");
  m.back().action("0004", "0002").exit();
  m.back().at(day0 + 15 * hour).start().action("0001", "0001").exit();
  // B: custom install; the download fails twice with a reported step.
  m.emplace_back(mid_of(0xB));
  m.back().at(day0 + 10 * hour).start().action("0001", "0005").action("0002", "0005").log(4, "0003", "0001");
  m.back().later(30).log(2, "0003", "0001", "ConnectTimes").later(5).action("0007", "0001");
  m.back().log(4, "0003", "0001").later(30).log(2, "0003", "0001", "ConnectTimes").action("0007", "0002").exit();
  // C: the product is not newer (a milestone, not a failure); closes on the begin page.
  m.emplace_back(mid_of(0xC));
  m.back().at(day0 + 11 * hour).start().log(4, "0004", "0001").action("0001", "0001").action("0005", "0001").exit();
  // D: an MD5 mismatch (nothing sent), a good retry, then the setup crashes.
  m.emplace_back(mid_of(0xD));
  m.back().at(day0 + 12 * hour).start().action("0001", "0002").log(4, "0003", "0001");
  m.back().later(300).action("0007", "0001").later(1).log(4, "0003", "0001").later(60).log(4, "0003", "0002");
  m.back().log(4, "0003", "0003").later(20).log(2, "0004", "0001", "3221225477").action("0008", "0002").exit();
  // E: starts at the day's first second; installs, then closes the finished page.
  m.emplace_back(mid_of(0xE));
  m.back().at(day0 + day).start().action("0001", "0002").log(4, "0003", "0001").later(200).log(4, "0003", "0002");
  m.back().log(4, "0003", "0003").later(30).log(4, "0003", "0004").action("0004", "0001").exit();
  // A again the next day: installs again from the already-installed page.
  m.emplace_back(mid_of(0xA));
  m.back().at(day0 + day + 20 * hour).start().action("0009", "0003").action("0001", "0002").log(4, "0003", "0001");
  m.back().later(30).log(4, "0003", "0002").log(4, "0003", "0003").later(25).log(4, "0003", "0004");
  m.back().action("0004", "0002").exit();
  // F: only the ReportActive start record arrived; the URL query fails. Its spool overflowed.
  m.emplace_back(mid_of(0xF), 3);
  m.back().at(day0 + 2 * day + 9 * hour).active(1).action("0001", "0002").log(4, "0003", "0001");
  m.back().later(10).log(2, "0003", "0002", "NetWork").action("0010", "0002").exit();
  // G: only the start-up log arrived, at the day's last second; a skin failure with hostile bytes.
  m.emplace_back(mid_of(0x6));
  // The day's last second: one second before day0 + 3 days.
  m.back().at(day0 + 3 * day - 1).log(4, "0001", "0001");
  m.back().log(2, "0001", "0002", "<script>alert(1)</script>\x1b[31m&\"'\xff").exit();
  // H: the day before, outside the tests' usual range.
  m.emplace_back(mid_of(0x8), 2);
  m.back().at(day0 - day + 12 * hour).start().exit();
  return m;
}

std::vector<MachineRecords> busy_funnel_fixture() {
  SplitMix random(20260216);
  const std::int64_t first = kSmallFixtureDay0 - 14 * 86400;  // 2026-02-16
  const char* download_steps[] = {"ConnectTimes", "LoopTimes", "WriteFile", "ConnectTimes", "LoopTimes"};
  const char* query_steps[] = {"NetWork", "Headers", "RetryTimes", "GetPkgInfo"};
  const char* exit_codes[] = {"1603", "3221225477", "1602", "5", "-1"};
  std::vector<MachineRecords> machines;
  std::uint64_t next_mid = 1;
  std::vector<std::string> installed;  // machines that may come back
  for (int d = 0; d < 14; ++d) {
    const bool weekend = d % 7 == 5 || d % 7 == 6;
    // Weekends (d % 7 of 5 or 6) start from 70 runs and weekdays from 110, plus 0 to 30 and 2 per
    // day. For example, day 0 has 110 to 140 runs.
    const std::int64_t count = (weekend ? 70 : 110) + random.between(0, 30) + 2 * d;
    for (std::int64_t i = 0; i < count; ++i) {
      // About 6 in 100 runs reuse an earlier machine that finished installing. Any change in the
      // order of draws changes every run after it.
      const bool repeat = !installed.empty() && random.chance(6);
      const std::string mid =
          repeat ? installed[static_cast<std::size_t>(random.next() % installed.size())] : mid_of(next_mid++);
      MachineRecords run(mid, random.chance(1) ? random.between(1, 40) : 0);
      // The start time falls between 06:00 and 23:00 after the day's start.
      run.at(first + d * 86400 + random.between(6 * 3600, 23 * 3600)).start();
      if (random.chance(2)) {
        run.log(2, "0001", "0002", "Decompression").exit();
        machines.push_back(run);
        continue;
      }
      // The 22 in 100 runs that fail this draw leave from the first page.
      if (!random.chance(78)) {
        run.later(random.between(3, 60)).action("0001", "0001").action("0005", "0001").exit();
        machines.push_back(run);
        continue;
      }
      run.later(random.between(4, 90));
      if (random.chance(85)) {
        run.action("0001", "0002");
      } else {
        run.action("0001", "0005").later(random.between(3, 30)).action("0002", "0005");
      }
      if (random.chance(2)) {
        run.log(2, "0002", "0002").exit();
        machines.push_back(run);
        continue;
      }
      bool downloaded = false;
      // Up to three attempts. The roll splits them: 0–3 is a query failure, 4–10 a download
      // failure, 11–12 logs nothing, and the rest succeed.
      for (int attempt = 0; attempt < 3 && !downloaded; ++attempt) {
        run.later(1).log(4, "0003", "0001");
        const int roll = static_cast<int>(random.next() % 100);
        if (roll < 4) {
          run.later(random.between(5, 40)).log(2, "0003", "0002", query_steps[random.next() % 4]);
        } else if (roll < 11) {
          run.later(random.between(20, 300)).log(2, "0003", "0001", download_steps[random.next() % 5]);
        } else if (roll < 13) {
          run.later(random.between(60, 400));  // MD5 mismatch: nothing is sent
        } else {
          // The extra 0 to 160 seconds count only when chance(25) holds, since false multiplies
          // them by 0.
          run.later(random.between(35, 160) + random.between(0, 160) * static_cast<std::int64_t>(random.chance(25)));
          run.log(4, "0003", "0002");
          downloaded = true;
          break;
        }
        const bool retry = random.chance(60);
        run.later(random.between(2, 30)).action("0007", retry ? "0001" : "0002");
        // Without a retry the run stops, and it also stops after the third failed attempt.
        if (!retry) break;
      }
      if (!downloaded) {
        run.exit();
        machines.push_back(run);
        continue;
      }
      run.log(4, "0003", "0003").later(random.between(20, 90));
      if (random.chance(7)) {
        run.log(2, "0004", "0001", exit_codes[random.next() % 5]).action("0008", "0002").exit();
        machines.push_back(run);
        continue;
      }
      run.log(4, "0003", "0004");
      run.later(random.between(2, 40)).action("0004", random.chance(72) ? "0002" : "0001").exit();
      // Only finished runs are added, and a machine that finishes again is added again, which
      // raises its weight.
      installed.push_back(mid);
      machines.push_back(run);
    }
  }
  return machines;
}

void store_fixture(EventStore& store, const std::vector<MachineRecords>& machines) {
  // Each batch is stored as received 60 seconds after the builder's current time, which is the
  // last record's time.
  for (const MachineRecords& machine : machines) store.store_batch(machine.batch(), machine.time() + 60);
}

}  // namespace talvo::server::test
