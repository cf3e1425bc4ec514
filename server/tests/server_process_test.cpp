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

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "envelope_client.h"
#include "event_api.h"
#include "event_store.h"
#include "pg_test_db.h"
#include "test_support.h"

// Passed to posix_spawn so the server sees the test's environment.
extern char** environ;

namespace talvo::server {
namespace {

struct Child {
  pid_t pid = -1;
  // The read end of a pipe whose write end is the child's stdout; pid stays -1 when spawning
  // failed.
  int out = -1;  // the child's stdout
};

Child spawn(const std::vector<std::string>& args, const char* program = TALVO_SERVER_EXE,
            const std::string& err_file = "/dev/null") {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto STDOUT gives the child its own copy
  // without that flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, program, &actions, nullptr, argv.data(), environ) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its write end, or reads would never see EOF after the child exits.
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
    // Each poll waits up to 10000 ms; a timeout or hang-up ends the read with whatever text came
    // so far.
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
  // A child killed by a signal maps to 128 plus the signal number, as shells report it; -1 if
  // waitpid fails.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Finished {
  int code;
  std::string out;
};

Finished run(const std::vector<std::string>& args, const char* program = TALVO_SERVER_EXE) {
  const Child child = spawn(args, program);
  // Output is drained to EOF before waiting, so a child that fills the pipe cannot block while the
  // test waits on it.
  std::string out = read_output(child.out);
  close(child.out);
  return {wait_exit(child.pid), out};
}

// The same server on either engine: an SQLite file, or a fresh PostgreSQL database.
class EngineProcess : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (postgres() && !test::PgTestDatabase::available()) GTEST_SKIP() << "TALVO_TEST_PG_URI is not set";
  }
  bool postgres() const { return std::string(GetParam()) == "postgresql"; }
  // A database of its own for each call.
  std::string fresh_database(const test::TempDir& dir) {
    // Numbered SQLite files keep each call's database apart within one folder.
    if (!postgres()) return dir.file("events-" + std::to_string(++made_) + ".db");
    // Each PostgreSQL database is owned by pg_ and lives as long as the fixture, so the server and
    // the reading commands can use it to the end of the test.
    pg_.push_back(std::make_unique<test::PgTestDatabase>());
    return pg_.back()->uri();
  }
  std::int64_t stored_events(const std::string& db) const {
    if (!postgres()) return test::count_rows(db, "events");
    for (const auto& pg : pg_)
      if (pg->uri() == db) return pg->scalar("SELECT count(*) FROM events");
    // -1 when the URI is not one this fixture made.
    return -1;
  }

 private:
  int made_ = 0;
  std::vector<std::unique_ptr<test::PgTestDatabase>> pg_;
};

// The generator turns the parameter into the test-name suffix, "sqlite" or "postgresql".
INSTANTIATE_TEST_SUITE_P(Engines, EngineProcess, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(EngineProcess, ServesOnAFreePortAndStopsCleanlyOnSignals) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    test::TempDir dir;
    const std::string db = fresh_database(dir);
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
    // The batches command below must show this count as "dropped".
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
    // Both SIGTERM and SIGINT must end the server with exit 0.
    EXPECT_EQ(wait_exit(child.pid), 0);
    close(child.out);

    const Finished events = run({"events", "--db", db});
    EXPECT_EQ(events.code, 0);
    // Exactly one event line; the test's single record was stored once.
    ASSERT_EQ(std::count(events.out.begin(), events.out.end(), '\n'), 1) << events.out;
    EXPECT_EQ(events.out.rfind("{\"seq\": 1, \"id\": \"" + id + "\", \"kind\": 4, ", 0), 0u)
        << events.out;
    // The tail of the line is what test::record_json(id, 4) builds.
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

    const Finished report = run({"report", "--db", db, "--format", "html"});
    EXPECT_EQ(report.code, 0);
    EXPECT_EQ(report.out.rfind("<!DOCTYPE html>", 0), 0u) << report.out.substr(0, 200);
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
  // Binding port 0 lets the kernel pick a free port, which getsockname then reads back.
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
  // The same address struct is reused with port 0 to get a second free port.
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
  // Exit 2 marks a start the arguments make impossible; exit 1 a failure while acting on valid
  // ones: port held, database missing or its folder absent.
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
    // Failed starts print nothing on stdout, so no "listening" line is ever shown.
    EXPECT_EQ(result.out, "") << c.args[0] << ' ' << c.args[1];
  }
  close(taken);
  close(shared);
  // No reading command may create the missing database.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}

