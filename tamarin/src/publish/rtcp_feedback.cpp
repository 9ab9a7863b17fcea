/*
 * Turns a batch of parsed RTCP into shared publishing state. Report blocks for the video SSRC
 * change a working copy of the snapshot, which is written back once if it differs. A second pass
 * over the batch raises the keyframe flag and counts requests, and it runs even while the SSRC is
 * unknown.
 */
#include "tamarin/src/publish/rtcp_feedback.h"

#include <limits>
#include <variant>

#include "rtc/reports.h"

namespace tamarin {

BatchTime batch_time_now() { return BatchTime{rtc::system_ntp_now(), std::chrono::steady_clock::now()}; }

namespace {

void apply_block(ReceiverReportSnapshot& s, const SentTimes& sent, const rtc::ReportBlock& b, const BatchTime& now) {
  if (s.reports != std::numeric_limits<uint64_t>::max()) s.reports += 1;
  // The round trip is in microseconds, so 1,000,000 becomes 1000.0 ms. Without a usable one, the
  // last known value stays.
  if (auto rtt = rtc::report_round_trip(b, now.ntp)) s.rtt_ms = static_cast<double>(rtt->count()) / 1000.0;
  s.last_sequence = b.highest_sequence;
  s.total_lost = b.total_lost;
  s.path_delay_ms.reset();
  // Sent packets are noted by 16-bit sequence number, so the cast drops the upper half: 0x00010010
  // looks up 0x0010. The delay was cleared above, so a failed lookup leaves none.
  if (auto at = sent.at(static_cast<uint16_t>(b.highest_sequence)); at && *at <= now.at)
    s.path_delay_ms = std::chrono::duration<double, std::milli>(now.at - *at).count();
}

}  // namespace

void apply_rtcp_batch(PublishCounters& counters, KeyframeRequestFlag& flag, std::optional<uint32_t> video_ssrc,
                      std::span<const rtc::RtcpPacket> batch, const std::function<BatchTime()>& now_of) {
  if (video_ssrc) {
    ReceiverReportSnapshot stored = receiver_report_snapshot(counters);
    ReceiverReportSnapshot work = stored;
    const BatchTime now = now_of();
    for (const auto& packet : batch) {
      const std::vector<rtc::ReportBlock>* blocks = nullptr;
      if (const auto* rr = std::get_if<rtc::ReceiverReport>(&packet)) blocks = &rr->reports;
      if (const auto* sr = std::get_if<rtc::SenderReport>(&packet)) blocks = &sr->reports;
      if (!blocks) continue;
      for (const auto& b : *blocks)
        if (b.ssrc == *video_ssrc) apply_block(work, counters.video_sent, b, now);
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
