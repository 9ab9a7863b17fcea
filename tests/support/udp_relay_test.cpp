// The lossy relay the whole-session tests put between the engine and its far
// end: real sockets on 127.0.0.1, both ways.

#include "testsupport/udp_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Side = UdpRelay::Side;
using Clock = std::chrono::steady_clock;

// One end of a test conversation: a UDP socket on loopback whose datagrams are a bare four-byte
// number. Host byte order is enough since both ends run in the same process, and the number shows
// which datagram arrived and in what order.
class Peer {
 public:
  Peer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Asks for 4 MiB, because a datagram lost in this socket would make the received count differ
    // from the relay's sent count. The kernel may grant less.
    int buf = 4 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  uint16_t port() const { return port_; }
  // ASSERT_EQ needs a function returning void, and a failure here leaves send_to but not the test
  // that called it.
  void send_to(uint16_t port, uint32_t n) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd_, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), ssize_t(sizeof n));
  }
  // The next datagram's number and the port it came from.
  std::optional<std::pair<uint32_t, uint16_t>> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a timeout and -1 on an error, and both come back as no datagram, as does one
    // of the wrong size below.
    if (poll(&p, 1, int(limit.count())) != 1) return std::nullopt;
    uint32_t n = 0;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    if (recvfrom(fd_, &n, sizeof n, 0, reinterpret_cast<sockaddr*>(&from), &len) != ssize_t(sizeof n))
      return std::nullopt;
    return std::make_pair(n, ntohs(from.sin_port));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(UdpRelay, PassesBothWaysEachPeerSeeingTheOthersStandIn) {
  UdpRelay relay({});
  ASSERT_TRUE(relay.ok()) << relay.error();
  Peer a, b;
  // Setting a alone is enough: b's first datagram teaches the relay where b is before a has
  // anything to answer.
  relay.set_peer(Side::a, "127.0.0.1", a.port());
  // b knows only a's stand-in; a learns b's from what arrives and answers it.
  for (uint32_t n = 1; n <= 5; ++n) b.send_to(relay.port(Side::a), n);
  for (uint32_t n = 1; n <= 5; ++n) {
    auto got = a.receive(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, n) << "no jitter, no reordering";
    EXPECT_EQ(got->second, relay.port(Side::b));
    a.send_to(got->second, 100 + n);
  }
  for (uint32_t n = 1; n <= 5; ++n) {
    auto got = b.receive(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 100 + n);
    EXPECT_EQ(got->second, relay.port(Side::a));
  }
  // These counters need no waiting, because each datagram has been received by now and the relay
  // counts before it sends.
  EXPECT_EQ(relay.towards(Side::a).sent, 5u);
  EXPECT_EQ(relay.towards(Side::b).sent, 5u);
  EXPECT_EQ(relay.towards(Side::b).dropped, 0u);
}

TEST(UdpRelay, DropsWhatTheTestPicksAndPassesTheRest) {
  UdpRelay relay({});
  ASSERT_TRUE(relay.ok()) << relay.error();
  Peer a;
  Peer b;
  relay.set_peer(Side::a, "127.0.0.1", a.port());
  // Odd numbers towards a are dropped; the test's pick sees each datagram's bytes.
  relay.drop_when([](Side to, const uint8_t* p, size_t n) {
    // A datagram of another size leaves v at 0, which is even, so it passes.
    uint32_t v = 0;
    if (n == sizeof v) std::memcpy(&v, p, n);
    return to == Side::a && v % 2 == 1;
  });
  for (uint32_t n = 1; n <= 6; ++n) b.send_to(relay.port(Side::a), n);
  for (uint32_t want : {2u, 4u, 6u}) {
    auto got = a.receive(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, want);
  }
  // Of the six sent, 1, 3 and 5 are dropped, so after 2, 4 and 6 nothing more may turn up.
  EXPECT_FALSE(a.receive(100ms));
  EXPECT_EQ(relay.towards(Side::a).dropped, 3u);
  EXPECT_EQ(relay.towards(Side::a).sent, 3u);
}

