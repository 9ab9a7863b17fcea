#include "testsupport/udp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <queue>
#include <regex>
#include <vector>

namespace testsupport {

using Clock = std::chrono::steady_clock;

// Picks a time between delay - jitter and delay + jitter. A delay of 10 ms with a jitter of 30 ms
// spans -20000 to 40000 µs; a draw of 0.25 gives -5000, which becomes 0. Without jitter no random
// number is drawn.
std::chrono::microseconds UdpRelay::Dice::hold() {
  const double lo = double((im_.delay - im_.jitter).count());
  const double hi = double((im_.delay + im_.jitter).count());
  double us = hi > lo ? lo + (hi - lo) * unit_(rng_) : lo;
  if (us < 0) us = 0;
  return std::chrono::microseconds(int64_t(us));
}

UdpRelay::UdpRelay(Impairment impairment) : impairment_(impairment) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  for (int i = 0; i < 2; ++i) {
    fd_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and getsockname reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Room for the datagrams of a burst while the relay's thread waits for the CPU.
    int buf = 4 << 20;
    if (fd_[i] < 0 || setsockopt(fd_[i], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf) != 0 ||
        bind(fd_[i], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_[i], reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      error_ = std::string("a relay socket: ") + strerror(errno);
      return;
    }
    ports_[i] = ntohs(addr.sin_port);
  }
  // Started last, once both sockets are bound. After a failure above there is no thread, which is
  // why the destructor tests joinable.
  thread_ = std::thread([this] { run(); });
}

// stop_ is set before the wake byte, so the thread sees it when poll returns, even from a wait
// without a timeout. Joining comes before closing, or the thread could use a closed descriptor.
// Datagrams still held are discarded.
UdpRelay::~UdpRelay() {
  stop_ = true;
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_[0], fd_[1], wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

// This address only holds until the peer sends something itself: run then replaces it with the
// source of that datagram.
void UdpRelay::set_peer(Side s, const std::string& ipv4, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr);
  std::lock_guard lock(m_);
  peer_[index(s)] = addr;
}

UdpRelay::Counts UdpRelay::towards(Side s) const {
  std::lock_guard lock(m_);
  return counts_[index(s)];
}

// The callback runs on the relay's thread. That thread calls a copy, so the old callback may still
// be running when this returns.
void UdpRelay::watch(std::function<void(Side, const uint8_t*, size_t)> fn) {
  std::lock_guard lock(m_);
  watch_ = std::move(fn);
}

void UdpRelay::drop_when(std::function<bool(Side, const uint8_t*, size_t)> fn) {
  std::lock_guard lock(m_);
  drop_when_ = std::move(fn);
}

std::string UdpRelay::summary() const {
  auto line = [&](Side s, const char* name) {
    Counts c = towards(s);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "towards %s: %llu arrived, %llu dropped (%.1f %%), %llu passed on, %llu with no peer yet", name,
                  (unsigned long long)c.received, (unsigned long long)c.dropped,
                  c.received ? 100.0 * double(c.dropped) / double(c.received) : 0.0, (unsigned long long)c.sent,
                  (unsigned long long)c.unroutable);
    return std::string(buf);
  };
  char head[160];
  std::snprintf(head, sizeof head, "relay (loss %.1f %%, delay %lld ± %lld ms, seed %u): ", impairment_.loss * 100,
                (long long)(impairment_.delay.count() / 1000), (long long)(impairment_.jitter.count() / 1000),
                impairment_.seed);
  return head + line(Side::a, "a") + "; " + line(Side::b, "b");
}

void UdpRelay::run() {
  struct Held {
    Clock::time_point due;
    uint64_t order;
    int to;
    std::vector<uint8_t> bytes;
    // With std::greater the queue yields the earliest due time first. Equal times fall back to
    // arrival order, so a tie doesn't reorder datagrams.
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
  Dice dice(impairment_);
  uint64_t order = 0;
  std::vector<uint8_t> buf(65536);

  while (!stop_) {
    // Pass on what is due.
    const auto now = Clock::now();
    while (!held.empty() && held.top().due <= now) {
      const Held& h = held.top();
      // Counting happens before sendto, so once a peer has received a datagram, sent already
      // includes it. The address is copied so that the lock isn't held while sending.
      std::optional<sockaddr_in> to;
      {
        std::lock_guard lock(m_);
        to = peer_[h.to];
        (to ? counts_[h.to].sent : counts_[h.to].unroutable)++;
      }
      if (to)
        (void)!sendto(fd_[1 - h.to], h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
                      sizeof *to);
      // h refers to the top element, so pop must wait until its bytes are sent.
      held.pop();
    }
    int timeout_ms = -1;
    if (!held.empty()) {
      // Rounding up avoids a busy loop: 0.4 ms left becomes 1, where rounding down would poll with
      // 0 until due. A time already past becomes 0, since a negative timeout waits forever.
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(held.top().due - Clock::now());
      timeout_ms = int(std::max<int64_t>(0, wait.count()));
    }
    pollfd fds[3] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 3, timeout_ms) < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Drains the socket until the non-blocking recvfrom has nothing left. The 64 KiB buffer
      // exceeds the largest UDP payload, so nothing is cut short.
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_[i], buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        // Reached socket i: meant for peer i, and it came from the other peer.
        const Side to = i == 0 ? Side::a : Side::b;
        // Calling copies outside the lock lets a callback use towards or set_peer without
        // deadlocking on m_.
        std::function<void(Side, const uint8_t*, size_t)> watch;
        std::function<bool(Side, const uint8_t*, size_t)> drop_when;
        {
          std::lock_guard lock(m_);
          peer_[1 - i] = from;
          counts_[i].received++;
          watch = watch_;
          drop_when = drop_when_;
        }
        if (watch) watch(to, buf.data(), size_t(n));
        const bool blocked = drop_when && drop_when(to, buf.data(), size_t(n));
        // drop comes first so that it is called for each datagram, even one that drop_when blocks.
        // watch has already seen the datagram either way.
        if (dice.drop() || blocked) {
          std::lock_guard lock(m_);
          counts_[i].dropped++;
          continue;
        }
        held.push(Held{Clock::now() + dice.hold(), order++, i, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
      }
    }
  }
}

// Keeps at most one candidate per media section, the first IPv4 UDP one of component 1, and points
// it at the relay's port on loopback. Other candidate lines, such as TCP, IPv6 or component 2, are
// removed. If first is given and empty, it receives the original address of the first candidate
// kept in the whole text.
std::string stand_in_candidates(const std::string& sdp, uint16_t port, std::optional<CandidateAddress>* first) {
  static const std::regex candidate(
      R"(^a=candidate:(\S+) 1 (udp|UDP) (\d+) (\d+\.\d+\.\d+\.\d+) (\d+) typ (\S+)(.*)$)");
  std::string out;
  bool kept_in_section = false;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find("\r\n", pos);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(pos, end - pos);
    // Skips the two bytes of the line break. The min covers a last line without one, which gains
    // one in the output.
    pos = std::min(sdp.size(), end + 2);
    if (line.rfind("m=", 0) == 0) kept_in_section = false;
    if (line.rfind("a=candidate:", 0) == 0) {
      std::smatch m;
      if (kept_in_section || !std::regex_match(line, m, candidate)) continue;
      if (first && !*first) *first = CandidateAddress{m[4], uint16_t(std::stoi(m[5]))};
      line = "a=candidate:" + m[1].str() + " 1 udp " + m[3].str() + " 127.0.0.1 " + std::to_string(port) + " typ host";
      kept_in_section = true;
    }
    out += line + "\r\n";
  }
  return out;
}

}  // namespace testsupport
