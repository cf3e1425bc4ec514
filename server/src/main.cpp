// server --listen HOST:PORT --db DATABASE [--catalog FILE --keys DIR] [--trusted-proxy ADDR]...
// server events|batches|requests --db DATABASE
// server report --db DATABASE [--since DAY] [--until DAY] [--format text|html] [--out FILE]
// server --help
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <ctime>
#include <iostream>
#include <optional>
#include <thread>

#include "cli.h"
#include "event_lines.h"
#include "event_store.h"
#include "http_server.h"
#include "line_log.h"
#include "package_api.h"
#include "package_envelope.h"
#include "report.h"

namespace {

using talvo::server::CommandLine;
using talvo::server::EventStore;
using talvo::server::HttpServer;

// Start-up faults: 2 when the command line or the files it names are wrong (fixing the
// configuration is the remedy), 1 when the machine or the database failed (trying again may help).
constexpr int kBadConfiguration = 2;
constexpr int kFailed = 1;

// One line on stderr, whole.
int fail(int code, const std::string& why) {
  const std::string line = "server: " + why + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return code;
}

int print_records(const CommandLine& line) {
  EventStore store(line.db, EventStore::Mode::kExisting);
  if (line.command == CommandLine::Command::kEvents) {
    store.for_each_event([](const talvo::server::StoredEvent& event) {
      std::cout << talvo::server::format_event_line(event) << '\n';
    });
  } else if (line.command == CommandLine::Command::kRequests) {
    store.for_each_package_request([](const talvo::server::StoredPackageRequest& request) {
      std::cout << talvo::server::format_request_line(request) << '\n';
    });
  } else {
    store.for_each_batch([](const talvo::server::StoredBatch& batch) {
      std::cout << talvo::server::format_batch_line(batch) << '\n';
    });
  }
  std::cout.flush();
  return std::cout ? 0 : 1;
}

int print_report(const CommandLine& line) {
  EventStore store(line.db, EventStore::Mode::kExisting);
  talvo::server::FunnelBuilder builder({line.since, line.until});
  store.for_each_event([&](const talvo::server::StoredEvent& event) { builder.add(event); });
  store.for_each_batch([&](const talvo::server::StoredBatch& batch) { builder.add(batch); });
  const talvo::server::FunnelReport report = builder.finish();
  const std::string text = line.html ? talvo::server::format_report_html(report)
                                     : talvo::server::format_report_text(report);
  if (line.out.empty()) {
    std::cout << text << std::flush;
    return std::cout ? 0 : 1;
  }
  std::ofstream file(line.out, std::ios::binary | std::ios::trunc);
  file << text;
  file.close();
  if (!file) return fail(kFailed, "cannot write " + line.out);
  return 0;
}

int serve(const CommandLine& line) {
  // Signals are taken by one watcher thread; every other thread, the HTTP front's included, has
  // them blocked because they inherit this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Request bodies are large, short-lived blocks: map them apart so that freeing one gives the
  // memory back, instead of glibc raising the threshold and keeping them on its heaps.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_ARENA_MAX, 4);

  std::optional<talvo::server::PackageKeys> keys;
  if (!line.keys.empty()) {
    std::string why;
    if (!talvo::server::read_catalog(line.catalog, &why)) {
      return fail(kBadConfiguration, "catalog " + line.catalog + ": " + why);
    }
    try {
      keys = talvo::server::PackageKeys::load(line.keys);
    } catch (const talvo::server::KeyError& e) {
      return fail(kBadConfiguration, std::string("keys: ") + e.what());
    }
  }

  talvo::server::LineLog log(STDERR_FILENO);
  talvo::server::HttpServerOptions options;
  options.log = &log;
  options.package_keys = keys ? &*keys : nullptr;
  options.catalog = line.catalog;
  options.trusted_proxies = line.trusted_proxies;

  // The address is checked before the database is opened (or created).
  talvo::server::BindFailure failure;
  const int listening = talvo::server::open_listener(line.host, line.port, &failure);
  if (listening < 0) {
    const std::string where = line.host + ':' + std::to_string(line.port);
    switch (failure) {
      case talvo::server::BindFailure::kBadAddress:
        return fail(kBadConfiguration, "cannot listen on " + where + ": not an address of this machine");
      case talvo::server::BindFailure::kInUse:
        return fail(kFailed, "cannot listen on " + where + ": the port is in use");
      default:
        return fail(kFailed, "cannot listen on " + where);
    }
  }
  EventStore store(line.db, EventStore::Mode::kCreate);
  options.database_answers = [&store] { return store.ping(); };
  HttpServer http(store, options);
  const int port = http.adopt(listening);
  if (port < 0) return fail(kFailed, "cannot listen on " + line.host + ':' + std::to_string(line.port));

  std::atomic<bool> served{false};
  std::thread watcher([&] {
    const timespec tick{0, 100'000'000};
    while (!served) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        http.stop();
        return;
      }
    }
  });
  std::cout << "listening " << line.host << ':' << port << std::endl;
  const bool ok = http.run();
  served = true;
  watcher.join();
  if (!ok) return fail(kFailed, "the HTTP front did not start");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line =
      talvo::server::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (line.command == CommandLine::Command::kHelp) {
    std::cout << talvo::server::kUsage;
    return 0;
  }
  if (!line.error.empty()) return fail(kBadConfiguration, line.error + " (server --help shows the usage)");
  try {
    if (line.command == CommandLine::Command::kReport) return print_report(line);
    return line.command == CommandLine::Command::kServe ? serve(line) : print_records(line);
  } catch (const talvo::server::StoreError& e) {
    return fail(kFailed, e.what());
  }
}
