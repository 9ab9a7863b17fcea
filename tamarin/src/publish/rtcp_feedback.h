#pragma once
// What the video sender's RTCP task makes of one batch of RTCP from the SFU: the
// reception-report facts for the video SSRC and keyframe requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "rtc/rtcp.h"
#include "tamarin/publish/counters.h"

namespace tamarin {

// When a batch came: its NTP time, which the round trip of a report block is read
// against, and the monotonic instant, which the path delay is read against.
struct BatchTime {
  uint64_t ntp = 0;
  std::chrono::steady_clock::time_point at{};
};
// Now, on the system's clocks.
BatchTime batch_time_now();

// Applies one batch, in order: report blocks of Receiver and Sender Reports that name
// `video_ssrc` (only when it is known; `now` is read once for the batch) update the
// record's snapshot, which is stored only when it changed: the round trip as the
// stack reads it (rtc::report_round_trip), the counts, and how long before `now`
// the highest sequence was handed on (from `counters.video_sent`). Every Picture
// Loss Indication and Full Intra Request raises `flag` and counts in
// `keyframe_requests`.
void apply_rtcp_batch(PublishCounters& counters, KeyframeRequestFlag& flag, std::optional<uint32_t> video_ssrc,
                      std::span<const rtc::RtcpPacket> batch, const std::function<BatchTime()>& now);

}  // namespace tamarin
