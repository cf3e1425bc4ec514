#include "cli.h"

#include <algorithm>
#include <map>

#include "report.h"

namespace talvo::server {

const char kUsage[] =
    "usage: server --listen HOST:PORT --db FILE [--catalog FILE --keys DIR]\n"
    "       server events --db FILE\n"
    "       server batches --db FILE\n"
    "       server requests --db FILE\n"
    "       server report --db FILE [--since YYYY-MM-DD] [--until YYYY-MM-DD]\n"
    "                     [--format text|html] [--out FILE]\n";

bool parse_listen_address(std::string_view text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address is ambiguous
  }
  if (name.empty() || digits.empty() || digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const int number = std::stoi(std::string(digits));
  if (number > 65535) return false;
  *host = std::string(name);
  *port = number;
  return true;
}

namespace {

bool is_report_option(const std::string& name) {
  return name == "--since" || name == "--until" || name == "--format" || name == "--out";
}

void read_report_options(const std::map<std::string, std::string>& options, CommandLine* line) {
  for (const char* name : {"--since", "--until"}) {
    auto it = options.find(name);
    if (it == options.end()) continue;
    const std::optional<std::int64_t> day = parse_day(it->second);
    if (!day) {
      line->error = std::string(name) + " wants a date YYYY-MM-DD, not \"" + it->second + '"';
      return;
    }
    (std::string_view(name) == "--since" ? line->since : line->until) = day;
  }
  if (line->since && line->until && *line->since > *line->until) {
    line->error = "--since " + format_day(*line->since) + " is after --until " + format_day(*line->until);
    return;
  }
  if (auto format = options.find("--format"); format != options.end()) {
    if (format->second != "text" && format->second != "html") {
      line->error = "--format wants text or html, not \"" + format->second + '"';
      return;
    }
    line->html = format->second == "html";
  }
  if (auto out = options.find("--out"); out != options.end()) {
    if (out->second.empty()) {
      line->error = "--out wants a file";
      return;
    }
    line->out = out->second;
  }
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  std::size_t next = 0;
  if (!args.empty() && args[0] == "events") {
    line.command = CommandLine::Command::kEvents;
    next = 1;
  } else if (!args.empty() && args[0] == "batches") {
    line.command = CommandLine::Command::kBatches;
    next = 1;
  } else if (!args.empty() && args[0] == "requests") {
    line.command = CommandLine::Command::kRequests;
    next = 1;
  } else if (!args.empty() && args[0] == "report") {
    line.command = CommandLine::Command::kReport;
    next = 1;
  }
  const bool serving = line.command == CommandLine::Command::kServe;

  std::map<std::string, std::string> options;
  for (; next < args.size(); ++next) {
    std::string name = args[next];
    std::string value;
    const std::size_t equals = name.find('=');
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (next + 1 < args.size()) {
      value = args[++next];
    } else {
      line.error = name.rfind("--", 0) == 0 ? name + " needs a value" : "unexpected " + name;
      return line;
    }
    const bool known = name == "--db" ||
                       (serving && (name == "--listen" || name == "--catalog" || name == "--keys")) ||
                       (line.command == CommandLine::Command::kReport && is_report_option(name));
    if (!known) {
      line.error = "unknown option " + name;
      return line;
    }
    if (!options.emplace(name, value).second) {
      line.error = name + " given twice";
      return line;
    }
  }

  auto db = options.find("--db");
  if (db == options.end() || db->second.empty()) {
    line.error = "--db FILE is required";
    return line;
  }
  line.db = db->second;
  if (line.command == CommandLine::Command::kReport) read_report_options(options, &line);
  if (!serving) return line;

  auto listen = options.find("--listen");
  if (listen == options.end()) {
    line.error = "--listen HOST:PORT is required";
    return line;
  }
  if (!parse_listen_address(listen->second, &line.host, &line.port)) {
    line.error = "--listen wants HOST:PORT, not " + listen->second;
    return line;
  }
  if (auto catalog = options.find("--catalog"); catalog != options.end()) {
    line.catalog = catalog->second;
  }
  if (auto keys = options.find("--keys"); keys != options.end()) {
    if (keys->second.empty()) {
      line.error = "--keys wants a folder";
      return line;
    }
    line.keys = keys->second;
  }
  return line;
}

}  // namespace talvo::server
