// The server's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvo::server {

struct CommandLine {
  enum class Command { kServe, kEvents, kBatches, kRequests, kReport, kHelp };
  Command command = Command::kServe;
  std::string host;  // kServe only
  int port = -1;     // kServe only; 0 picks a free port
  std::string db;    // a SQLite file or a postgresql:// URI
  std::string catalog;  // kServe only, with keys; read by the package endpoint
  std::string keys;     // kServe only, with a catalog; the package endpoint is served only with it
  std::vector<std::string> trusted_proxies;  // kServe only; numeric addresses
  // kReport only: UTC day numbers, both inclusive; the output file, empty for standard output.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  bool html = false;
  std::string out;
  std::string error;    // set when the command line is unusable
};

// `args` without the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "HOST:PORT" or "[V6]:PORT".
bool parse_listen_address(std::string_view text, std::string* host, int* port);

// A file path, or a postgresql:// (postgres://) URI; any other scheme is a mistake.
bool is_database_name(std::string_view text);

extern const char kUsage[];

}  // namespace talvo::server
