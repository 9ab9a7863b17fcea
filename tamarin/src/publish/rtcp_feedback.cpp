#include "tamarin/src/publish/rtcp_feedback.h"

#include <limits>
#include <variant>

namespace tamarin {

uint32_t compact_ntp_at(std::chrono::system_clock::time_point t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  if (since < 0) return kCompactNtpUnixEpoch;
  uint64_t seconds = static_cast<uint64_t>(since) / 1'000'000'000ull + 2'208'988'800ull;
  uint64_t nanos = static_cast<uint64_t>(since) % 1'000'000'000ull;
  uint64_t fraction = (nanos << 32) / 1'000'000'000ull;
  return static_cast<uint32_t>((seconds % 65536) * 65536 + fraction / 65536);
}

uint32_t compact_ntp_now() { return compact_ntp_at(std::chrono::system_clock::now()); }

namespace {

void apply_block(ReceiverReportSnapshot& s, const rtc::ReportBlock& b, uint32_t now) {
  if (s.reports != std::numeric_limits<uint64_t>::max()) s.reports += 1;
  if (b.last_sender_report != 0) {
    uint32_t units = now - b.last_sender_report - b.delay_since_last_sender_report;  // modulo 2^32
    double rtt = static_cast<double>(units) * 1000.0 / 65536.0;
    if (rtt <= kLongestRoundTripMs) s.rtt_ms = rtt;
  }
  s.last_sequence = b.highest_sequence;
  s.total_lost = b.total_lost;
}

}  // namespace

void apply_rtcp_batch(PublishCounters& counters, KeyframeRequestFlag& flag, std::optional<uint32_t> video_ssrc,
                      std::span<const rtc::RtcpPacket> batch, const std::function<uint32_t()>& compact_now) {
  if (video_ssrc) {
    ReceiverReportSnapshot stored = receiver_report_snapshot(counters);
    ReceiverReportSnapshot work = stored;
    uint32_t now = compact_now();
    for (const auto& packet : batch) {
      const std::vector<rtc::ReportBlock>* blocks = nullptr;
      if (const auto* rr = std::get_if<rtc::ReceiverReport>(&packet)) blocks = &rr->reports;
      if (const auto* sr = std::get_if<rtc::SenderReport>(&packet)) blocks = &sr->reports;
      if (!blocks) continue;
      for (const auto& b : *blocks)
        if (b.ssrc == *video_ssrc) apply_block(work, b, now);
    }
    if (snapshot_differs(work, stored)) {
      auto guard = counters.report_snapshot.lock();  // used as it is, poisoned or not
      *guard = work;
    }
  }
  for (const auto& packet : batch) {
    if (std::holds_alternative<rtc::PictureLossIndication>(packet) ||
        std::holds_alternative<rtc::FullIntraRequest>(packet)) {
      flag.raise();
      counters.keyframe_requests.fetch_add(1);
    }
  }
}

}  // namespace tamarin
