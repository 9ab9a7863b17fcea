// The batched datagram send on real sockets: UDP on 127.0.0.1, and a Unix datagram
// socket connected to a bound one, whose receiving queue holds only a few
// datagrams, so a batch larger than that meets a full buffer part-way, as a burst
// meets a slow link.

#include "rtc/src/datagram_batch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Datagram i is 100 + i bytes of the value i.
std::vector<Bytes> numbered(size_t n) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < n; ++i) out.emplace_back(100 + i, static_cast<uint8_t>(i));
  return out;
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& d) { return {d.begin(), d.end()}; }

// Everything waiting on `fd`, in order.
std::vector<Bytes> drain(int fd) {
  std::vector<Bytes> got;
  uint8_t buf[70000];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) got.emplace_back(buf, buf + n);
  return got;
}

// The receiver is bound to an abstract name and the sender connected to it (the
// receiver not back to the sender), so the kernel's queue limit applies.
struct UnixPair {
  int tx = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int rx = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  UnixPair() {
    static std::atomic<int> n{0};
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string name = "bt-datagram-batch-" + std::to_string(getpid()) + "-" + std::to_string(n++);
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    EXPECT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(connect(tx, reinterpret_cast<sockaddr*>(&a), len), 0);
  }
  ~UnixPair() {
    close(tx);
    close(rx);
  }
};

struct UdpPair {
  int tx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  int rx = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in to{};
  UdpPair() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    socklen_t len = sizeof to;
    EXPECT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len), 0);
    int big = 4 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  }
  ~UdpPair() {
    close(tx);
    close(rx);
  }
};

TEST(DatagramBatch, ABatchGoesInOneCallInOrder) {
  UdpPair p;
  auto d = numbered(64);
  auto r = rtc::send_datagram_batch(p.tx, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to, spans(d), Clock::now() + 1s);
  EXPECT_EQ(r.sent, 64u);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(r.calls, 1u);
  EXPECT_EQ(drain(p.rx), d);
}

TEST(DatagramBatch, AnErrorPartWayStopsAtTheDatagramThatMetIt) {
  UdpPair p;
  auto d = numbered(6);
  d[3] = Bytes(66000, 3);  // larger than any UDP datagram
  auto r = rtc::send_datagram_batch(p.tx, reinterpret_cast<sockaddr*>(&p.to), sizeof p.to, spans(d), Clock::now() + 1s);
  EXPECT_EQ(r.sent, 3u);
  EXPECT_EQ(r.error, EMSGSIZE);
  EXPECT_EQ(r.waits, 0u) << "only a full buffer is waited for";
  EXPECT_EQ(drain(p.rx), std::vector<Bytes>(d.begin(), d.begin() + 3)) << "the ones before it went, the rest did not";
}

// How many datagrams a Unix datagram socket queues unread.
size_t unix_queue_length() {
  std::ifstream f("/proc/sys/net/unix/max_dgram_qlen");
  size_t n = 10;
  f >> n;
  return n;
}

TEST(DatagramBatch, AFullBufferThatStaysFullEndsTheSendAtTheDeadline) {
  UnixPair p;
  const size_t room = unix_queue_length();
  auto d = numbered(room + 8);
  const auto start = Clock::now();
  auto r = rtc::send_datagram_batch(p.tx, nullptr, 0, spans(d), start + 30ms);
  const auto took = Clock::now() - start;
  // Partial: the kernel took what fitted (a short count, then EAGAIN), waited, gave up.
  ASSERT_LT(r.sent, d.size());
  EXPECT_GE(r.sent, 1u);
  EXPECT_EQ(r.error, EAGAIN);
  EXPECT_GE(r.waits, 1u);
  EXPECT_GE(r.calls, 2u);
  EXPECT_GE(took, 25ms) << "the full buffer was waited for";
  EXPECT_LT(took, 5s);
  auto got = drain(p.rx);
  EXPECT_EQ(got, std::vector<Bytes>(d.begin(), d.begin() + static_cast<ptrdiff_t>(r.sent)))
      << "exactly the ones counted as sent arrived, in order";

  // The caller may go on from the first one not sent: nothing is lost or doubled.
  auto rest = spans(d);
  rest.erase(rest.begin(), rest.begin() + static_cast<ptrdiff_t>(r.sent));
  std::vector<Bytes> later;
  std::thread reader([&] {
    for (auto until = Clock::now() + 5s; later.size() < rest.size() && Clock::now() < until;) {
      auto more = drain(p.rx);
      later.insert(later.end(), more.begin(), more.end());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto again = rtc::send_datagram_batch(p.tx, nullptr, 0, rest, Clock::now() + 5s);
  reader.join();
  EXPECT_EQ(again.sent, rest.size());
  EXPECT_EQ(later, std::vector<Bytes>(d.begin() + static_cast<ptrdiff_t>(r.sent), d.end()));
}

TEST(DatagramBatch, RoomMadeWhileWaitingLetsTheRestGoInOrder) {
  UnixPair p;
  auto d = numbered(unix_queue_length() * 5);
  std::vector<Bytes> got;
  std::thread reader([&] {
    std::this_thread::sleep_for(10ms);  // the sender fills the queue and waits meanwhile
    for (auto until = Clock::now() + 10s; got.size() < d.size() && Clock::now() < until;) {
      auto more = drain(p.rx);
      got.insert(got.end(), more.begin(), more.end());
      std::this_thread::sleep_for(200us);
    }
  });
  auto r = rtc::send_datagram_batch(p.tx, nullptr, 0, spans(d), Clock::now() + 10s);
  reader.join();
  EXPECT_EQ(r.sent, d.size());
  EXPECT_EQ(r.error, 0);
  EXPECT_GE(r.waits, 1u);
  EXPECT_EQ(got, d);
}

TEST(DatagramBatch, AClosedSocketSendsNothing) {
  UnixPair p;
  close(p.rx);
  p.rx = open("/dev/null", O_RDONLY);  // keeps the destructor's close harmless
  auto d = numbered(3);
  auto r = rtc::send_datagram_batch(p.tx, nullptr, 0, spans(d), Clock::now() + 1s);
  EXPECT_EQ(r.sent, 0u);
  EXPECT_NE(r.error, 0);
  EXPECT_NE(r.error, EAGAIN);
}

}  // namespace
