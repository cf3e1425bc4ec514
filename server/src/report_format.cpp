// The funnel report as a terminal table and as one HTML file with inline SVG charts.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "report.h"

namespace talvo::server {
namespace {

std::string number(std::int64_t value) { return std::to_string(value); }

// One decimal and a percent sign, e.g. 12.345 gives "12.3%"; no value shows "-", which is what a
// step after one with no machines gets.
std::string percent(std::optional<double> value) {
  if (!value) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *value);
  return text;
}

std::string duration(double seconds) {
  // Units follow the rounded value, so 59.6 s reads "1 min 00 s" rather than "60 s".
  const auto whole = static_cast<std::int64_t>(std::llround(seconds));
  char text[64];
  if (whole < 60) {
    // Under a minute a fractional median keeps one decimal: 42.5 gives "42.5 s", while 42.0 gives
    // "42 s".
    if (seconds != std::floor(seconds)) {
      std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else {
      std::snprintf(text, sizeof text, "%lld s", static_cast<long long>(whole));
    }
  } else if (whole < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
  } else {
    // Hours drop the seconds: 3725 s gives "1 h 02 min".
    std::snprintf(text, sizeof text, "%lld h %02lld min", static_cast<long long>(whole / 3600),
                  static_cast<long long>(whole / 60 % 60));
  }
  return text;
}

std::string period_title(const FunnelReport& report) {
  // With no range and no day rows there is no date to show at all.
  if (report.days.empty() && !report.range.since && !report.range.until) return "no records";
  // An explicit range bound wins over the data; an open bound falls back to the first or last day
  // row, or to "the beginning" and "now" when no record fell inside.
  const std::string from = report.range.since ? format_day(*report.range.since)
                           : report.days.empty() ? std::string("the beginning")
                                                 : format_day(report.days.front().day);
  const std::string to = report.range.until ? format_day(*report.range.until)
                         : report.days.empty()  ? std::string("now")
                                                : format_day(report.days.back().day);
  return from + " to " + to + " (UTC days)";
}

std::string median_line(const FunnelReport& report) {
  // The median exists only when some download has both a start and an MD5-good record on the same
  // machine.
  if (!report.median_download_seconds) return "no download both began and passed its MD5 check";
  const std::size_t n = report.download_seconds.size();
  return duration(*report.median_download_seconds) + " over " + std::to_string(n) +
         (n == 1 ? " download" : " downloads") + ", from its start to the MD5-good record";
}

// Display width of printable UTF-8: one column per code point.
std::size_t columns(const std::string& text) {
  // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx): "é…" is five bytes but two
  // columns, and a wide character still counts one.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Columns after `left_columns` are numbers and line up on the right.
void append_table(std::string* out, const std::vector<std::vector<std::string>>& rows, std::size_t left_columns) {
  // Each column's width is its widest cell over all rows; shorter rows simply end early.
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], columns(row[c]));
  }
  // Trailing spaces are trimmed, which only a padded left-aligned last cell can leave.
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      // Never negative, since width[c] is at least every cell's own width in that column.
      const std::string pad(width[c] - columns(row[c]), ' ');
      if (c > 0) line += "  ";
      // With width 5, a left column pads "Day" to "Day  ", a number column pads "42" to "   42".
      line += c < left_columns ? row[c] + pad : pad + row[c];
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    *out += line + '\n';
  }
}

// Replaces the five characters that matter in HTML text and in single- or double-quoted
// attributes; the page runs every sender-derived string and every date through it.
std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One decimal for SVG coordinates and lengths.
std::string fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// One colour per FunnelStep, shared by the funnel bars and the daily legend and lines, so a step
// keeps its colour across both charts.
constexpr const char* kStepColours[kFunnelSteps] = {"#1f4e79", "#2e75b6", "#5b9bd5",
                                                    "#2a9d8f", "#6aa84f", "#e69138"};

