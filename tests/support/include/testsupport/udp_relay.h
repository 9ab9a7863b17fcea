#pragma once
// A poor network between two UDP peers on 127.0.0.1, in the test's own process.
// The relay has one socket for each peer: socket a stands for peer a (peer b
// is told peer a is there) and socket b for peer b. A datagram that reaches
// socket a is passed on to peer a from socket b, so peer a sees it come from
// peer b's stand-in; likewise the other way. Some are dropped at random and
// each is held for a random time of its own, so with jitter they also arrive
// out of order (as with `netem delay D J`).
//
//   testsupport::UdpRelay relay({.loss = 0.05, .delay = 30ms, .jitter = 30ms});
//   relay.set_peer(UdpRelay::Side::a, "127.0.0.1", engine_port);
//   ... peer b sends to relay.port(Side::a), peer a to relay.port(Side::b) ...
//   relay.summary();   // what it passed and dropped, each way
//
// A peer's address is the source of the latest datagram it sent to the relay
// (to the other side's socket), or the one set beforehand.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

namespace testsupport {

class UdpRelay {
 public:
  enum class Side { a, b };

  struct Impairment {
    double loss = 0.0;                    // share of datagrams dropped, 0..1, each way
    std::chrono::microseconds delay{0};   // mean delay of each datagram
    std::chrono::microseconds jitter{0};  // each delay is uniform in delay ± jitter (never below 0)
    uint32_t seed = 1;                    // the same seed makes the same choices
  };

  // How the datagrams travelling towards one peer fared.
  struct Counts {
    uint64_t received = 0;    // reached the relay
    uint64_t dropped = 0;     // dropped on purpose
    uint64_t sent = 0;        // passed on
    uint64_t unroutable = 0;  // that peer was not known yet
  };

  // Whether one datagram is dropped and how long it is held: the relay's only
  // decisions, kept apart so they can be checked without sockets.
  class Dice {
   public:
    explicit Dice(const Impairment& im) : im_(im), rng_(im.seed) {}
    bool drop() { return im_.loss > 0 && unit_(rng_) < im_.loss; }
    std::chrono::microseconds hold();

   private:
    Impairment im_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
  };

  explicit UdpRelay(Impairment impairment);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  uint16_t port(Side s) const { return ports_[index(s)]; }
  void set_peer(Side s, const std::string& ipv4, uint16_t port);

  // Towards peer `s` (the datagrams that reached socket `s`).
  Counts towards(Side s) const;
  std::string summary() const;

  // Called on the relay's thread with each datagram that arrives, before the
  // dice: `to` is the peer it is meant for (the side whose socket it reached).
  void watch(std::function<void(Side to, const uint8_t* data, size_t len)> fn);
  // Called on the relay's thread after watch(): a datagram for which it returns
  // true is dropped (and counted so) whatever the dice say. Null: none is.
  void drop_when(std::function<bool(Side to, const uint8_t* data, size_t len)> fn);

 private:
  static int index(Side s) { return s == Side::a ? 0 : 1; }
  void run();

  Impairment impairment_;
  std::string error_;
  int fd_[2] = {-1, -1};
  int wake_[2] = {-1, -1};
  uint16_t ports_[2] = {0, 0};
  mutable std::mutex m_;
  std::optional<sockaddr_in> peer_[2];
  Counts counts_[2];  // by the side the datagrams travel towards
  std::function<void(Side, const uint8_t*, size_t)> watch_;
  std::function<bool(Side, const uint8_t*, size_t)> drop_when_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An offer or answer as the relay's far side must see it: in each media section
// the first UDP IPv4 candidate of component 1 names 127.0.0.1:`port` (the relay's
// stand-in) and every other candidate goes. `first`, when given and still empty,
// takes the address and port the first replaced candidate named, which is where
// the relay must pass that peer's datagrams on to.
struct CandidateAddress {
  std::string ip;
  uint16_t port = 0;
};
std::string stand_in_candidates(const std::string& sdp, uint16_t port, std::optional<CandidateAddress>* first);

}  // namespace testsupport
