/*
 * Tests the command-line parser and the listen-address splitter. Each case checks the parsed
 * command and its fields, or only that error is non-empty. An empty error marks a usable line.
 * --help turns any line into a help request. Listen addresses must split into a host and a port
 * from 0 to 65535.
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace talvo::server {
namespace {

using Command = CommandLine::Command;

// A line without a command word is a serve line. Options accept both "--opt value" and
// "--opt=value", and --trusted-proxy may repeat, collecting its values in order.
TEST(CommandLine, ReadsEachCommandsOptions) {
  CommandLine line = parse_command_line(
      {"--listen", "127.0.0.1:18480", "--db", "e.db", "--catalog=c.json", "--keys", "k"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.command, Command::kServe);
  EXPECT_EQ(line.host, "127.0.0.1");
  EXPECT_EQ(line.port, 18480);
  EXPECT_EQ(line.db, "e.db");
  EXPECT_EQ(line.catalog, "c.json");
  EXPECT_EQ(line.keys, "k");

  line = parse_command_line({"events", "--db=e.db"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.command, Command::kEvents);
  EXPECT_EQ(line.db, "e.db");

  line = parse_command_line({"batches", "--db", "e.db"});
  EXPECT_EQ(line.command, Command::kBatches);
  EXPECT_EQ(line.error, "");

  line = parse_command_line({"requests", "--db", "e.db"});
  EXPECT_EQ(line.command, Command::kRequests);
  EXPECT_EQ(line.error, "");

  line = parse_command_line({"--listen", "[::1]:80", "--db", "postgresql://u@db/events",
                             "--trusted-proxy", "127.0.0.1", "--trusted-proxy=::1"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.db, "postgresql://u@db/events");
  EXPECT_EQ(line.trusted_proxies, (std::vector<std::string>{"127.0.0.1", "::1"}));

  // Help wins over everything else on the line, even an unusable listen address such as "x".
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"events", "--help"}, {"--listen", "x", "--help"}}) {
    EXPECT_EQ(parse_command_line(args).command, Command::kHelp) << args[0];
  }
}

// The refused lines include a missing --db or --listen and a repeated --db. They also include
// options of another command, a --catalog or --keys given without the other, an explicit "serve"
// word, an unknown scheme or empty postgres URI, and a proxy given as a name or a range.
TEST(CommandLine, RejectsUnusableLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--listen", "127.0.0.1:0"},
      {"--db", "e.db"},
      {"--listen", "127.0.0.1:0", "--db"},
      {"--listen", "127.0.0.1:0", "--db", "a", "--db", "b"},
      {"--listen", "127.0.0.1:0", "--db", "e.db", "--port", "1"},
      {"events"},
      {"events", "--db", "e.db", "--catalog", "c.json"},
      {"requests", "--db", "e.db", "--keys", "k"},
      {"--listen", "127.0.0.1:0", "--db", "e.db", "--keys="},
      {"serve", "--db", "e.db"},
      {"--listen", "127.0.0.1:0", "--db", "mysql://db/events"},
      {"--listen", "127.0.0.1:0", "--db", "postgresql://"},
      {"events", "--db", "sqlite://e.db"},
      {"--listen", "127.0.0.1:0", "--db", "e.db", "--catalog", "c.json"},
      {"--listen", "127.0.0.1:0", "--db", "e.db", "--keys", "k"},
      {"--listen", "127.0.0.1:0", "--db", "e.db", "--trusted-proxy", "proxy.local"},
      {"--listen", "127.0.0.1:0", "--db", "e.db", "--trusted-proxy", "10.0.0.0/8"},
      {"events", "--db", "e.db", "--trusted-proxy", "127.0.0.1"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + ' ';
    EXPECT_NE(parse_command_line(args).error, "") << shown;
  }
}

TEST(CommandLine, SplitsListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // The refused forms include a missing host or port, a non-digit port, a port above 65535, and an
  // unbracketed IPv6 address. "000000080" is refused even though its value is 80.
  const Case cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1", 0},  {"localhost:65535", true, "localhost", 65535},
      {"[::1]:8080", true, "::1", 8080},      {"127.0.0.1:65536", false, "", -1},
      {"127.0.0.1:", false, "", -1},          {":80", false, "", -1},
      {"127.0.0.1", false, "", -1},           {"127.0.0.1:8o", false, "", -1},
      {"127.0.0.1:-1", false, "", -1},        {"::1:80", false, "", -1},
      {"127.0.0.1:000000080", false, "", -1},
  };
  for (const Case& c : cases) {
    std::string host;
    // Host and port are checked only for accepted addresses; after a refusal, whatever the outputs
    // hold is not examined.
    int port = -1;
    EXPECT_EQ(parse_listen_address(c.text, &host, &port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

}  // namespace
}  // namespace talvo::server