// The largest count as bars: label, bar, count, and the drop from the bar above.
std::string funnel_svg(const FunnelReport& report) {
  constexpr int kWidth = 500, kRow = 44, kBar = 30, kLabel = 150, kBarSpace = 220;
  // At least 1, so an all-zero period gives empty bars instead of dividing by zero.
  const std::int64_t top = std::max<std::int64_t>(1, *std::max_element(report.period.begin(), report.period.end()));
  std::string svg = "<svg class=\"funnel\" width=\"" + number(kWidth) + "\" height=\"" +
                    number(kRow * kFunnelSteps + 8) + "\" viewBox=\"0 0 " + number(kWidth) + ' ' +
                    number(kRow * kFunnelSteps + 8) + "\" role=\"img\" aria-label=\"Install funnel\">\n";
  for (int step = 0; step < kFunnelSteps; ++step) {
    const std::int64_t count = report.period[step];
    // Scaled so the largest count fills 220 px, with a 2 px minimum so a small non-zero count
    // stays visible; top 200 and count 50 give 55 px.
    const double length = count == 0 ? 0 : std::max(2.0, kBarSpace * static_cast<double>(count) / static_cast<double>(top));
    const int y = 4 + step * kRow;
    // Baseline 5 px below the bar's middle so 13 px text looks centred on it.
    const double middle = y + kBar / 2.0 + 5;
    svg += "<text x=\"" + number(kLabel - 12) + "\" y=\"" + fixed(middle) + "\" text-anchor=\"end\" class=\"label\">" +
           escape(funnel_step_title(step)) + "</text>\n";
    svg += "<rect x=\"" + number(kLabel) + "\" y=\"" + number(y) + "\" width=\"" + fixed(length) + "\" height=\"" +
           number(kBar) + "\" rx=\"3\" fill=\"" + kStepColours[step] + "\"/>\n";
    svg += "<text x=\"" + fixed(kLabel + length + 10) + "\" y=\"" + fixed(middle) + "\" class=\"count\">" +
           number(count) + "</text>\n";
    if (step > 0) {
      // A previous count of 0 has no drop and shows "-".
      svg += "<text x=\"" + number(kWidth - 10) + "\" y=\"" + fixed(middle) + "\" text-anchor=\"end\" class=\"drop\">" +
             (drop_percent(report.period[step - 1], count) ? "drop " + percent(drop_percent(report.period[step - 1], count))
                                                           : std::string("-")) +
             "</text>\n";
    }
  }
  return svg + "</svg>\n";
}

// A round step for about five grid lines up to `top`.
std::int64_t grid_step(std::int64_t top) {
  // Tries 1, 2 and 5 times each power of ten and takes the first whose five steps reach top: 37
  // fails 5, 10 and 25, then takes 10 since 50 covers it; top 1 gives 1.
  std::int64_t scale = 1;
  while (true) {
    for (std::int64_t factor : {1, 2, 5}) {
      if (top <= factor * scale * 5) return factor * scale;
    }
    scale *= 10;
  }
}

