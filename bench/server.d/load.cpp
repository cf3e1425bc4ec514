// The load generator of bench/server: CLIENTS threads, each sending event batches over a fresh
// connection per request (as Snq.dll does, "Connection: close") until SECONDS have passed.
//   server_load --target HOST:PORT --clients N --seconds S --records R --run TAG --acked FILE
// Each client connects from an address of its own (127.1.x.y), as separate installers would, so a
// per-address limit in front sees separate clients. Prints one line:
//   batches=B events=E seconds=S events_per_s=X p50_ms=P p99_ms=Q errors=K
// and writes every acknowledged record id to FILE, one a line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"

namespace {

using Clock = std::chrono::steady_clock;

// Because port defaults to 0 and parse requires a port above 0, --target is effectively mandatory.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  int clients = 64;
  double seconds = 30;
  int records = 10;
  std::uint32_t run = 1;
  std::string acked_file;
};

// Each client thread writes only its own result, so no locking is needed. main merges all of them
// after the joins.
struct ClientResult {
  std::vector<std::uint32_t> latency_us;
  std::vector<std::string> acked;
  std::uint64_t errors = 0;
  std::string first_error;
};

// One request on a new connection; the whole answer until the peer closes. Empty on failure.
std::string exchange(const Options& o, int client, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The 30 s send and receive timeouts make a stalled server end in a recv error. That empties the
  // answer, and the request counts as an error instead of hanging.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | static_cast<std::uint32_t>(1 + client));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(o.port));
  std::string answer;
  // If bind, inet_pton or connect fails, the answer stays empty.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::size_t sent = 0;
    // send may write only part of the request, so the loop resumes from sent. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // The answer is read only after the whole request went out. Reading continues until the
    // orderly close that "Connection: close" asks for, and a recv error throws away any partial
    // answer.
    if (sent == request.size()) {
      char chunk[16384];
      for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0) break;
        if (n < 0) {
          answer.clear();
          break;
        }
        answer.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

// The ids in an answer's "acked" array, in order.
std::vector<std::string> acked_ids(const std::string& body) {
  std::vector<std::string> ids;
  // The scan starts at the first '[' after the "acked" key and takes each quoted string in turn.
  // For example, "acked":["a","b"] yields a and b. If no '[' follows, find returns npos and the
  // loop never runs.
  const std::size_t list = body.find("\"acked\"");
  if (list == std::string::npos) return ids;
  for (std::size_t p = body.find('"', body.find('[', list)); p != std::string::npos; p = body.find('"', p + 1)) {
    const std::size_t end = body.find('"', p + 1);
    if (end == std::string::npos) break;
    ids.push_back(body.substr(p + 1, end - p - 1));
    // Setting p to the closing quote makes the next search begin after it, so that quote is not
    // taken as the opening of another id.
    p = end;
  }
  return ids;
}

void run_client(const Options& o, int client, Clock::time_point deadline, ClientResult* result) {
  // The fixed part of the header is built once per client. Only Content-Length changes with each
  // body.
  const std::string head_start = "POST /snq/v1/events HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                                 "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ";
  for (std::uint32_t batch = 0; Clock::now() < deadline; ++batch) {
    const std::string body = talvo::bench::batch_body(o.run, static_cast<std::uint32_t>(client), batch, o.records);
    const std::string request = head_start + std::to_string(body.size()) + "\r\n\r\n" + body;
    // The measured latency covers connecting, sending and reading up to the server's close.
    const auto start = Clock::now();
    const std::string answer = exchange(o, client, request);
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    const std::size_t split = answer.find("\r\n\r\n");
    // compare on an answer shorter than 13 characters is nonzero, so an empty answer fails here.
    bool ok = answer.compare(0, 13, "HTTP/1.1 200 ") == 0 && split != std::string::npos;
    if (ok) {
      const std::vector<std::string> ids = acked_ids(answer.substr(split + 4));
      // The answer must acknowledge exactly the sent ids, in order. A partial acknowledgement
      // makes the whole batch an error, and none of its ids are written.
      ok = ids.size() == static_cast<std::size_t>(o.records);
      for (int i = 0; ok && i < o.records; ++i) {
        ok = ids[static_cast<std::size_t>(i)] ==
             talvo::bench::record_id(o.run, static_cast<std::uint32_t>(client), batch, static_cast<std::uint32_t>(i));
      }
      if (ok) result->acked.insert(result->acked.end(), ids.begin(), ids.end());
    }
    if (ok) {
      // Latency is recorded only for successful batches, so latency.size() later serves as the
      // batch count.
      result->latency_us.push_back(static_cast<std::uint32_t>(took));
    } else {
      if (result->errors++ == 0) result->first_error = answer.empty() ? "no answer" : answer.substr(0, 200);
    }
  }
}

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--target") {
      const std::size_t colon = value.rfind(':');
      if (colon == std::string::npos) return false;
      o->host = value.substr(0, colon);
      o->port = std::atoi(value.c_str() + colon + 1);
    } else if (key == "--clients") {
      o->clients = std::atoi(value.c_str());
    } else if (key == "--seconds") {
      o->seconds = std::atof(value.c_str());
    } else if (key == "--records") {
      o->records = std::atoi(value.c_str());
    } else if (key == "--run") {
      o->run = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 0));
    } else if (key == "--acked") {
      o->acked_file = value;
    } else {
      return false;
    }
  }
  // An odd argc means no flag was left without a value.
  return argc % 2 == 1 && o->port > 0 && o->clients > 0 && o->clients < 60000 && o->seconds > 0 &&
         o->records > 0 && !o->acked_file.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: server_load --target HOST:PORT --clients N --seconds S --records R --run TAG --acked FILE\n");
    return 2;
  }
  // results is sized before any thread starts, so the &results[c] pointers stay valid.
  std::vector<ClientResult> results(static_cast<std::size_t>(o.clients));
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // std::cref passes Options by reference instead of copying it into each thread.
  for (int c = 0; c < o.clients; ++c) threads.emplace_back(run_client, std::cref(o), c, deadline, &results[c]);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<std::uint32_t> latency;
  std::uint64_t errors = 0, events = 0;
  std::string first_error;
  // The output file is opened only after the run. An open or write failure shows up as a failed
  // stream after close.
  std::ofstream acked(o.acked_file);
  for (const ClientResult& r : results) {
    latency.insert(latency.end(), r.latency_us.begin(), r.latency_us.end());
    errors += r.errors;
    if (first_error.empty()) first_error = r.first_error;
    events += r.acked.size();
    for (const std::string& id : r.acked) acked << id << '\n';
  }
  acked.close();
  if (!acked) {
    std::fprintf(stderr, "server_load: cannot write %s\n", o.acked_file.c_str());
    return 1;
  }
  std::sort(latency.begin(), latency.end());
  // The index is floor(p*n), capped at n-1. With 200 samples, p=0.99 picks index 198 and p=0.5
  // picks index 100. Microseconds are divided by 1000 to give milliseconds.
  auto percentile = [&](double p) {
    if (latency.empty()) return 0.0;
    const std::size_t i = std::min(latency.size() - 1, static_cast<std::size_t>(p * static_cast<double>(latency.size())));
    return latency[i] / 1000.0;
  };
  if (!first_error.empty()) std::fprintf(stderr, "server_load: first error: %s\n", first_error.c_str());
  std::printf("batches=%zu events=%llu seconds=%.2f events_per_s=%.0f p50_ms=%.2f p99_ms=%.2f errors=%llu\n",
              latency.size(), static_cast<unsigned long long>(events), seconds, static_cast<double>(events) / seconds,
              percentile(0.50), percentile(0.99), static_cast<unsigned long long>(errors));
  // Failed requests show only in errors= and on stderr. The exit status stays 0.
  return 0;
}
