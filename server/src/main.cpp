// server --listen HOST:PORT --db FILE [--catalog FILE --keys DIR]
// server events|batches|requests --db FILE
// server report --db FILE [--since DAY] [--until DAY] [--format text|html] [--out FILE]
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "cli.h"
#include "event_lines.h"
#include "event_store.h"
#include "http_server.h"
#include "package_envelope.h"
#include "report.h"

namespace {

using talvo::server::CommandLine;
using talvo::server::EventStore;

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
  if (!file) {
    std::cerr << "server: cannot write " << line.out << '\n';
    return 1;
  }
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

  std::optional<talvo::server::PackageKeys> keys;
  if (!line.keys.empty()) keys = talvo::server::PackageKeys::load(line.keys);
  EventStore store(line.db, EventStore::Mode::kCreate);
  talvo::server::HttpServerOptions options;
  options.access_log = &std::cerr;
  options.package_keys = keys ? &*keys : nullptr;
  options.catalog = line.catalog;
  talvo::server::HttpServer http(store, options);
  const int port = http.bind(line.host, line.port);
  if (port < 0) {
    std::cerr << "server: cannot listen on " << line.host << ':' << line.port << '\n';
    return 1;
  }
  std::cout << "listening " << line.host << ':' << port << std::endl;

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
  const bool ok = http.run();
  served = true;
  watcher.join();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line =
      talvo::server::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!line.error.empty()) {
    std::cerr << "server: " << line.error << '\n' << talvo::server::kUsage;
    return 2;
  }
  try {
    if (line.command == CommandLine::Command::kReport) return print_report(line);
    return line.command == CommandLine::Command::kServe ? serve(line) : print_records(line);
  } catch (const talvo::server::StoreError& e) {
    std::cerr << "server: " << e.what() << '\n';
    return 1;
  } catch (const talvo::server::KeyError& e) {
    std::cerr << "server: " << e.what() << '\n';
    return 1;
  }
}
