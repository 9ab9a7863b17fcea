/*
 * Turns a packet counter that other threads raise into a verdict on the peer's silence. start()
 * sets the baseline, then each judge() compares the counter with the value it saw last and
 * restarts the silence if it moved.
 */
#include "rtc/src/peer_freshness.h"

namespace rtc {

void PeerFreshness::start(Clock::time_point now) {
  if (started_) return;
  started_ = true;
  last_heard_ = now;
  // Packets counted before start() go into the baseline, so the first check does not take them for
  // new ones.
  seen_ = count_.load(std::memory_order_relaxed);
}

PeerFreshness::Verdict PeerFreshness::judge(Clock::time_point now) {
  if (!started_) return Verdict::unstarted;
  // Leaving here keeps silence() at the value of the check that expired.
  if (expired_) return Verdict::expired;
  const uint64_t count = count_.load(std::memory_order_relaxed);
  if (count != seen_) {
    seen_ = count;
    last_heard_ = now;
  }
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_heard_);
  silence_ms_.store(silent.count());
  if (silent >= limits_.expire_after) {
    expired_ = true;
    return Verdict::expired;
  }
  return silent >= limits_.quiet_after ? Verdict::quiet : Verdict::fresh;
}

const char* freshness_verdict_name(PeerFreshness::Verdict v) {
  switch (v) {
    case PeerFreshness::Verdict::unstarted:
      return "unstarted";
    case PeerFreshness::Verdict::fresh:
      return "fresh";
    case PeerFreshness::Verdict::quiet:
      return "quiet";
    case PeerFreshness::Verdict::expired:
      return "expired";
  }
  return "unstarted";
}

}  // namespace rtc
