// The real `server` binary: its first line, signals, exit codes and the reading commands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "envelope_client.h"
#include "event_store.h"
#include "test_support.h"

extern char** environ;

namespace talvo::server {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // the child's stdout
};

Child spawn(const std::vector<std::string>& args, const char* program = TALVO_SERVER_EXE) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, program, &actions, nullptr, argv.data(), environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Reads until `stop` is in the text, EOF, or ten seconds pass.
std::string read_output(int fd, const std::string& stop = {}) {
  std::string text;
  char buffer[4096];
  while (stop.empty() || text.find(stop) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Finished {
  int code;
  std::string out;
};

Finished run(const std::vector<std::string>& args, const char* program = TALVO_SERVER_EXE) {
  const Child child = spawn(args, program);
  std::string out = read_output(child.out);
  close(child.out);
  return {wait_exit(child.pid), out};
}

TEST(ServerProcess, ServesOnAFreePortAndStopsCleanlyOnSignals) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    test::TempDir dir;
    const std::string db = dir.file("events.db");
    const std::string catalog = R"({"info":{"version":"3.2.1.0"},"urls":[]})";
    std::ofstream(dir.file("catalog.json")) << catalog;
    const Child child = spawn({"--listen", "127.0.0.1:0", "--db", db, "--catalog",
                               dir.file("catalog.json"), "--keys", TALVO_KEY_FOLDER});
    ASSERT_GT(child.pid, 0);
    const std::string first = read_output(child.out, "\n");
    ASSERT_EQ(first.rfind("listening 127.0.0.1:", 0), 0u) << first;
    const int port = std::stoi(first.substr(20));
    ASSERT_GT(port, 0);

    httplib::Client client("127.0.0.1", port);
    const std::string id = test::record_id(signal_number);
    Json::Value batch = test::batch_json({test::record_json(id, 4)});
    batch["dropped"] = 2;
    const auto answer = client.Post("/snq/v1/events", test::to_text(batch), "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    const test::EnvelopeClient installer(TALVO_KEY_FOLDER);
    const test::Envelope envelope =
        installer.wrap("/installer/package/index", R"({"app_id":"83354750","version":"1.2.3.4"})");
    const auto package =
        client.Post("/installer/package/index", envelope.text(), "application/json");
    ASSERT_TRUE(package);
    const std::string prefix = R"({"code":0,"data":")";
    ASSERT_EQ(package->body.rfind(prefix, 0), 0u) << package->body;
    const std::string data =
        package->body.substr(prefix.size(), package->body.size() - prefix.size() - 2);
    EXPECT_EQ(installer.open_answer(envelope.k, "/installer/package/index", data), catalog);

    kill(child.pid, signal_number);
    EXPECT_EQ(wait_exit(child.pid), 0);
    close(child.out);

    const Finished events = run({"events", "--db", db});
    EXPECT_EQ(events.code, 0);
    ASSERT_EQ(std::count(events.out.begin(), events.out.end(), '\n'), 1) << events.out;
    EXPECT_EQ(events.out.rfind("{\"seq\": 1, \"id\": \"" + id + "\", \"kind\": 4, ", 0), 0u)
        << events.out;
    EXPECT_NE(
        events.out.find(", \"ints\": [[50, 2]], \"fields\": [[51, \"0001\"]], \"files\": []}\n"),
        std::string::npos)
        << events.out;

    const Finished batches = run({"batches", "--db", db});
    EXPECT_EQ(batches.code, 0);
    EXPECT_NE(batches.out.find(", \"dropped\": 2, \"records\": 1, \"new_records\": 1}\n"),
              std::string::npos)
        << batches.out;

    const Finished requests = run({"requests", "--db", db});
    EXPECT_EQ(requests.code, 0);
    EXPECT_EQ(requests.out.rfind("{\"seq\": 1, \"received\": ", 0), 0u) << requests.out;
    const std::string tail = R"(, "app_id": "83354750", "version": "1.2.3.4", "code": 0})"
                             "\n";
    ASSERT_GT(requests.out.size(), tail.size());
    EXPECT_EQ(requests.out.substr(requests.out.size() - tail.size()), tail) << requests.out;
  }
}

TEST(ServerProcess, FailsWithoutServingOnBadStarts) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");

  // A port that is taken: our own listening socket on a free port.
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // And one held by a server that allows the port to be shared: ours must still not join it.
  const int shared = socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  setsockopt(shared, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  setsockopt(shared, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  address.sin_port = 0;
  ASSERT_EQ(bind(shared, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(shared, 1), 0);
  length = sizeof address;
  getsockname(shared, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string busy_shared = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const std::string catalog = dir.file("catalog.json");
  std::ofstream(catalog) << R"({"info":{"version":"3.2.1.0"},"urls":[]})";

  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{"--db", db}, 2},
      {{"--listen", "127.0.0.1", "--db", db}, 2},
      {{"--listen", "127.0.0.1:0", "--db", db, "--verbose", "1"}, 2},
      {{"events", "--db", db, "--listen", "127.0.0.1:0"}, 2},
      {{"--listen", busy, "--db", db}, 1},
      {{"--listen", busy_shared, "--db", db}, 1},
      {{"events", "--db", dir.file("missing.db")}, 1},
      {{"batches", "--db", dir.file("missing.db")}, 1},
      {{"--listen", "127.0.0.1:0", "--db", dir.file("no/such/dir/events.db")}, 1},
      {{"--listen", "127.0.0.1:0", "--db", db, "--catalog", catalog, "--keys", dir.file("no-keys")}, 2},
      {{"requests", "--db", dir.file("missing.db")}, 1},
  };
  for (const Case& c : cases) {
    const Finished result = run(c.args);
    EXPECT_EQ(result.code, c.code) << c.args[0] << ' ' << c.args[1];
    EXPECT_EQ(result.out, "") << c.args[0] << ' ' << c.args[1];
  }
  close(taken);
  close(shared);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

// An operator reading a database in a folder they may not write (as another user than the
// server's): the reading commands need no -shm file of their own.
TEST(ServerProcess, ReadersNeedNoWriteAccess) {
  if (geteuid() != 0 || access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
  test::TempDir dir;
  const std::filesystem::path folder = dir.file("shared");
  std::filesystem::create_directory(folder);
  const std::string db = (folder / "events.db").string();
  {
    EventStore store(db, EventStore::Mode::kCreate);
    EventBatch batch;
    batch.app_id = "83354750";
    batch.app_name = "win_installer";
    batch.mid = std::string(32, '0');
    EventRecord record;
    record.id = std::string(32, 'a');
    record.kind = 2;
    batch.records.push_back(record);
    store.store_batch(batch, 7);
  }
  // The test folder and ours: others may enter and read, not write.
  std::filesystem::permissions(dir.file(""), std::filesystem::perms(0755));
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  const Finished events = run({"-u", "nobody", "--", TALVO_SERVER_EXE, "events", "--db", db}, "/usr/sbin/runuser");
  EXPECT_EQ(events.code, 0);
  EXPECT_NE(events.out.find(std::string(32, 'a')), std::string::npos) << events.out;
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
}

}  // namespace
}  // namespace talvo::server