// One line per step over the days, with a legend above.
std::string daily_svg(const FunnelReport& report) {
  constexpr int kWidth = 1080, kHeight = 320, kLeft = 56, kRight = 24, kTop = 44, kBottom = 40;
  const int plot_w = kWidth - kLeft - kRight, plot_h = kHeight - kTop - kBottom;
  // Starts at 1 so an empty or all-zero report still has an axis to divide by.
  std::int64_t top = 1;
  for (const FunnelDay& day : report.days) {
    top = std::max(top, *std::max_element(day.machines.begin(), day.machines.end()));
  }
  const std::int64_t step_y = grid_step(top);
  // Rounds top up to whole grid steps, e.g. 37 with step 10 gives 40, so the highest grid line
  // sits at the top of the plot.
  const std::int64_t axis_top = (top + step_y - 1) / step_y * step_y;
  const std::size_t n = report.days.size();
  // Spreads days evenly over the 1000 px plot width; a single day sits in the middle instead of
  // dividing by n - 1 = 0.
  auto x_of = [&](std::size_t i) {
    return n <= 1 ? kLeft + plot_w / 2.0 : kLeft + plot_w * static_cast<double>(i) / static_cast<double>(n - 1);
  };
  // Flips the axis: 0 maps to the plot bottom at y 280 and axis_top to y 44.
  auto y_of = [&](std::int64_t v) {
    return kTop + plot_h - plot_h * static_cast<double>(v) / static_cast<double>(axis_top);
  };

  std::string svg = "<svg class=\"daily\" width=\"" + number(kWidth) + "\" height=\"" + number(kHeight) +
                    "\" viewBox=\"0 0 " + number(kWidth) + ' ' + number(kHeight) +
                    "\" role=\"img\" aria-label=\"Machines per day and step\">\n";
  // Legend entries run left to right from the plot's left edge, each advanced past the previous
  // title.
  std::size_t x = kLeft;
  for (int step = 0; step < kFunnelSteps; ++step) {
    svg += "<rect x=\"" + number(static_cast<std::int64_t>(x)) + "\" y=\"10\" width=\"14\" height=\"14\" rx=\"2\" fill=\"" +
           kStepColours[step] + "\"/>\n";
    svg += "<text x=\"" + number(static_cast<std::int64_t>(x) + 20) + "\" y=\"22\" class=\"legend\">" + escape(funnel_step_title(step)) +
           "</text>\n";
    x += 48 + 8 * std::string(funnel_step_title(step)).size();  // a generous guess at 13px text
  }
  // One grid line and label per step from 0 up to axis_top inclusive.
  for (std::int64_t v = 0; v <= axis_top; v += step_y) {
    const std::string y = fixed(y_of(v));
    svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + y + "\" x2=\"" + number(kWidth - kRight) + "\" y2=\"" + y +
           "\" class=\"grid\"/>\n";
    svg += "<text x=\"" + number(kLeft - 8) + "\" y=\"" + fixed(y_of(v) + 4) + "\" text-anchor=\"end\" class=\"axis\">" +
           number(v) + "</text>\n";
  }
  // At most twelve date labels: every ceil(n/12) days, so 30 days label days 0, 3, up to 27.
  const std::size_t every = std::max<std::size_t>(1, (n + 11) / 12);
  // Labels drop the year, "YYYY-MM-DD" becoming "MM-DD"; the full date stays in each point's
  // tooltip.
  for (std::size_t i = 0; i < n; i += every) {
    svg += "<text x=\"" + fixed(x_of(i)) + "\" y=\"" + number(kHeight - kBottom + 20) +
           "\" text-anchor=\"middle\" class=\"axis\">" + escape(format_day(report.days[i].day).substr(5)) +
           "</text>\n";
  }
  for (int step = 0; step < kFunnelSteps; ++step) {
    std::string points;
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) points += ' ';
      points += fixed(x_of(i)) + ',' + fixed(y_of(report.days[i].machines[step]));
    }
    // A line needs two points; a single day shows only its dots.
    if (n > 1) {
      svg += "<polyline fill=\"none\" stroke=\"" + std::string(kStepColours[step]) +
             "\" stroke-width=\"2.5\" points=\"" + points + "\"/>\n";
    }
    for (std::size_t i = 0; i < n; ++i) {
      // Each point carries a title with its full date, step and count, which browsers show on
      // hover.
      svg += "<circle cx=\"" + fixed(x_of(i)) + "\" cy=\"" + fixed(y_of(report.days[i].machines[step])) +
             "\" r=\"3.5\" fill=\"" + kStepColours[step] + "\"><title>" + escape(format_day(report.days[i].day)) +
             ' ' + escape(funnel_step_title(step)) + ": " + number(report.days[i].machines[step]) +
             "</title></circle>\n";
    }
  }
  return svg + "</svg>\n";
}

// Inline so the page needs no other file; the class names are those the SVG and table code writes,
// such as count, drop, axis, grid and n.
constexpr char kStyle[] =
    "body{font-family:'DejaVu Sans',Arial,sans-serif;color:#1d232b;margin:20px 24px;background:#fff}"
    "h1{font-size:24px;margin:0 0 4px}h2{font-size:17px;margin:26px 0 8px}"
    "p.meta{color:#5a6472;margin:0 0 8px}"
    "svg text{font-family:'DejaVu Sans',Arial,sans-serif;font-size:13px;fill:#1d232b}"
    "svg text.count{font-weight:bold}svg text.drop{fill:#b03a2e}svg text.axis{fill:#5a6472;font-size:12px}"
    "svg line.grid{stroke:#e3e7ec;stroke-width:1}"
    "table{border-collapse:collapse;font-size:13px}th,td{padding:4px 10px;border-bottom:1px solid #e3e7ec}"
    "th{text-align:left;background:#f3f5f8}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "span.drop{color:#b03a2e;font-size:11px;margin-left:6px}"
    "p.keys{margin:4px 0 0}div.row{display:flex;flex-wrap:wrap;gap:8px 32px;align-items:flex-start}"
    "table.failures{font-size:12px}table.failures td{padding:3px 8px}";

}  // namespace

