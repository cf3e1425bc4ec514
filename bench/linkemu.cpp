// A user-space network link: forwards Ethernet frames between two interfaces with a fixed one-way
// delay, a bottleneck rate with a bounded FIFO queue, and random loss in one direction. It stands in
// for netem on kernels built without it, so that TCP meets a real lossy, long, narrow link.
//
//   linkemu --a IF --b IF [--rate-mbit 100] [--delay-ms 20] [--loss 0.005] [--queue-bytes N]
//           [--seed N] [--stats FILE]
//
// Frames from --a go to --b ("down", the data direction: the only one with random loss) and back
// ("up"). Each direction is a separate link of the same rate and delay. A frame entering a
// direction is dropped at random (down only), then tail-dropped when the bytes waiting for the
// wire would exceed --queue-bytes (default: one bandwidth-delay product of the round trip), then
// serialized at the rate (Ethernet preamble, FCS and gap included) and delivered after the delay.
// On SIGUSR1 and at exit the counters go to --stats (written whole, then renamed into place).
// Run it in a namespace that holds both interfaces with their offloads off, so that frames are
// MTU-sized; an oversized frame is counted and dropped.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxFrame = 2048;
constexpr size_t kRingFrames = 8192;
constexpr int kWireOverhead = 24;  // preamble 8 + FCS 4 + inter-frame gap 12

volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_stop = 0;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "linkemu: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

int OpenInterface(const char* name) {
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) Die("socket");
  const unsigned index = if_nametoindex(name);
  if (index == 0) Die(std::string("no interface ") + name);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Die("bind");
  // Our own sends on this interface must not come back to us as arrivals.
  int one = 1;
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) Die("PACKET_IGNORE_OUTGOING");
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  if (setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0) Die("promisc");
  int buffer = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  return fd;
}

// TCP payload bytes of an IPv4 frame; 0 for anything else.
size_t TcpPayload(const uint8_t* frame, size_t length) {
  if (length < 14 + 20 || frame[12] != 0x08 || frame[13] != 0x00) return 0;
  const uint8_t* ip = frame + 14;
  const size_t ipHeader = static_cast<size_t>(ip[0] & 0x0f) * 4;
  const size_t ipTotal = static_cast<size_t>(ip[2]) << 8 | ip[3];
  if (ip[9] != 6 || ipHeader < 20 || length < 14 + ipHeader + 20 || ipTotal < ipHeader + 20) return 0;
  const size_t tcpHeader = static_cast<size_t>(ip[ipHeader + 12] >> 4) * 4;
  return ipTotal > ipHeader + tcpHeader ? ipTotal - ipHeader - tcpHeader : 0;
}

struct Counters {
  uint64_t frames = 0, delivered = 0, randomDrops = 0, queueDrops = 0, oversize = 0, sendErrors = 0;
  uint64_t payloadOffered = 0, payloadDelivered = 0;  // TCP payload bytes
};

struct Frame {
  int64_t dueNs;
  uint32_t length;
  uint8_t bytes[kMaxFrame];
};

class Direction {
 public:
  Direction(const char* name, int inFd, int outFd, double loss, double bitsPerNs, int64_t delayNs,
            int64_t queueBytes)
      : name_(name), in_(inFd), out_(outFd), loss_(loss), bitsPerNs_(bitsPerNs), delayNs_(delayNs),
        queueBytes_(queueBytes), ring_(kRingFrames) {}

  // Takes every frame waiting on the input side.
  void Receive(std::mt19937_64& random) {
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (;;) {
      // A full ring still drains the socket, into a slot that is then dropped.
      Frame& slot = count_ < kRingFrames ? ring_[(head_ + count_) % kRingFrames] : scratch_;
      const ssize_t n = recv(in_, slot.bytes, kMaxFrame, MSG_TRUNC);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR) continue;
        Die("recv");
      }
      const int64_t now = NowNs();
      ++counters_.frames;
      if (static_cast<size_t>(n) > kMaxFrame) {
        ++counters_.oversize;
        continue;
      }
      const size_t payload = TcpPayload(slot.bytes, static_cast<size_t>(n));
      counters_.payloadOffered += payload;
      if (loss_ > 0 && uniform(random) < loss_) {
        ++counters_.randomDrops;
        continue;
      }
      // Bytes still waiting to be serialized in front of this frame.
      const int64_t backlogNs = wireFreeNs_ > now ? wireFreeNs_ - now : 0;
      const double backlogBytes = static_cast<double>(backlogNs) * bitsPerNs_ / 8.0;
      if (count_ == kRingFrames || backlogBytes + static_cast<double>(n) > static_cast<double>(queueBytes_)) {
        ++counters_.queueDrops;
        continue;
      }
      const int64_t start = wireFreeNs_ > now ? wireFreeNs_ : now;
      wireFreeNs_ = start + static_cast<int64_t>(static_cast<double>(n + kWireOverhead) * 8.0 / bitsPerNs_);
      slot.dueNs = wireFreeNs_ + delayNs_;
      slot.length = static_cast<uint32_t>(n);
      pendingPayload_[(head_ + count_) % kRingFrames] = payload;
      ++count_;
    }
  }

  // Puts every frame whose time has come on the output side.
  void Deliver(int64_t now) {
    while (count_ > 0 && ring_[head_].dueNs <= now) {
      const Frame& frame = ring_[head_];
      if (send(out_, frame.bytes, frame.length, 0) == static_cast<ssize_t>(frame.length)) {
        ++counters_.delivered;
        counters_.payloadDelivered += pendingPayload_[head_];
      } else {
        ++counters_.sendErrors;
      }
      head_ = (head_ + 1) % kRingFrames;
      --count_;
    }
  }

  // Nanoseconds until the next delivery; -1 when nothing waits.
  int64_t NextDueNs() const { return count_ > 0 ? ring_[head_].dueNs : -1; }

  void Print(FILE* f) const {
    std::fprintf(f,
                 "%s frames=%llu delivered=%llu random_drops=%llu queue_drops=%llu oversize=%llu send_errors=%llu "
                 "tcp_payload_offered=%llu tcp_payload_delivered=%llu\n",
                 name_, (unsigned long long)counters_.frames, (unsigned long long)counters_.delivered,
                 (unsigned long long)counters_.randomDrops, (unsigned long long)counters_.queueDrops,
                 (unsigned long long)counters_.oversize, (unsigned long long)counters_.sendErrors,
                 (unsigned long long)counters_.payloadOffered, (unsigned long long)counters_.payloadDelivered);
  }

 private:
  const char* name_;
  int in_, out_;
  double loss_;
  double bitsPerNs_;
  int64_t delayNs_;
  int64_t queueBytes_;
  int64_t wireFreeNs_ = 0;
  std::vector<Frame> ring_;
  Frame scratch_{};
  size_t pendingPayload_[kRingFrames] = {};
  size_t head_ = 0, count_ = 0;
  Counters counters_;
};

