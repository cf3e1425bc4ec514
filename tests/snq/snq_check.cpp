// Checks what the server stored (the JSON lines of `server events` / `server batches`) against
// what the scenarios committed, and makes spool fixtures.
//   records EVENTS DIR          the three records of `snq_probe records`, files from DIR
//   burst   EVENTS PRINTED [exact]
//                               every index in PRINTED (one a line) stored once and whole; with
//                               `exact`, nothing else stored
//   crash   EVENTS              one kind-4 record attaching a crash dump
//   dropped BATCHES N           the batches reported N dropped records in all
//   torn-spool FOLDER N         write a spool of N burst records and a torn (N+1)th
// Exit code 0 when the check holds; the reasons otherwise on stderr.
#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "scenario.h"
#include "spool.h"
#include "system.h"

namespace {

// A value as indented text for a failure message. JsonCpp is built without its stream writers
// (scripts/lib/deps.sh), so not Value::toStyledString.
std::string Styled(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return Json::StyledWriter().write(value);
#pragma GCC diagnostic pop
}

// Counts every failed Expect in the run, including those inside ReadLines and ExpectCommon; each
// check mode returns 1 when it is nonzero.
int g_failures = 0;

// Never stops the check: it reports and counts, so one run lists every reason. Callers that would
// index missing data must guard that themselves, as CheckRecords does with found and CheckCrash
// does with the record count.
void Expect(bool ok, const std::string& what) {
  if (ok) return;
  ++g_failures;
  std::fprintf(stderr, "snq_check: %s\n", what.c_str());
}

// One JSON value per nonempty line. An unreadable file is reported and yields an empty vector, so
// the count checks fail as well. A line that fails to parse is still pushed, so it still counts as
// a record.
std::vector<Json::Value> ReadLines(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Expect(static_cast<bool>(in), std::string("cannot read ") + path);
  std::vector<Json::Value> out;
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    Json::Value v;
    std::string errors;
    Expect(reader->parse(line.data(), line.data() + line.size(), &v, &errors), "not JSON: " + line);
    out.push_back(v);
  }
  return out;
}