std::string format_report_text(const FunnelReport& report) {
  std::string out = "Install funnel, " + period_title(report) + ", " + number(report.records) + " records\n";

  out += "\nDistinct machines per day and step\n";
  // Counts get a column per step, drops one per step after the first, since Started has nothing
  // before it.
  std::vector<std::vector<std::string>> counts(1, std::vector<std::string>{"Day"});
  std::vector<std::vector<std::string>> drops(1, std::vector<std::string>{"Day"});
  for (int step = 0; step < kFunnelSteps; ++step) {
    counts[0].push_back(funnel_step_title(step));
    if (step > 0) drops[0].push_back(funnel_step_title(step));
  }
  auto add_rows = [&](const std::string& title, const std::array<std::int64_t, kFunnelSteps>& machines) {
    counts.push_back({title});
    drops.push_back({title});
    for (int step = 0; step < kFunnelSteps; ++step) {
      counts.back().push_back(number(machines[step]));
      // A step after one with no machines shows "-" rather than a percent.
      if (step > 0) drops.back().push_back(percent(drop_percent(machines[step - 1], machines[step])));
    }
  };
  for (const FunnelDay& day : report.days) add_rows(format_day(day.day), day.machines);
  // The Period row counts distinct machines over the whole range, so it can be smaller than the
  // sum of the day rows.
  add_rows("Period", report.period);
  append_table(&out, counts, 1);

  out += "\nDrop from the previous step\n";
  append_table(&out, drops, 1);

  out += "\nFailures by step and code\n";
  if (report.failures.empty()) {
    out += "none\n";
  } else {
    std::vector<std::vector<std::string>> rows{{"Step", "Code", "Detail", "Machines", "Records"}};
    for (const FailureRow& row : report.failures) {
      rows.push_back({row.stage, row.code, row.detail, number(row.machines), number(row.records)});
    }
    // Step, code and detail are left-aligned; machines and records line up on the right.
    append_table(&out, rows, 3);
  }

  out += "\nMedian download duration: " + median_line(report) + '\n';
  out += "Records dropped by senders with a full spool: " + number(report.dropped) + '\n';
  return out;
}

std::string format_report_html(const FunnelReport& report) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Install funnel, " +
      escape(period_title(report)) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n";
  html += "<h1>Install funnel</h1>\n<p class=\"meta\">" + escape(period_title(report)) + ", " +
          number(report.records) + " records. Each step counts distinct machines; the period counts a machine once.</p>\n";

  // download_seconds holds every timed download, so its size is the count the median covers.
  html += "<p class=\"keys\">Median download: <b>" +
          escape(report.median_download_seconds ? duration(*report.median_download_seconds) : "none") + "</b> (" +
          number(static_cast<std::int64_t>(report.download_seconds.size())) +
          " downloads, from start to MD5-good) &middot; records dropped by senders with a full spool: <b>" +
          number(report.dropped) + "</b></p>\n";
  // The funnel chart and the failure table sit side by side in a wrapping flex row.
  html += "<div class=\"row\">\n<section>\n<h2>Machines per step over the period</h2>\n" + funnel_svg(report) +
          "</section>\n<section>\n<h2>Failures by step and code</h2>\n";
  if (report.failures.empty()) {
    html += "<p>None.</p>\n";
  } else {
    html += "<table class=\"failures\">\n<tr><th>Step</th><th>Code</th><th>Detail</th><th>Machines</th><th>Records</th></tr>\n";
    for (const FailureRow& row : report.failures) {
      html += "<tr><td>" + escape(row.stage) + "</td><td>" + escape(row.code) + "</td><td>" + escape(row.detail) +
              "</td><td class=\"n\">" + number(row.machines) + "</td><td class=\"n\">" + number(row.records) +
              "</td></tr>\n";
    }
    html += "</table>\n";
  }
  html += "</section>\n</div>\n";
  html += "<h2>Machines per day</h2>\n" + daily_svg(report);

  html += "<h2>Per day</h2>\n<table class=\"days\">\n<tr><th>Day</th>";
  for (int step = 0; step < kFunnelSteps; ++step) html += "<th>" + escape(funnel_step_title(step)) + "</th>";
  html += "</tr>\n";
  auto add_row = [&](const std::string& title, const std::array<std::int64_t, kFunnelSteps>& machines) {
    html += "<tr><td>" + escape(title) + "</td>";
    for (int step = 0; step < kFunnelSteps; ++step) {
      html += "<td class=\"n\">" + number(machines[step]);
      if (step > 0) {
        // A negative drop is a gain: machines that reached this step on a later day.
        if (auto drop = drop_percent(machines[step - 1], machines[step])) {
          // A positive drop shows with a minus sign; a negative one shows as a gain, e.g. 100 then
          // 120 gives "+20.0%"; a previous count of 0 gets no span at all.
          html += "<span class=\"drop\">" + std::string(*drop < 0 ? "+" : "&minus;") +
                  escape(percent(std::fabs(*drop))) + "</span>";
        }
      }
      html += "</td>";
    }
    html += "</tr>\n";
  };
  // Day rows first, then the Period row, matching the text table's order.
  for (const FunnelDay& day : report.days) add_row(format_day(day.day), day.machines);
  add_row("Period", report.period);
  html += "</table>\n";

  return html + "</body>\n</html>\n";
}

}  // namespace talvo::server
