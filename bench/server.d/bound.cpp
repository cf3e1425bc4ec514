// The engine's own rate for bench/server: the same batches the load generator sends, parsed and
// stored with EventStore::store_batch (one transaction a batch) from THREADS threads, no HTTP.
//   server_bound --db DB --threads N --seconds S --records R --run TAG
// Prints: batches=B events=E seconds=S events_per_s=X
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "event_api.h"
#include "event_store.h"
#include "http_server.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  std::string db;
  int threads = 64, records = 10;
  double seconds = 30;
  std::uint32_t run = 1;
  // Arguments come in flag and value pairs. An unknown flag clears db and sets threads to 0, so
  // the usage check below rejects the whole command line.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--db") db = value;
    else if (key == "--threads") threads = std::atoi(value.c_str());
    else if (key == "--seconds") seconds = std::atof(value.c_str());
    else if (key == "--records") records = std::atoi(value.c_str());
    else if (key == "--run") run = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    else db.clear(), threads = 0;
  }
  // argc counts the program name, so a complete set of pairs makes it odd. An even argc means the
  // last flag has no value.
  if (argc % 2 == 0 || db.empty() || threads <= 0 || seconds <= 0 || records <= 0) {
    std::fprintf(stderr, "usage: server_bound --db DB --threads N --seconds S --records R --run TAG\n");
    return 2;
  }
  try {
    // A single store is shared by every worker thread.
    talvo::server::EventStore store(db, talvo::server::EventStore::Mode::kCreate);
    std::atomic<std::uint64_t> batches{0}, stored{0}, failed{0};
    const auto start = Clock::now();
    // The fractional seconds are converted to the clock's own ticks, so for example --seconds 0.5
    // gives a deadline half a second after start.
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // The deadline is checked only before a batch starts, so a batch begun just before it
        // still finishes. The per-thread batch number, together with run and t, keeps every record
        // id unique.
        for (std::uint32_t batch = 0; Clock::now() < deadline; ++batch) {
          // Parsing happens inside the loop, so its cost counts in the measured rate, just as the
          // HTTP path would pay it.
          const talvo::server::ParsedBatch parsed = talvo::server::parse_event_batch(
              talvo::bench::batch_body(run, static_cast<std::uint32_t>(t), batch, records));
          try {
            stored += store.store_batch(parsed.batch, talvo::server::unix_now());
            ++batches;
          } catch (const talvo::server::StoreError& e) {
            // failed++ yields the old value, so only the first StoreError message is printed.
            if (failed++ == 0) std::fprintf(stderr, "server_bound: %s\n", e.what());
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    // took is measured after every join, so it includes the batches that ran past the deadline.
    // The rate is stored / took: for example, 300000 events over 30.0 s prints 10000.
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("batches=%llu events=%llu seconds=%.2f events_per_s=%.0f errors=%llu\n",
                static_cast<unsigned long long>(batches.load()), static_cast<unsigned long long>(stored.load()), took,
                static_cast<double>(stored.load()) / took, static_cast<unsigned long long>(failed.load()));
    // Any failed batch makes the exit status 1, even though the summary line is still printed.
    return failed == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "server_bound: %s\n", e.what());
    return 1;
  }
}
