// What the integration scenarios commit, shared by the program that commits (snq_probe) and the
// one that checks what the server stored (snq_check).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace scenario {

struct RecordPlan {
  int kind;
  std::vector<std::pair<int, int>> ints;
  std::vector<std::pair<int, std::string>> fields;  // key-55 paths are added by the probe
};

// One record of each kind; repeated keys, an empty field, extreme ints and bytes that are not
// text in any code page.
inline std::vector<RecordPlan> KindsPlan() {
  return {
      {1, {{50, 1}, {53, -7}}, {{51, "0001"}, {52, "win_installer 1.0.0.1"}}},
      {2, {{50, 2}, {50, 2147483647}, {56, -2147483647 - 1}}, {{51, "C:\\Program Files\\Talvo"}, {54, ""}}},
      {4, {{50, 4}}, {{51, "0001"}, {57, std::string("\x01\x02\x7f", 3)}}},
  };
}

// Key-55 files attached to the kind-4 record: one small, one over the 1 MiB cap.
constexpr char kSmallFile[] = "crash.dmp";
constexpr unsigned kSmallFileSize = 3000;
constexpr char kLargeFile[] = "big.log";
constexpr unsigned kLargeFileSize = 1536 * 1024;
constexpr unsigned kFileCap = 1024 * 1024;

// Burst records: kind 2, int key 1 = index, field key 2 = BurstText(index).
inline std::string BurstText(int index) { return "burst-" + std::to_string(index) + "-" + std::string(300, 'x'); }

}  // namespace scenario