// An operator reading a database in a folder they may not write (as another user than the
// server's): the reading commands need no -shm file of their own.
TEST(ServerProcess, ReadersNeedNoWriteAccess) {
  // runuser is used to read as the user nobody, which needs root.
  if (geteuid() != 0 || access("/usr/sbin/runuser", X_OK) != 0) GTEST_SKIP() << "needs root and runuser";
  test::TempDir dir;
  const std::filesystem::path folder = dir.file("shared");
  std::filesystem::create_directory(folder);
  const std::string db = (folder / "events.db").string();
  {
    // The block closes the store before permissions change and the reader starts.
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
  // run spawns runuser, and everything after "--" is the server's command line.
  const Finished events = run({"-u", "nobody", "--", TALVO_SERVER_EXE, "events", "--db", db}, "/usr/sbin/runuser");
  EXPECT_EQ(events.code, 0);
  EXPECT_NE(events.out.find(std::string(32, 'a')), std::string::npos) << events.out;
  // A reader that had made its own shared-memory file would have left this file beside the
  // database.
  EXPECT_FALSE(std::filesystem::exists(db + "-shm"));
}

}  // namespace
}  // namespace talvo::server

namespace talvo::server {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t count_rows_of(const std::string& db) { return test::count_rows(db, "events"); }

// waitpid with a bound: SIGKILL after `seconds`, then -1.
int wait_exit_within(pid_t pid, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    // WNOHANG lets the loop check the deadline every 20 ms instead of blocking.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is still reaped, so no zombie is left.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The real binary on a free loopback port; stopped with SIGTERM when the test is done with it.
class ServerChild {
 public:
  // With `nofile`, the server starts under that descriptor limit.
  explicit ServerChild(const std::string& db, int nofile = 0) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db};
    if (nofile > 0) {
      // The shell sets the descriptor limit, then exec replaces it with the server: $0 is the
      // binary and "$@" the remaining arguments, so the pid seen here is the server's own for kill
      // and /proc.
      args.insert(args.begin(), {"-c", "ulimit -n " + std::to_string(nofile) + " && exec \"$0\" \"$@\"",
                                 TALVO_SERVER_EXE});
      child_ = spawn(args, "/bin/sh");
    } else {
      child_ = spawn(args);
    }
    const std::string first = read_output(child_.out, "\n");
    // port_ stays -1 when the first line is not the listening line; tests assert a positive port.
    if (first.rfind("listening 127.0.0.1:", 0) == 0) port_ = std::stoi(first.substr(20));
  }
  ~ServerChild() {
    // stopped_ keeps the destructor from signalling a child that stop() already waited for.
    if (child_.pid > 0 && !stopped_) stop();
    if (child_.out >= 0) close(child_.out);
  }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid; }

  int stop() {
    stopped_ = true;
    kill(child_.pid, SIGTERM);
    return wait_exit_within(child_.pid, 20);
  }

  // The peak resident memory so far.
  long peak_rss_kib() const {
    std::istringstream in(read_file("/proc/" + std::to_string(child_.pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
      // VmHWM is given in kB; stol skips the leading blanks and stops at " kB".
      if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  double cpu_seconds() const {
    const std::string stat = read_file("/proc/" + std::to_string(child_.pid) + "/stat");
    // The command name in /proc stat may hold spaces and parentheses, so parsing starts two
    // characters after the last ')', at field 3.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    // Fields 14 and 15 are user and system time in clock ticks; dividing by _SC_CLK_TCK gives
    // seconds.
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

 private:
  Child child_;
  int port_ = -1;
  bool stopped_ = false;
};

std::string small_batch(int id) {
  return test::to_text(test::batch_json({test::record_json(test::record_id(id), 2)}));
}

// A normal batch from `from`, answered 200 within two seconds.
void expect_normal_batch_served(int port, int id, const char* from) {
  const auto started = Clock::now();
  const std::string answer = test::raw_exchange(port, test::event_request(small_batch(id)), from);
  EXPECT_EQ(test::status_of(answer), 200) << answer;
  // The two-second bound is what shows the other connections are not holding this one up.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would end
// the test.
void send_text(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// Clients that trickle a byte every half second after a complete request do not hold up others.
TEST(HostileClients, TricklingAfterACompleteRequestHoldsNothing) {
  test::TempDir dir;
  ServerChild server(dir.file("events.db"));
  ASSERT_GT(server.port(), 0);
  std::vector<int> trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(test::connect_loopback(server.port()));
    send_text(trickling.back(), test::event_request(small_batch(100 + i)));
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int fd : trickling) send_text(fd, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  // 700 ms lets the trickle thread send at least twice (at 0 and 500 ms) before the normal
  // batches.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (int i = 0; i < 4; ++i) expect_normal_batch_served(server.port(), i, "127.0.0.2");
  done = true;
  trickle.join();
  for (int fd : trickling) close(fd);
  EXPECT_EQ(server.stop(), 0);
}

// Slow request heads: 100 from one client (most refused by the per-client limit), and 600 spread
// over ten clients (all held): another client is served within two seconds either way.
TEST(HostileClients, SlowHeadsDoNotLockOutOthers) {
  struct Case {
    int connections;
    int clients;
  };
  for (const Case c : {Case{100, 1}, Case{600, 10}}) {
    SCOPED_TRACE(c.connections);
    test::TempDir dir;
    ServerChild server(dir.file("events.db"));
    ASSERT_GT(server.port(), 0);
    std::vector<int> slow;
    for (int i = 0; i < c.connections; ++i) {
      const std::string from = "127.0.1." + std::to_string(1 + i % c.clients);
      const int fd = test::connect_loopback(server.port(), from.c_str());
      ASSERT_GE(fd, 0);
      // The header is left open mid-line, so the server cannot finish reading it.
      send_text(fd, "POST /snq/v1/events HTTP/1.1\r\nHost: x\r\nX-Slow: ");
      slow.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One more byte per connection keeps each head arriving.
    for (int fd : slow) send_text(fd, "1");  // still coming, slowly
    expect_normal_batch_served(server.port(), 1, "127.0.0.2");
    for (int fd : slow) send_text(fd, "2");
    expect_normal_batch_served(server.port(), 2, "127.0.0.3");
    for (int fd : slow) close(fd);
    EXPECT_EQ(server.stop(), 0);
  }
}

// Sends each request on its own connection, all at once, and returns each answer's status
// (-1 for none). One thread with poll: the test must not be what runs out of memory.
std::vector<int> send_all_at_once(int port, const std::string& request, int count, int clients) {
  struct Upload {
    int fd;
    std::size_t sent = 0;
    std::string answer;
    bool done = false;
  };
  std::vector<Upload> uploads;
  for (int i = 0; i < count; ++i) {
    const std::string from = "127.0.2." + std::to_string(1 + i % clients);
    const int fd = test::connect_loopback(port, from.c_str());
    // Non-blocking sockets let one thread drive every upload without stalling on a single socket.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    uploads.push_back(Upload{fd, 0, {}, false});
  }
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::vector<pollfd> polled;
  for (;;) {
    polled.clear();
    for (const Upload& u : uploads) {
      // A descriptor of -1 makes poll skip the entry while keeping polled[i] aligned with
      // uploads[i]; POLLOUT is asked for only while request bytes remain.
      polled.push_back({u.done ? -1 : u.fd,
                        static_cast<short>(POLLIN | (u.sent < request.size() ? POLLOUT : 0)), 0});
    }
    if (std::all_of(uploads.begin(), uploads.end(), [](const Upload& u) { return u.done; }) ||
        Clock::now() > deadline) {
      break;
    }
    poll(polled.data(), polled.size(), 1000);
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      Upload& u = uploads[i];
      if (u.done || !polled[i].revents) continue;
      if (u.sent < request.size() && (polled[i].revents & POLLOUT)) {
        const ssize_t n = send(u.fd, request.data() + u.sent,
                               std::min<std::size_t>(request.size() - u.sent, 256u << 10), MSG_NOSIGNAL);
        if (n > 0) u.sent += static_cast<std::size_t>(n);
      }
      // Answers are read even while sending, since the server may answer, for example 503, before
      // the body is done.
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char buffer[4096];
        const ssize_t n = recv(u.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
          u.answer.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          u.done = true;
        }
      }
    }
  }
  std::vector<int> statuses;
  for (Upload& u : uploads) {
    statuses.push_back(test::status_of(u.answer));
    close(u.fd);
  }
  return statuses;
}

// 120 uploads of 7.7 MiB at once, then twenty 8 MiB bodies of tiny records: each is answered (200
// or 400, or 503 when the body budget is spent), small batches still go through, and the server's
// peak resident memory stays under 300 MiB.
TEST(HostileClients, ManyLargeUploadsStayUnderTheMemoryCap) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  ServerChild server(db);
  ASSERT_GT(server.port(), 0);

  Json::Value record = test::record_json(test::record_id(77), 4);
  // Five files of kMaxFileBytes each, base64-encoded, so the record alone comes to about 4/3 of
  // five times that limit.
  for (int i = 0; i < 5; ++i) {
    Json::Value file(Json::objectValue);
    file["key"] = 55;
    file["name"] = "part" + std::to_string(i);
    file["size"] = static_cast<Json::Int64>(kMaxFileBytes);
    file["truncated"] = false;
    file["content"] = base64_encode(std::string(kMaxFileBytes, static_cast<char>('a' + i)));
    record["files"].append(file);
  }
  std::string large = test::to_text(test::batch_json({record}));
  // Trailing spaces keep the JSON valid while padding the body to 7.7 × 1048576, which is about
  // 8074035 bytes.
  large.append(static_cast<std::size_t>(7.7 * (1 << 20)) - large.size(), ' ');
  const std::string large_request = test::event_request(large);

  std::atomic<bool> flooding{true};
  std::atomic<int> normal_ok{0};
  // Every 300 ms a small batch from a separate address counts as served only when answered 200.
  std::thread normal([&] {
    for (int id = 1; flooding; ++id) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (test::status_of(test::raw_exchange(server.port(), test::event_request(small_batch(10000 + id)),
                                             "127.0.0.9")) == 200) {
        ++normal_ok;
      }
    }
  });
  const std::vector<int> large_statuses = send_all_at_once(server.port(), large_request, 120, 4);

  std::string tiny = R"({"app_id":"83354750","app_name":"win_installer","mid":")" +
                     std::string(test::kMid) + R"(","dropped":0,"records":[)";
  while (tiny.size() < kMaxBodyBytes - 100) tiny += R"({"id":"0","kind":1},)";
  tiny += "{}]}";
  const auto tiny_started = Clock::now();
  const std::vector<int> tiny_statuses = send_all_at_once(server.port(), test::event_request(tiny), 20, 4);
  const auto tiny_took = Clock::now() - tiny_started;
  flooding = false;
  normal.join();

  int stored = 0, busy = 0;
  for (int status : large_statuses) {
    stored += status == 200;
    busy += status == 503;
  }
  // Each large upload must be answered 200 or 503; none may be lost without a status.
  EXPECT_EQ(stored + busy, 120) << stored << " stored, " << busy << " refused as busy";
  EXPECT_GE(stored, 1);
  const auto refused = std::count(tiny_statuses.begin(), tiny_statuses.end(), 400);
  EXPECT_EQ(refused + std::count(tiny_statuses.begin(), tiny_statuses.end(), 503), 20);
  EXPECT_GE(refused, 10);
  EXPECT_LT(tiny_took, std::chrono::seconds(10));
  EXPECT_GE(normal_ok, 1);
  const long peak = server.peak_rss_kib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 300 * 1024) << "peak resident memory " << peak / 1024 << " MiB";
  std::printf("peak RSS %ld MiB; %d of 120 large uploads stored, %d refused as busy; tiny bodies %.2f s\n",
              peak / 1024, stored, busy,
              std::chrono::duration<double>(tiny_took).count());
  EXPECT_EQ(server.stop(), 0);
  // All large uploads carry record id 77, so however many were stored they add one row; the rest
  // are the normal batches answered 200.
  EXPECT_EQ(count_rows_of(db), 1 + normal_ok);
}

// At the descriptor limit the server waits (no busy loop on EMFILE) and serves again once
// connections close.
TEST(HostileClients, NoBusyLoopAtTheDescriptorLimit) {
  test::TempDir dir;
  // The server runs under a limit of 100 descriptors, and 150 connections from three addresses go
  // past it.
  ServerChild server(dir.file("events.db"), 100);
  ASSERT_GT(server.port(), 0);
  std::vector<int> held;
  for (int i = 0; i < 150; ++i) {
    const std::string from = "127.0.3." + std::to_string(1 + i % 3);
    const int fd = test::connect_loopback(server.port(), from.c_str());
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu_before = server.cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu_used = server.cpu_seconds() - cpu_before;
  // Under 0.2 s of CPU over two seconds shows the server waits rather than spinning on failed
  // accepts.
  EXPECT_LT(cpu_used, 0.2) << "CPU seconds over two seconds at the limit";
  for (int fd : held) close(fd);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = -1;
  // Retried for up to five seconds, since the server notices the closed connections only after a
  // while.
  while (status != 200 && Clock::now() < deadline) {
    status = test::status_of(test::raw_exchange(server.port(), test::event_request(small_batch(1))));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// SIGTERM while a batch is half sent: the batch is still answered and stored, the process exits 0
// and leaves the database closed (no write-ahead log left behind).
TEST_P(EngineProcess, StopFinishesRequestsInFlight) {
  test::TempDir dir;
  const std::string db = fresh_database(dir);
  ServerChild server(db);
  ASSERT_GT(server.port(), 0);
  const std::string request = test::event_request(small_batch(5));
  const int fd = test::connect_loopback(server.port());
  // All but the last 10 bytes, so the request is still in flight when SIGTERM arrives.
  send_text(fd, request.substr(0, request.size() - 10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(server.pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // New connections are no longer taken.
  EXPECT_LT(test::status_of(test::raw_exchange(server.port(), request)), 0);
  send_text(fd, request.substr(request.size() - 10));
  std::string answer;
  char buffer[4096];
  const timeval limit{10, 0};
  // The 10-second receive timeout ends the loop even if the server never closes the connection.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  EXPECT_EQ(test::status_of(answer), 200) << answer;
  // stop() signals again and must still see exit 0.
  EXPECT_EQ(server.stop(), 0);
  // Closed cleanly: nothing of SQLite's log is left to replay.
  if (!postgres()) EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_EQ(stored_events(db), 1);
}

// Exit 2 and one line on stderr for every start that the configuration makes impossible; --help
// prints the usage and exits 0.
TEST(ServerProcess, BadConfigurationExitsTwoWithOneLine) {
  test::TempDir dir;
  const std::string db = dir.file("events.db");
  const std::string catalog = dir.file("catalog.json");
  std::ofstream(catalog) << R"({"info":{"version":"3.2.1.0"},"urls":[]})";
  const std::string not_catalog = dir.file("not-catalog.json");
  std::ofstream(not_catalog) << R"({"info":"x"})";
  const std::vector<std::string> listen = {"--listen", "127.0.0.1:0"};
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = listen;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  const std::vector<std::vector<std::string>> cases = {
      with({"--db", "mysql://db.example/events"}),
      with({"--db", "postgresql://"}),
      with({"--db", db, "--catalog", dir.file("missing.json"), "--keys", TALVO_KEY_FOLDER}),
      with({"--db", db, "--catalog", not_catalog, "--keys", TALVO_KEY_FOLDER}),
      with({"--db", db, "--keys", TALVO_KEY_FOLDER}),
      with({"--db", db, "--catalog", catalog, "--keys", dir.file("")}),
      with({"--db", db, "--trusted-proxy", "proxy.example"}),
      {"--listen", "192.0.2.1:0", "--db", db},  // not an address of this machine
      {"--listen", "no-such-host.invalid:0", "--db", db},
      {"--listen", "127.0.0.1:http", "--db", db},
      {"events", "--db", "mysql://db.example/events"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + ' ';
    SCOPED_TRACE(shown);
    const std::string err = dir.file("stderr.txt");
    // stderr goes to one file, truncated per case, so each case is checked alone.
    const Child child = spawn(args, TALVO_SERVER_EXE, err);
    const std::string out = read_output(child.out);
    close(child.out);
    EXPECT_EQ(wait_exit_within(child.pid, 20), 2);
    EXPECT_EQ(out, "");
    const std::string text = read_file(err);
    EXPECT_EQ(text.rfind("server: ", 0), 0u) << text;
    // One stderr line exactly, starting with "server: ".
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
  // Every case fails before the database is opened, so the file is never created.
  EXPECT_FALSE(std::filesystem::exists(db));

  const Finished help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  // --help prints to stdout and exits 0, unlike the configuration errors.
  EXPECT_EQ(help.out.rfind("usage: server --listen HOST:PORT --db DATABASE", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--trusted-proxy ADDR"), std::string::npos);
}

}  // namespace
}  // namespace talvo::server
