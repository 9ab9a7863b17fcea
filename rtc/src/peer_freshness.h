#pragma once
// Whether the far end is still there, judged from what it sends: every SRTP or
// SRTCP packet from it that authenticates under the session's keys shows that the
// peer holding those keys is alive at that address and still takes part in the
// session. An SFU that receives our streams reports on them (RTCP receiver
// reports at least every few seconds, NACKs, transport-wide feedback), so a
// silence of seconds means trouble and a silence of RFC 7675's 30 seconds means
// the peer is gone: consent to send has expired, and sending stops for good.
//
// The packets are only counted where they arrive (a relaxed increment, no clock
// read); the periodic check turns "the count moved" into "heard at this check".
// So the time of the last packet is known to within one check period.
//
//   PeerFreshness f({.quiet_after = 10s, .expire_after = 30s});
//   f.start(now);               // once the keys are in place
//   f.heard();                  // per authenticated packet, any thread
//   switch (f.judge(now)) ...   // every check period, one thread

#include <atomic>
#include <chrono>
#include <cstdint>

namespace rtc {

class PeerFreshness {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::chrono::milliseconds quiet_after{10000};   // silence this long: the link counts as dropped
    std::chrono::milliseconds expire_after{30000};  // silence this long: consent has expired
  };

  enum class Verdict {
    unstarted,  // start() not called yet
    fresh,      // heard within quiet_after
    quiet,      // silent for quiet_after or longer, less than expire_after
    expired,    // silent for expire_after or longer; final
  };

  explicit PeerFreshness(Limits limits) : limits_(limits) {}

  // The far end counts as heard at `now`; checking begins. Later calls do nothing.
  void start(Clock::time_point now);

  // One authenticated packet from the far end. Safe from any thread.
  void heard() { count_.fetch_add(1, std::memory_order_relaxed); }

  // The verdict at `now`; packets counted since the last call count as heard at
  // `now`. Once expired, always expired. Calls must come from one thread at a time
  // with `now` not going back.
  Verdict judge(Clock::time_point now);

  // How long the far end has been silent as of the last judge(); zero before start().
  std::chrono::milliseconds silence() const { return std::chrono::milliseconds(silence_ms_.load()); }

 private:
  Limits limits_;
  std::atomic<uint64_t> count_{0};
  bool started_ = false;
  bool expired_ = false;
  uint64_t seen_ = 0;
  Clock::time_point last_heard_{};
  std::atomic<int64_t> silence_ms_{0};
};

const char* freshness_verdict_name(PeerFreshness::Verdict v);

}  // namespace rtc
