// The install funnel report over the small fixture, whose numbers are worked out by hand in
// report_fixture.cpp: read back through the store, counted, and printed as text and HTML.
#include "report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "cli.h"
#include "json_text.h"
#include "report_fixture.h"
#include "test_support.h"

// Declared here so run_server can hand the test's own environment to the spawned binary through
// posix_spawn.
extern char** environ;

namespace talvo::server {
namespace {

using Counts = std::array<std::int64_t, kFunnelSteps>;

// Whole UTC days since 1970-01-01: 1772409600 / 86400 = 20514 exactly, which is why
// day_of(test::kSmallFixtureDay0) below must give this value.
constexpr std::int64_t kDay0 = 20514;  // 2026-03-02

// The small fixture stored in a fresh database, as the reading command sees it.
class ReportOnSmallFixture : public ::testing::Test {
 protected:
  // The store is a local, so it is closed when SetUp returns, before any report() opens the same
  // file again with kExisting as the reading command would.
  void SetUp() override {
    EventStore store(db_, EventStore::Mode::kCreate);
    test::store_fixture(store, test::small_funnel_fixture());
  }

  // The store's walks take no range, so every stored event and batch reaches the builder and the
  // DayRange alone decides what is counted.
  FunnelReport report(DayRange range) {
    EventStore store(db_, EventStore::Mode::kExisting);
    FunnelBuilder builder(range);
    store.for_each_event([&](const StoredEvent& event) { builder.add(event); });
    store.for_each_batch([&](const StoredBatch& batch) { builder.add(batch); });
    return builder.finish();
  }