// Exactly 32 lowercase hex characters; uppercase digits or a non-string value fail.
bool IsHex32(const Json::Value& v) {
  return v.isString() && v.asString().size() == 32 && v.asString().find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Fields of every stored record that do not depend on the scenario.
void ExpectCommon(const Json::Value& e) {
  const std::string where = "record " + e["id"].asString();
  Expect(IsHex32(e["id"]), where + ": id is not 32 hex digits");
  Expect(IsHex32(e["mid"]), where + ": mid is not 32 hex digits");
  Expect(e["app_id"] == "83354750", where + ": app_id");
  Expect(e["app_name"] == "win_installer", where + ": app_name");
  // A missing time reads as 0 and fails the first bound. Example: time 1700000000 with received
  // 1700000300 passes; with received 1700000700 it fails (700 is not under 600), and a time later
  // than received fails too.
  const Json::Int64 time = e["time"].asInt64(), received = e["received"].asInt64();
  Expect(time > 1600000000 && time <= received && received - time < 600, where + ": time " + std::to_string(time));
}

// Builds [[key, value], ...] in the given order, e.g. {{1, 5}} gives [[1,5]]. Comparison with ==
// is order-sensitive, so a reordered record fails.
Json::Value IntPairs(const std::vector<std::pair<int, int>>& ints) {
  Json::Value out(Json::arrayValue);
  for (const auto& i : ints) {
    Json::Value pair(Json::arrayValue);
    pair.append(i.first);
    pair.append(i.second);
    out.append(pair);
  }
  return out;
}

Json::Value FieldPairs(const std::vector<std::pair<int, std::string>>& fields) {
  Json::Value out(Json::arrayValue);
  for (const auto& f : fields) {
    Json::Value pair(Json::arrayValue);
    pair.append(f.first);
    pair.append(f.second);
    out.append(pair);
  }
  return out;
}

// For each plan from KindsPlan, finds the stored record of that kind and compares ints, fields and
// files exactly. The expected kind-4 values mirror what snq_probe writes: two key-55 paths built
// from DIR after the plan's own fields, and two attachments.
int CheckRecords(const char* eventsPath, const std::string& dir) {
  const std::vector<Json::Value> events = ReadLines(eventsPath);
  const auto plans = scenario::KindsPlan();
  // Extra or duplicate records fail here even when every kind is found.
  Expect(events.size() == plans.size(), "stored " + std::to_string(events.size()) + " records, not 3");
  for (const auto& plan : plans) {
    const Json::Value* found = nullptr;
    for (const auto& e : events)
      if (e["kind"] == plan.kind) found = &e;
    Expect(found != nullptr, "no record of kind " + std::to_string(plan.kind));
    if (!found) continue;
    const Json::Value& e = *found;
    ExpectCommon(e);
    const std::string where = "kind " + std::to_string(plan.kind);
    Expect(e["ints"] == IntPairs(plan.ints), where + ": ints " + Styled(e["ints"]));
    auto fields = plan.fields;
    if (plan.kind == 4) {
      fields.emplace_back(55, dir + "\\" + scenario::kSmallFile);
      fields.emplace_back(55, dir + "\\" + scenario::kLargeFile);
    }
    Expect(e["fields"] == FieldPairs(fields), where + ": fields " + Styled(e["fields"]));
    Json::Value files(Json::arrayValue);
    if (plan.kind == 4) {
      Json::Value small;
      small["key"] = 55;
      small["name"] = scenario::kSmallFile;
      small["size"] = Json::Int(scenario::kSmallFileSize);
      small["stored"] = Json::Int(scenario::kSmallFileSize);
      small["truncated"] = false;
      files.append(small);
      // large is a copy of small, so the key and shape are shared. It is expected cut to kFileCap
      // and marked truncated.
      Json::Value large = small;
      large["name"] = scenario::kLargeFile;
      large["size"] = Json::Int(scenario::kLargeFileSize);
      large["stored"] = Json::Int(scenario::kFileCap);
      large["truncated"] = true;
      files.append(large);
    }
    // For kinds other than 4, files must be an empty array.
    Expect(e["files"] == files, where + ": files " + Styled(e["files"]));
  }
  return g_failures ? 1 : 0;
}

// printed holds the indexes whose commit had returned, one per line. Duplicate lines collapse, and
// atoi turns a non-numeric line into 0.
int CheckBurst(const char* eventsPath, const char* printedPath, bool exact) {
  std::set<int> printed;
  {
    std::ifstream in(printedPath, std::ios::binary);
    Expect(static_cast<bool>(in), std::string("cannot read ") + printedPath);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) printed.insert(std::atoi(line.c_str()));
  }
  std::set<int> stored;
  for (const auto& e : ReadLines(eventsPath)) {
    ExpectCommon(e);
    // Whole: exactly the values the burst wrote for this index, nothing torn or mixed.
    const int index = e["ints"][0][1].asInt();
    const std::string where = "index " + std::to_string(index);
    Expect(e["kind"] == 2, where + ": kind");
    Expect(e["ints"] == IntPairs({{1, index}}), where + ": ints " + Styled(e["ints"]));
    Expect(e["fields"] == FieldPairs({{2, scenario::BurstText(index)}}), where + ": fields");
    Expect(e["files"].isArray() && e["files"].empty(), where + ": files");
    // insert reports false when the index was already seen.
    Expect(stored.insert(index).second, where + ": stored twice");
  }
  // Without exact, extra stored indexes are allowed: burst-kill prints only whole lines, so a
  // commit cut off before its print may still have been stored.
  for (int i : printed) Expect(stored.count(i) == 1, "committed index " + std::to_string(i) + " never arrived");
  // With exact, the two sets must match both ways.
  if (exact) Expect(stored == printed, "stored records that were never committed");
  std::printf("committed %zu, stored %zu\n", printed.size(), stored.size());
  return g_failures ? 1 : 0;
}