void WriteStats(const std::string& path, const Direction& down, const Direction& up) {
  if (path.empty()) return;
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return;
  down.Print(f);
  up.Print(f);
  std::fclose(f);
  std::rename(temp.c_str(), path.c_str());
}

void Usage() {
  std::fprintf(stderr,
               "usage: linkemu --a IF --b IF [--rate-mbit 100] [--delay-ms 20] [--loss 0.005] "
               "[--queue-bytes N] [--seed N] [--stats FILE]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string a, b, stats;
  double rateMbit = 100, delayMs = 20, loss = 0.005;
  long long queueBytes = -1;
  unsigned long long seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) Usage();
    const char* value = argv[++i];
    if (arg == "--a") a = value;
    else if (arg == "--b") b = value;
    else if (arg == "--rate-mbit") rateMbit = std::atof(value);
    else if (arg == "--delay-ms") delayMs = std::atof(value);
    else if (arg == "--loss") loss = std::atof(value);
    else if (arg == "--queue-bytes") queueBytes = std::atoll(value);
    else if (arg == "--seed") seed = std::strtoull(value, nullptr, 10);
    else if (arg == "--stats") stats = value;
    else Usage();
  }
  if (a.empty() || b.empty() || rateMbit <= 0 || delayMs < 0 || loss < 0 || loss >= 1) Usage();
  const double bitsPerNs = rateMbit * 1e6 / 1e9;
  const int64_t delayNs = static_cast<int64_t>(delayMs * 1e6);
  // One bandwidth-delay product of the round trip, but never less than a few full frames.
  if (queueBytes < 0) queueBytes = static_cast<long long>(rateMbit * 1e6 / 8 * 2 * delayMs / 1000);
  if (queueBytes < 4 * 1514) queueBytes = 4 * 1514;

  // Wake-ups are the whole timing mechanism: ask the kernel not to pad them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct sigaction action{};
  action.sa_handler = [](int signal) {
    if (signal == SIGUSR1) g_dump = 1;
    else g_stop = 1;
  };
  sigaction(SIGUSR1, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  // Signals stay blocked except inside ppoll, so that none slips in between a check and a wait.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigprocmask(SIG_BLOCK, &handled, nullptr);

  const int fa = OpenInterface(a.c_str());
  const int fb = OpenInterface(b.c_str());
  std::mt19937_64 random(seed);
  auto* down = new Direction("down", fa, fb, loss, bitsPerNs, delayNs, queueBytes);
  auto* up = new Direction("up", fb, fa, 0.0, bitsPerNs, delayNs, queueBytes);
  std::printf("linkemu %s<->%s rate=%.1fMbit/s delay=%.1fms each way loss(down)=%.4f queue=%lldB\n", a.c_str(),
              b.c_str(), rateMbit, delayMs, loss, queueBytes);
  std::fflush(stdout);

  pollfd fds[2] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}};
  sigset_t none;
  sigemptyset(&none);
  while (!g_stop) {
    if (g_dump) {
      g_dump = 0;
      WriteStats(stats, *down, *up);
    }
    int64_t next = -1;
    for (const Direction* d : {down, up}) {
      const int64_t due = d->NextDueNs();
      if (due >= 0 && (next < 0 || due < next)) next = due;
    }
    timespec timeout{};
    timespec* wait = nullptr;
    if (next >= 0) {
      const int64_t left = next - NowNs();
      if (left > 0) {
        timeout.tv_sec = left / 1000000000;
        timeout.tv_nsec = left % 1000000000;
      }
      wait = &timeout;
    }
    const int ready = ppoll(fds, 2, wait, &none);
    if (ready < 0 && errno != EINTR) Die("ppoll");
    if (ready > 0) {
      if (fds[0].revents & POLLIN) down->Receive(random);
      if (fds[1].revents & POLLIN) up->Receive(random);
    }
    const int64_t now = NowNs();
    down->Deliver(now);
    up->Deliver(now);
  }
  WriteStats(stats, *down, *up);
  return 0;
}
