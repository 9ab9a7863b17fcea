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

// The compact NTP form (16.16) of the Unix epoch: what a clock before 1970 gives.
inline constexpr uint32_t kCompactNtpUnixEpoch = 0x7E800000;
// Round-trip times above this are taken for a clock that jumped and ignored.
inline constexpr double kLongestRoundTripMs = 60'000.0;

// The wall clock as compact NTP time: low 16 bits of the NTP seconds, high 16 bits of
// the fraction.
uint32_t compact_ntp_at(std::chrono::system_clock::time_point t);
uint32_t compact_ntp_now();

// Applies one batch, in order: report blocks of Receiver and Sender Reports that name
// `video_ssrc` (only when it is known; `compact_now` is read once for the batch) update
// the record's snapshot, which is stored only when it changed; every Picture Loss
// Indication and Full Intra Request raises `flag` and counts in `keyframe_requests`.
void apply_rtcp_batch(PublishCounters& counters, KeyframeRequestFlag& flag, std::optional<uint32_t> video_ssrc,
                      std::span<const rtc::RtcpPacket> batch, const std::function<uint32_t()>& compact_now);

}  // namespace tamarin
