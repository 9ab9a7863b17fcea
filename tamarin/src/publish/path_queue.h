#pragma once
// What the far end's transport-wide feedback says of the path ahead of the
// viewer: how much longer than usual the newest packets took from this side's
// socket to the far end's (the queue on the path), what was lost on the way in
// the last second, and the rate the rest arrived at.
//
// The one-way delay of a packet is its arrival on the far end's clock less its
// send time here; the two clocks are unrelated, so only its growth over the least
// of the last 10 s counts. Each feedback packet's newest packets are read by the
// least delay among them: a far end (or this side) that reads its socket late
// delays a run of packets, but the last one it reads had waited least, while a
// queue on the path delays every packet behind it. Send times are those of the
// socket write, so a burst the pacer let go late starts its delay when it left.
//
// The video queued ahead of the viewer when the newest packet arrived is what
// was sent during that packet's extra delay: the delay growth times the rate it
// was sent at, in ms at the rate it arrives. Anchored on the packets' own stamps,
// it does not grow when this side reads the feedback late.

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "rtc/transport_feedback.h"
#include "tamarin/publish/counters.h"

namespace tamarin {

class PathQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the least delay is remembered, the span lost video is counted over
  // (resends go for packets under a second old), and the span the arrival and
  // send rates are read over (short enough to follow a cut link).
  static constexpr std::chrono::seconds kBaseWindow{10};
  static constexpr std::chrono::seconds kLostWindow{1};
  static constexpr std::chrono::milliseconds kRateWindow{500};
  // The newest packets of a feedback: those sent within this of its newest one.
  static constexpr std::chrono::milliseconds kNewest{50};

  // Reads one feedback packet's results (read at `now`) into `snapshot`.
  void read(const std::vector<rtc::PacketFeedback>& results, Clock::time_point now, PathFeedbackSnapshot& snapshot);

 private:
  struct Least {
    Clock::time_point sent;
    int64_t delay_us;
  };
  struct Arrived {
    int64_t arrival_us;
    size_t size;
  };
  struct Lost {
    Clock::time_point sent;
    size_t size;
  };
  std::deque<Least> least_;  // ascending delays: the least of every later window first
  std::deque<Arrived> arrived_;
  std::deque<Lost> sent_;  // every packet told of, by send time
  std::deque<Lost> lost_;
};

}  // namespace tamarin
