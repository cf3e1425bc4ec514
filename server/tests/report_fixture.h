// Installer runs written as the usage records the installer sends, for the funnel report's tests:
// a small set with counts worked out by hand, and two busy weeks for the rendered page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "event_batch.h"
#include "event_store.h"

namespace talvo::server::test {

inline constexpr std::int64_t kSmallFixtureDay0 = 1772409600;  // 2026-03-02 00:00:00 UTC

// One machine's records in one upload, written in the order the installer commits them.
class MachineRecords {
 public:
  explicit MachineRecords(std::string mid, std::int64_t dropped = 0);
  MachineRecords& at(std::int64_t time);        // time of the records that follow
  MachineRecords& later(std::int64_t seconds);
  MachineRecords& start();  // both start records: ReportActive 1 and the start-up log
  MachineRecords& exit();
  MachineRecords& active(std::int64_t value);
  MachineRecords& action(const char* page, const char* action);
  MachineRecords& log(int level, const char* area, const char* event, const std::string& step = {});
  const EventBatch& batch() const { return batch_; }
  std::int64_t time() const { return time_; }

 private:
  EventBatch batch_;
  std::int64_t time_ = 0;
};

// Machines over 2026-03-01..04; the expected numbers are in report_test.cpp.
std::vector<MachineRecords> small_funnel_fixture();
// Fourteen days with a few hundred machines, drop-outs, failures and repeat installs.
std::vector<MachineRecords> busy_funnel_fixture();

// Each machine's batch, received a minute after its last record.
void store_fixture(EventStore& store, const std::vector<MachineRecords>& machines);

}  // namespace talvo::server::test
