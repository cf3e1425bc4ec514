/*
 * Turns the server's arguments into a CommandLine. The first argument may name a subcommand;
 * without one, serving is the command. The remaining arguments are "--name value" or
 * "--name=value" pairs checked against that command's option table. Then the values are validated:
 * --db for every command, dates and format for report, and listen address, catalog/keys pairing
 * and proxies for serving. The first fault found is written to the error text and parsing returns
 * at once.
 */
#include "cli.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>

#include "report.h"

namespace talvo::server {

const char kUsage[] =
    "usage: server --listen HOST:PORT --db DATABASE [--catalog FILE --keys DIR]\n"
    "              [--trusted-proxy ADDR]...\n"
    "       server events --db DATABASE\n"
    "       server batches --db DATABASE\n"
    "       server requests --db DATABASE\n"
    "       server report --db DATABASE [--since YYYY-MM-DD] [--until YYYY-MM-DD]\n"
    "                     [--format text|html] [--out FILE]\n"
    "       server --help\n"
    "\n"
    "  --listen HOST:PORT    address to serve on ([V6]:PORT for IPv6; port 0 picks one)\n"
    "  --db DATABASE         a SQLite file, or a postgresql:// URI\n"
    "  --catalog FILE        the package catalog, read again for each request\n"
    "  --keys DIR            the package keys; the package endpoint is served only with them\n"
    "  --trusted-proxy ADDR  a proxy (numeric address) whose X-Forwarded-For / X-Real-IP name\n"
    "                        the client; it is exempt from the per-client connection limit\n"
    "\n"
    "Exit status: 0 done, 1 the port is taken or the database failed, 2 a wrong command line,\n"
    "catalog, keys or listen address.\n";

namespace {

using Command = CommandLine::Command;

// A repeatable option keeps every value in the order given; any other option is refused the second
// time.
struct OptionSpec {
  const char* name;
  bool repeatable;
};

struct CommandSpec {
  // The entry with the empty word must stay first: it is the one used when the first argument
  // names no command.
  const char* word;  // empty for the default command
  Command command;
  std::vector<OptionSpec> options;
};

// Built once, on the first call.
const std::vector<CommandSpec>& commands() {
  static const std::vector<CommandSpec> table = {
      {"", Command::kServe,
       {{"--listen", false}, {"--db", false}, {"--catalog", false}, {"--keys", false},
        {"--trusted-proxy", true}}},
      {"events", Command::kEvents, {{"--db", false}}},
      {"batches", Command::kBatches, {{"--db", false}}},
      {"requests", Command::kRequests, {{"--db", false}}},
      {"report", Command::kReport,
       {{"--db", false}, {"--since", false}, {"--until", false}, {"--format", false}, {"--out", false}}},
  };
  return table;
}

bool is_numeric_address(const std::string& text) {
  // Sized for the larger of the two address kinds. inet_pton returns 1 only for a complete numeric
  // address, so a host name such as "localhost" is refused.
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

void read_report_options(const std::map<std::string, std::vector<std::string>>& options,
                         CommandLine* line) {
  // Only the first value is read; these options are not repeatable, so there is only one.
  for (const char* name : {"--since", "--until"}) {
    auto it = options.find(name);
    if (it == options.end()) continue;
    const std::optional<std::int64_t> day = parse_day(it->second.front());
    if (!day) {
      line->error = std::string(name) + " wants a date YYYY-MM-DD, not \"" + it->second.front() + '"';
      return;
    }
    (std::string_view(name) == "--since" ? line->since : line->until) = day;
  }
  // Equal days are accepted; only a --since later than --until is refused.
  if (line->since && line->until && *line->since > *line->until) {
    line->error = "--since " + format_day(*line->since) + " is after --until " + format_day(*line->until);
    return;
  }
  if (auto format = options.find("--format"); format != options.end()) {
    if (format->second.front() != "text" && format->second.front() != "html") {
      line->error = "--format wants text or html, not \"" + format->second.front() + '"';
      return;
    }
    line->html = format->second.front() == "html";
  }
  if (auto out = options.find("--out"); out != options.end()) {
    if (out->second.front().empty()) {
      line->error = "--out wants a file";
      return;
    }
    line->out = out->second.front();
  }
}

}  // namespace

bool parse_listen_address(std::string_view text, std::string* host, int* port) {
  // The last colon splits off the port. For "[::1]:8080" the name is "[::1]", which loses its
  // brackets below, and the port is 8080.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = text.substr(0, colon);
  const std::string_view digits = text.substr(colon + 1);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  } else if (name.find(':') != std::string_view::npos) {
    return false;  // a bare IPv6 address is ambiguous
  }
  // The digit count keeps std::stoi in range. "99999" passes this check and is refused by the
  // 65535 test. Port 0 passes, so the server picks a port.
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

// Text without "://" counts as a file name. Only the postgresql and postgres schemes are accepted,
// and only with something after "://".
bool is_database_name(std::string_view text) {
  if (text.empty()) return false;
  const std::size_t scheme = text.find("://");
  if (scheme == std::string_view::npos) return true;
  const std::string_view name = text.substr(0, scheme);
  return (name == "postgresql" || name == "postgres") && text.size() > scheme + 3;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  // Help wins wherever it appears, even in the place of an option's value, as in "--db --help".
  if (std::find(args.begin(), args.end(), "--help") != args.end() ||
      std::find(args.begin(), args.end(), "-h") != args.end()) {
    line.command = Command::kHelp;
    return line;
  }
  const CommandSpec* spec = &commands().front();
  std::size_t next = 0;
  for (const CommandSpec& candidate : commands()) {
    // The empty word is skipped, so a first argument such as "events" selects its entry and is not
    // read as an option.
    if (!args.empty() && *candidate.word && args[0] == candidate.word) {
      spec = &candidate;
      next = 1;
    }
  }
  line.command = spec->command;

  std::map<std::string, std::vector<std::string>> options;
  for (; next < args.size(); ++next) {
    std::string name = args[next];
    std::string value;
    const std::size_t equals = name.find('=');
    // "--db=x" splits at the first '=', so the value may itself contain '='. "--out=" gives an
    // empty value, which the checks below refuse.
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (name.rfind("--", 0) != 0) {
      line.error = "unexpected " + name;
      return line;
    } else if (next + 1 < args.size()) {
      // The next argument is taken as the value even when it begins with "--".
      value = args[++next];
    } else {
      line.error = name + " needs a value";
      return line;
    }
    const auto known = std::find_if(spec->options.begin(), spec->options.end(),
                                    [&](const OptionSpec& o) { return name == o.name; });
    if (known == spec->options.end()) {
      line.error = "unknown option " + name;
      return line;
    }
    // Creates the entry on first use, so a non-empty list means the option was already given.
    std::vector<std::string>& values = options[name];
    if (!values.empty() && !known->repeatable) {
      line.error = name + " given twice";
      return line;
    }
    values.push_back(value);
  }
  // The first value of an option, or null when it was not given.
  const auto single = [&](const char* name) -> const std::string* {
    const auto found = options.find(name);
    return found == options.end() ? nullptr : &found->second.front();
  };

  const std::string* db = single("--db");
  if (!db || db->empty()) {
    line.error = "--db DATABASE is required";
    return line;
  }
  if (!is_database_name(*db)) {
    line.error = "--db wants a file or a postgresql:// URI, not " + *db;
    return line;
  }
  line.db = *db;
  // Any fault in the report options is left in the error text; the next line returns it, since
  // report is not the serve command.
  if (line.command == Command::kReport) read_report_options(options, &line);
  if (line.command != Command::kServe) return line;

  const std::string* listen = single("--listen");
  if (!listen) {
    line.error = "--listen HOST:PORT is required";
    return line;
  }
  if (!parse_listen_address(*listen, &line.host, &line.port)) {
    line.error = "--listen wants HOST:PORT, not " + *listen;
    return line;
  }
  const std::string* catalog = single("--catalog");
  const std::string* keys = single("--keys");
  if (keys && keys->empty()) {
    line.error = "--keys wants a folder";
    return line;
  }
  if (catalog && catalog->empty()) {
    line.error = "--catalog wants a file";
    return line;
  }
  // True when exactly one of the two was given.
  if (!catalog != !keys) {
    line.error = "--catalog and --keys go together: the package endpoint needs both";
    return line;
  }
  if (catalog) line.catalog = *catalog;
  if (keys) line.keys = *keys;
  if (const auto proxies = options.find("--trusted-proxy"); proxies != options.end()) {
    // Every proxy is checked; the first non-numeric one stops the parse.
    for (const std::string& proxy : proxies->second) {
      if (!is_numeric_address(proxy)) {
        line.error = "--trusted-proxy wants a numeric address, not " + proxy;
        return line;
      }
      line.trusted_proxies.push_back(proxy);
    }
  }
  return line;
}

}  // namespace talvo::server
