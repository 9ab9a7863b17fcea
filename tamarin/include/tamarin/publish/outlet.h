#pragma once
// What stands between a track writer and its track: where a unit's packets go,
// the time a unit must be on the wire by, and what became of the units a relay
// held back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "rtc/rtp_batch.h"

namespace tamarin {

// Where a writer's packets go: the track's batched write, unless a test puts its
// own here. It gets one unit's packets in order and says how many were written and,
// when one failed, its error.
using PacketOutlet = std::function<rtc::RtpBatchWrite(rtc::RtpBatch&)>;

// The time by which a unit must be on the wire, or not go at all (absent: no limit).
using SendBy = std::optional<std::chrono::steady_clock::time_point>;
// What stands between a writer and its wire, when something does (the video's
// pacer): it gets each unit with its time, and passes the packets on to the
// wire, which then counts them as they go.
using UnitRelay = std::function<rtc::RtpBatchWrite(rtc::RtpBatch&, SendBy)>;

// The units that reached the wire whole so far, and when the last of them did. A
// relay accepts a unit before it leaves and may still drop it unsent; only these
// count as sent.
struct UnitsOnWire {
  uint64_t units = 0;
  std::optional<std::chrono::steady_clock::time_point> last;
};

}  // namespace tamarin