  test::TempDir dir_;
  // Members are initialised in declaration order, so dir_ must stay above db_ for dir_.file() to
  // have a folder to name.
  const std::string db_ = dir_.file("events.db");
};

TEST_F(ReportOnSmallFixture, CountsDistinctMachinesPerStepAndDay) {
  struct Case {
    const char* name;
    DayRange range;
    std::vector<std::pair<std::int64_t, Counts>> days;
    Counts period;
    std::vector<std::int64_t> downloads;
    double median;
    std::int64_t dropped;
  };
  // Per-day counts for the six steps; h is the day before kDay0, with one machine that only
  // started. The period row is not the sum of the days: 1+4+2+2 started makes 9 machine-days, yet
  // "all" expects 8, because a machine seen on two days counts once.
  const Counts h = {1, 0, 0, 0, 0, 0}, d0 = {4, 3, 3, 2, 1, 1}, d1 = {2, 2, 2, 2, 2, 1}, d2 = {2, 1, 1, 0, 0, 0};
  // The medians come from the middle two downloads: (60+120)/2 = 90, and for the one-day case
  // (30+200)/2 = 115. The dropped totals split by day: since gives 3 and until gives 2 with kDay0
  // shared, and all gives 5, so kDay0 adds none, the day before adds 2 and kDay0+2 adds 3.
  const Case cases[] = {
      {"all", {}, {{kDay0 - 1, h}, {kDay0, d0}, {kDay0 + 1, d1}, {kDay0 + 2, d2}},
       {8, 5, 5, 3, 2, 1}, {30, 60, 120, 200}, 90, 5},
      {"since", {kDay0, std::nullopt}, {{kDay0, d0}, {kDay0 + 1, d1}, {kDay0 + 2, d2}},
       {7, 5, 5, 3, 2, 1}, {30, 60, 120, 200}, 90, 3},
      {"until", {std::nullopt, kDay0}, {{kDay0 - 1, h}, {kDay0, d0}}, {5, 3, 3, 2, 1, 1}, {60, 120}, 90, 2},
      {"one day", {kDay0 + 1, kDay0 + 1}, {{kDay0 + 1, d1}}, {2, 2, 2, 2, 2, 1}, {30, 200}, 115, 0},
      {"wider than the data", {kDay0 - 30, kDay0 + 30}, {{kDay0 - 1, h}, {kDay0, d0}, {kDay0 + 1, d1}, {kDay0 + 2, d2}},
       {8, 5, 5, 3, 2, 1}, {30, 60, 120, 200}, 90, 5},
      {"nothing in range", {kDay0 + 5, std::nullopt}, {}, {0, 0, 0, 0, 0, 0}, {}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FunnelReport r = report(c.range);
    std::vector<std::pair<std::int64_t, Counts>> days;
    for (const FunnelDay& day : r.days) days.emplace_back(day.day, day.machines);
    EXPECT_EQ(days, c.days);
    EXPECT_EQ(r.period, c.period);
    EXPECT_EQ(r.download_seconds, c.downloads);
    // A negative median in the table stands for none: with no downloads in range the report must
    // leave the optional empty.
    if (c.median < 0) {
      EXPECT_FALSE(r.median_download_seconds);
    } else {
      // Exact equality is sound here because each median is half of a sum of whole seconds.
      EXPECT_EQ(r.median_download_seconds, c.median);
    }
    EXPECT_EQ(r.dropped, c.dropped);
  }
}

TEST_F(ReportOnSmallFixture, GroupsFailuresByStepAndCode) {
  using Row = std::tuple<std::string, std::string, std::string, std::int64_t, std::int64_t>;
  std::vector<Row> rows;
  // Download shows 1 machine but 2 records: the same machine's repeated failure counts once per
  // machine and once per record.
  for (const FailureRow& f : report({kDay0, kDay0 + 2}).failures) {
    rows.emplace_back(f.stage, f.code, f.detail, f.machines, f.records);
  }
  // B's download failures are reported, so only D's silent restart counts as an MD5 mismatch; C's
  // level-4 "not newer" record is no setup failure.
  const std::vector<Row> expected = {
      {"skin", "0001/0002", "<script>alert(1)</script>?[31m&\"'\xEF\xBF\xBD", 1, 1},
      {"URL query", "0003/0002", "NetWork", 1, 1},
      {"download", "0003/0001", "ConnectTimes", 1, 2},
      {"MD5 check", "none", "ended with no failure record", 1, 1},
      {"setup", "0004/0001", "exit 3221225477 (0xC0000005)", 1, 1},
  };
  // Vectors compare element by element, so the report's row order, which follows the funnel steps
  // here, is checked as well.
  EXPECT_EQ(rows, expected);
}

TEST_F(ReportOnSmallFixture, PrintsTheTextTable) {
  // Each drop is one minus the ratio to the step before: period clicked 5 of 7 started gives 1 -
  // 5/7 = 28.6%, MD5 good 3 of 5 gives 40.0%. On the last day setup shows "-" because the step
  // before it is 0 and there is nothing to divide by. The 90 s median prints as "1 min 30 s".
  const std::string expected =
      "Install funnel, 2026-03-02 to 2026-03-04 (UTC days), 70 records\n"
      "\n"
      "Distinct machines per day and step\n"
      "Day         Started  Clicked install  Download began  Download, MD5 good  Setup succeeded  Product started\n"
      "2026-03-02        4                3               3                   2                1                1\n"
      "2026-03-03        2                2               2                   2                2                1\n"
      "2026-03-04        2                1               1                   0                0                0\n"
      "Period            7                5               5                   3                2                1\n"
      "\n"
      "Drop from the previous step\n"
      "Day         Clicked install  Download began  Download, MD5 good  Setup succeeded  Product started\n"
      "2026-03-02            25.0%            0.0%               33.3%            50.0%             0.0%\n"
      "2026-03-03             0.0%            0.0%                0.0%             0.0%            50.0%\n"
      "2026-03-04            50.0%            0.0%              100.0%                -                -\n"
      "Period                28.6%            0.0%               40.0%            33.3%            50.0%\n"
      "\n"
      "Failures by step and code\n"
      "Step       Code       Detail                              Machines  Records\n"
      "skin       0001/0002  <script>alert(1)</script>?[31m&\"'\xEF\xBF\xBD         1        1\n"
      "URL query  0003/0002  NetWork                                    1        1\n"
      "download   0003/0001  ConnectTimes                               1        2\n"
      "MD5 check  none       ended with no failure record               1        1\n"
      "setup      0004/0001  exit 3221225477 (0xC0000005)               1        1\n"
      "\n"
      "Median download duration: 1 min 30 s over 4 downloads, from its start to the MD5-good record\n"
      "Records dropped by senders with a full spool: 3\n";
  EXPECT_EQ(format_report_text(report({kDay0, kDay0 + 2})), expected);
}

// Start and end tags must pair up; void elements and self-closed SVG shapes stand alone.
std::string unbalanced_tag(const std::string& html) {
  std::vector<std::string> open;
  for (std::size_t pos = html.find('<'); pos != std::string::npos; pos = html.find('<', pos + 1)) {
    const std::size_t end = html.find('>', pos);
    if (end == std::string::npos) return "unterminated tag";
    const std::string tag = html.substr(pos + 1, end - pos - 1);
    // Skips empty tags, doctype and comments (leading '!'), and self-closed tags ending in '/'.
    if (tag.empty() || tag[0] == '!' || tag.back() == '/') continue;
    const bool closing = tag[0] == '/';
    // The name runs to the first space or newline. With neither, find_first_of gives npos and
    // substr clamps its length to the end: for "/td" it yields "td".
    const std::string name = tag.substr(closing ? 1 : 0, tag.find_first_of(" \n", closing ? 1 : 0) - (closing ? 1 : 0));
    // These void elements never get an end tag, so pushing them would leave the stack unbalanced.
    if (name == "meta" || name == "br") continue;
    if (!closing) {
      open.push_back(name);
    } else if (open.empty() || open.back() != name) {
      return "</" + name + "> closes " + (open.empty() ? std::string("nothing") : "<" + open.back() + ">");
    } else {
      open.pop_back();
    }
  }
  // With tags still open, the innermost one is named.
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

TEST_F(ReportOnSmallFixture, HtmlIsOneSelfContainedWellFormedPage) {
  const std::string html = format_report_html(report({kDay0, kDay0 + 2}));
  EXPECT_EQ(unbalanced_tag(html), "");
  EXPECT_TRUE(is_valid_utf8(html));
  // No ESC byte means no terminal escape from sender bytes reached the page.
  EXPECT_EQ(html.find('\x1b'), std::string::npos);
  // None of these may appear, so the page loads nothing from elsewhere and runs no script.
  for (const char* fetches : {"<script", "src=", "href=", "http:", "https:", "url(", "@import", "<link"}) {
    EXPECT_EQ(html.find(fetches), std::string::npos) << fetches;
  }
  // The hostile step name shows as text, never as markup.
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;?[31m&amp;&quot;&#39;\xEF\xBF\xBD"), std::string::npos);
  // Funnel: each bar's count, then the drop from the bar above.
  std::size_t at = html.find("<svg class=\"funnel\"");
  ASSERT_NE(at, std::string::npos);
  for (const char* text : {">7</text>", ">5</text>", "drop 28.6%", ">5</text>", "drop 0.0%", ">3</text>",
                           "drop 40.0%", ">2</text>", "drop 33.3%", ">1</text>", "drop 50.0%", "</svg>"}) {
    // Each search starts where the last match began, so the texts must appear in this order. The
    // counts and drops are the period row of the text table.
    at = html.find(text, at);
    ASSERT_NE(at, std::string::npos) << text;
  }
  // Daily chart: one line per step across the three days, and a point per day and step.
  const std::size_t daily = html.find("<svg class=\"daily\"");
  ASSERT_NE(daily, std::string::npos);
  // The search is cut at the daily chart's own closing tag, so the funnel chart's shapes are not
  // counted.
  const std::string chart = html.substr(daily, html.find("</svg>", daily) - daily);
  std::size_t lines = 0, points = 0;
  for (std::size_t p = chart.find("<polyline"); p != std::string::npos; p = chart.find("<polyline", p + 1)) ++lines;
  for (std::size_t p = chart.find("<circle"); p != std::string::npos; p = chart.find("<circle", p + 1)) ++points;
  EXPECT_EQ(lines, std::size_t{kFunnelSteps});
  // Six steps over three days give six lines and 6 × 3 = 18 points.
  EXPECT_EQ(points, std::size_t{kFunnelSteps} * 3);
  EXPECT_NE(chart.find("<title>2026-03-03 Setup succeeded: 2</title>"), std::string::npos);
}

TEST(ReportText, SenderBytesBecomePrintable) {
  const struct {
    std::string bytes;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"NetWork", 60, "NetWork"},
      {"a\x1b[2Jb\r\n\t\x7f", 60, "a?[2Jb????"},
      {"\xC2\x9B" "31m", 60, "?31m"},                             // C1 CSI
      {"x\xE2\x80\xAEtxt.exe", 60, "x?txt.exe"},                  // right-to-left override
      {"caf\xE9", 60, "caf\xEF\xBF\xBD"},                         // Windows-1252 byte
      {"\xC3\xA9t\xC3\xA9", 60, "\xC3\xA9t\xC3\xA9"},             // UTF-8 kept
      {"abcdef", 3, "abc\xE2\x80\xA6"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9\xE2\x80\xA6"},
      {"abc", 3, "abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.bytes, c.max), c.shown) << c.bytes;
}

TEST(ReportDays, ReadsOnlyRealCalendarDates) {
  const std::pair<const char*, std::int64_t> good[] = {
      {"1970-01-01", 0}, {"2026-03-02", kDay0}, {"2024-02-29", 19782}, {"2000-02-29", 11016}, {"1969-12-31", -1}};
  for (const auto& [text, day] : good) {
    EXPECT_EQ(parse_day(text), day) << text;
    EXPECT_EQ(format_day(day), text);
  }
  for (const char* bad : {"", "2026-3-02", "2026-03-2", "2026/03/02", "2026-03-02 ", " 2026-03-02", "2026-13-01",
                          "2026-00-10", "2026-03-00", "2026-04-31", "2023-02-29", "1900-02-29", "20260302",
                          "2026-03-0x", "+026-03-02"}) {
    // Each must fail whole: padding, signs, stray spaces, day 31 of a 30-day month, and 29
    // February in a year that is not a leap year, including a century year not divisible by 400.
    EXPECT_FALSE(parse_day(bad)) << bad;
  }
  // The commit time's UTC day, the last second of a day included, before 1970 too.
  EXPECT_EQ(day_of(test::kSmallFixtureDay0), kDay0);
  EXPECT_EQ(day_of(test::kSmallFixtureDay0 - 1), kDay0 - 1);
  EXPECT_EQ(day_of(-1), -1);
  // day_of floors rather than truncating toward zero: -1 and -86400 both fall on day -1, and
  // -86401 on day -2; truncation would have put -1 on day 0.
  EXPECT_EQ(day_of(-86400), -1);
  EXPECT_EQ(day_of(-86401), -2);
}

TEST(ReportCommandLine, ReadsAndChecksTheReportOptions) {
  // Both "--opt value" and "--opt=value" forms are read, and --until is taken as an inclusive day
  // (kDay0 + 2).
  CommandLine line = parse_command_line(
      {"report", "--db", "e.db", "--since", "2026-03-02", "--until=2026-03-04", "--format", "html", "--out", "r.html"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.command, CommandLine::Command::kReport);
  EXPECT_EQ(line.since, kDay0);
  EXPECT_EQ(line.until, kDay0 + 2);
  EXPECT_TRUE(line.html);
  EXPECT_EQ(line.out, "r.html");

  line = parse_command_line({"report", "--db", "e.db"});
  EXPECT_EQ(line.error, "");
  // With no range options, since and until stay unset and text output goes to stdout.
  EXPECT_FALSE(line.since || line.until || line.html);
  EXPECT_EQ(line.out, "");

  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"report", "--db", "e.db", "--since", "2026-02-30"}, "--since wants a date YYYY-MM-DD, not \"2026-02-30\""},
      {{"report", "--db", "e.db", "--until", "yesterday"}, "--until wants a date YYYY-MM-DD, not \"yesterday\""},
      {{"report", "--db", "e.db", "--since", "2026-03-05", "--until", "2026-03-04"},
       "--since 2026-03-05 is after --until 2026-03-04"},
      {{"report", "--db", "e.db", "--format", "pdf"}, "--format wants text or html, not \"pdf\""},
      {{"report", "--db", "e.db", "--out="}, "--out wants a file"},
      {{"report", "--since", "2026-03-02"}, "--db DATABASE is required"},
      {{"report", "--db", "e.db", "--listen", "127.0.0.1:0"}, "unknown option --listen"},
      {{"events", "--db", "e.db", "--since", "2026-03-02"}, "unknown option --since"},
  };
  for (const auto& [args, error] : bad) EXPECT_EQ(parse_command_line(args).error, error) << args.back();
}

struct Exited {
  // Stays -1 unless the spawn worked and the child exited normally.
  int code = -1;
  std::string out, err;
};

std::string read_all(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Exited run_server(const test::TempDir& dir, const std::vector<std::string>& args) {
  const std::string out = dir.file("stdout"), err = dir.file("stderr");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_TRUNC clears the previous run's output, since every call writes the same two files.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn takes non-const argument strings but does not change them, so the casts only
  // satisfy its signature.
  std::vector<char*> argv{const_cast<char*>(TALVO_SERVER_EXE)};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Exited run;
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, TALVO_SERVER_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.code = WEXITSTATUS(status);
  run.out = read_all(out);
  // The files are read after waitpid, so the output is complete.
  run.err = read_all(err);
  return run;
}

TEST_F(ReportOnSmallFixture, TheServerCommandPrintsTheReport) {
  const std::string since = "--since=2026-03-02", until = "--until=2026-03-04";
  const Exited text = run_server(dir_, {"report", "--db", db_, since, until});
  EXPECT_EQ(text.code, 0) << text.err;
  // The binary's output must match, byte for byte, the report built in this process from the same
  // database.
  EXPECT_EQ(text.out, format_report_text(report({kDay0, kDay0 + 2})));

  const std::string page = dir_.file("report.html");
  const Exited html = run_server(dir_, {"report", "--db", db_, "--format", "html", "--out", page, since, until});
  EXPECT_EQ(html.code, 0) << html.err;
  // With --out the page goes only to the file.
  EXPECT_EQ(html.out, "");
  EXPECT_EQ(read_all(page), format_report_html(report({kDay0, kDay0 + 2})));

  const Exited bad_date = run_server(dir_, {"report", "--db", db_, "--since", "2026-02-30"});
  // Exit 2 is the usage error; only the first stderr line is compared.
  EXPECT_EQ(bad_date.code, 2);
  EXPECT_EQ(bad_date.err.substr(0, bad_date.err.find('\n')),
            "server: --since wants a date YYYY-MM-DD, not \"2026-02-30\" (server --help shows the usage)");
  EXPECT_EQ(bad_date.out, "");

  const Exited no_db = run_server(dir_, {"report", "--db", dir_.file("missing.db")});
  EXPECT_EQ(no_db.code, 1);
  // The reading command opens an existing database only and must not leave an empty file behind.
  EXPECT_FALSE(std::ifstream(dir_.file("missing.db")));

  const Exited unwritable = run_server(dir_, {"report", "--db", db_, "--out", dir_.file("no/such/folder/r.txt")});
  EXPECT_EQ(unwritable.code, 1);
  EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

}  // namespace
}  // namespace talvo::server