// Exactly one record is required; the early return keeps events[0] from being read when there are
// none.
int CheckCrash(const char* eventsPath) {
  const std::vector<Json::Value> events = ReadLines(eventsPath);
  Expect(events.size() == 1, "stored " + std::to_string(events.size()) + " records, not 1");
  if (events.size() != 1) return 1;
  const Json::Value& e = events[0];
  ExpectCommon(e);
  Expect(e["kind"] == 4 && e["ints"] == IntPairs({{50, 4}}), "kind or ints");
  const std::string path = e["fields"][0][1].asString();
  const Json::Value& file = e["files"][0];
  const std::string name = file["name"].asString();
  Expect(e["fields"].size() == 1 && e["fields"][0][0] == 55, "fields " + Styled(e["fields"]));
  Expect(e["files"].size() == 1 && file["key"] == 55, "files " + Styled(e["files"]));
  // The name must be "crash-" + at least one character + ".dmp"; 6 + 4 = 10 is why the length must
  // exceed 10.
  Expect(name.compare(0, 6, "crash-") == 0 && name.size() > 10 && name.compare(name.size() - 4, 4, ".dmp") == 0,
         "dump name " + name);
  // The field must be a longer path ending in the attached file's name, i.e. a folder plus that
  // name.
  Expect(path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0,
         "the field names " + path + ", the file is " + name);
  const Json::Int64 size = file["size"].asInt64(), stored = file["stored"].asInt64();
  // Example with cap C: a size of C+1 needs stored C and truncated true; a size of exactly C needs
  // stored C and truncated false.
  Expect(size > 0 && stored == std::min<Json::Int64>(size, scenario::kFileCap) &&
             file["truncated"].asBool() == (size > scenario::kFileCap),
         "file sizes " + Styled(file));
  return g_failures ? 1 : 0;
}

int CheckDropped(const char* batchesPath, long expected) {
  long total = 0;
  // Sums the dropped counts across all batches; a batch without the field adds 0.
  for (const auto& b : ReadLines(batchesPath)) total += b["dropped"].asInt64();
  Expect(total == expected, "batches reported " + std::to_string(total) + " dropped, not " + std::to_string(expected));
  return g_failures ? 1 : 0;
}

// Builds count+1 kind-2 records shaped like the burst's, indexes 0..count. The first count frames
// are written whole; the last loses its final 7 bytes, so the file ends in a partial frame.
// Example: with count 3, frames 0-2 are whole and frame 3 is cut. The file replaces any spool in
// FOLDER.
int MakeTornSpool(const std::string& folder, int count) {
  std::string bytes;
  std::string torn;
  for (int i = 0; i <= count; ++i) {
    snq::Record r;
    r.id = snq::NewRecordId();
    r.kind = 2;
    r.time = snq::UnixNow();
    r.appId = "83354750";
    r.appName = "win_installer";
    r.ints = {{1, i}};
    r.fields = {{2, scenario::BurstText(i)}};
    (i < count ? bytes : torn) += snq::RecordFrame(r);
  }
  bytes += torn.substr(0, torn.size() - 7);
  // FOLDER arrives as UTF-8 and is widened for _wfopen.
  const std::wstring path = snq::Utf8ToWide(folder + "\\") + snq::kSpoolFileName;
  FILE* out = _wfopen(path.c_str(), L"wb");
  if (!out) return 1;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  // Succeeds only when the full write and the close both succeed.
  return std::fclose(out) == 0 && written ? 0 : 1;
}

}  // namespace

// Dispatches on the mode and the exact argument count; any fifth burst argument turns on exact. An
// unknown mode or count exits with 2, while the checks return 0 or 1.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "records" && argc == 4) return CheckRecords(argv[2], argv[3]);
  if (mode == "burst" && (argc == 4 || argc == 5)) return CheckBurst(argv[2], argv[3], argc == 5);
  if (mode == "crash" && argc == 3) return CheckCrash(argv[2]);
  if (mode == "dropped" && argc == 4) return CheckDropped(argv[2], std::atol(argv[3]));
  if (mode == "torn-spool" && argc == 4) return MakeTornSpool(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: snq_check records|burst|dropped|torn-spool ...\n");
  return 2;
}