TEST(UdpRelay, DatagramsForAPeerNotYetKnownAreCountedNotSent) {
  UdpRelay relay({});
  Peer b;
  // Sending reveals only b's own address to the relay. The datagram is meant for a, whose address
  // was never set, so it can't be passed on.
  b.send_to(relay.port(Side::a), 1);
  // The relay counts on its own thread, so the test polls for up to 10 s instead of reading the
  // counter once.
  EXPECT_TRUE([&] {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(5ms))
      if (relay.towards(Side::a).unroutable == 1) return true;
    return false;
  }());
}

TEST(UdpRelay, DropsItsShareAndHoldsEachDatagramWithinTheJitter) {
  UdpRelay relay({.loss = 0.05, .delay = 30ms, .jitter = 30ms, .seed = 7});
  ASSERT_TRUE(relay.ok()) << relay.error();
  Peer a, b;
  relay.set_peer(Side::a, "127.0.0.1", a.port());
  constexpr uint32_t kCount = 2000;
  std::map<uint32_t, Clock::time_point> sent_at;
  for (uint32_t n = 0; n < kCount; ++n) {
    // Taken before sending, so the measured time covers the whole hold and can't come out shorter
    // than it.
    sent_at[n] = Clock::now();
    b.send_to(relay.port(Side::a), n);
    // Pausing after each 50 datagrams, 40 times in all, gives the relay's thread a chance to empty
    // its socket.
    if (n % 50 == 49) std::this_thread::sleep_for(2ms);
  }
  std::vector<uint32_t> order;
  int held_long = 0;
  // Ends after 2 s of silence. The longest hold is 60 ms, so by then the relay's queue should be
  // empty and the totals below final.
  while (auto got = a.receive(2s)) {
    order.push_back(got->first);
    if (Clock::now() - sent_at[got->first] >= 30ms) held_long++;
  }
  const auto c = relay.towards(Side::a);
  EXPECT_EQ(c.received, kCount);
  EXPECT_EQ(c.dropped + c.sent, kCount);
  EXPECT_EQ(order.size(), c.sent);
  // Allows 60 to 140 drops around the expected 100. Chance alone varies that by about 10, so the
  // band is some four standard deviations each way.
  EXPECT_NEAR(double(c.dropped) / kCount, 0.05, 0.02) << relay.summary();
  // Held 0–60 ms each: about half of them 30 ms or more, and out of order.
  EXPECT_GT(held_long, int(order.size()) / 4);
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(relay.towards(Side::b).received, 0u);
}

// Draws from Dice directly, without sockets or clocks, so scheduling delays can't blur the limits.
TEST(UdpRelayDice, HoldsStayWithinDelayPlusMinusJitterAndNeverBelowZero) {
  struct Case {
    std::chrono::microseconds delay, jitter, lo, hi;
  } cases[] = {
      {30ms, 30ms, 0ms, 60ms},
      {10ms, 30ms, 0ms, 40ms},  // would go below zero: held for no time instead
      {20ms, 0ms, 20ms, 20ms},
  };
  for (const auto& c : cases) {
    UdpRelay::Dice dice({.loss = 0, .delay = c.delay, .jitter = c.jitter, .seed = 3});
    auto lo = std::chrono::microseconds::max(), hi = std::chrono::microseconds::min();
    for (int i = 0; i < 10000; ++i) {
      auto h = dice.hold();
      lo = std::min(lo, h);
      hi = std::max(hi, h);
    }
    // The first two checks prove that no draw leaves the range, the next two that draws come
    // within 1 ms of both ends. For 10 ms ± 30 ms the raw range starts at -20 ms, so a third of
    // the draws end up at exactly 0.
    EXPECT_GE(lo, c.lo);
    EXPECT_LE(hi, c.hi);
    EXPECT_LE(lo, c.lo + 1ms) << "the whole range is used";
    EXPECT_GE(hi, c.hi - 1ms);
    // With a loss of 0, not even one of the draws may ask for a drop.
    EXPECT_FALSE(dice.drop());
  }
}

}  // namespace
}  // namespace testsupport
