/*
 * Records when numbered RTP packets arrive and turns the record into transport-wide feedback
 * reports. bind_remote_stream says which extension carries the number for an SSRC, on_incoming_rtp
 * stores arrivals under an unwrapped count, and tick() sends what take_feedback builds once the
 * interval has passed. One mutex guards the state they share; next_report_ marks the first number
 * not yet reported, and later arrivals below it are dropped.
 */
#include "rtc/twcc.h"

#include <cmath>
#include <random>

#include "rtc/src/sequence.h"

namespace rtc {
namespace {

uint32_t random_ssrc() {
  std::random_device rd;
  uint32_t v = rd();
  return v ? v : 1;
}

// A gap this large since the last report is a restart, not loss.
constexpr int64_t kLargestGap = 1000;
constexpr size_t kMostStatuses = 4000;

}  // namespace

TransportFeedbackGenerator::TransportFeedbackGenerator(std::shared_ptr<const base::Clock> clock,
                                                       std::chrono::milliseconds interval, uint32_t sender_ssrc)
    : clock_(std::move(clock)), interval_(interval), sender_ssrc_(sender_ssrc ? sender_ssrc : random_ssrc()) {}

void TransportFeedbackGenerator::bind_remote_stream(const StreamInfo& info) {
  uint8_t id = info.extension_id(kTransportWideCcUri);
  if (id == 0 || !info.has_feedback("transport-cc")) return;
  std::lock_guard lock(mutex_);
  extension_ids_[info.ssrc] = id;
}

void TransportFeedbackGenerator::unbind_remote_stream(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  extension_ids_.erase(ssrc);
}

void TransportFeedbackGenerator::on_incoming_rtp(const RtpPacket& packet) {
  auto now_us = std::chrono::duration_cast<std::chrono::microseconds>(clock_->now().time_since_epoch()).count();
  std::lock_guard lock(mutex_);
  auto it = extension_ids_.find(packet.header.ssrc);
  if (it == extension_ids_.end()) return;
  const RtpExtension* ext = packet.header.find_extension(it->second);
  if (!ext || ext->data.size() < 2) return;
  uint16_t seq = static_cast<uint16_t>((ext->data[0] << 8) | ext->data[1]);
  int64_t x;
  if (!started_) {
    started_ = true;
    x = seq;
    highest_ = x;
  } else {
    x = unwrap_sequence(highest_, seq);
    if (x > highest_) highest_ = x;
  }
  if (next_report_ && x < *next_report_) return;  // already reported as lost: too late
  media_ssrc_ = packet.header.ssrc;
  // emplace keeps the first arrival when a number comes twice.
  arrivals_.emplace(x, now_us);
}

std::vector<TransportFeedback> TransportFeedbackGenerator::take_feedback() {
  std::vector<TransportFeedback> out;
  std::lock_guard lock(mutex_);
  while (!arrivals_.empty()) {
    int64_t first = arrivals_.begin()->first;
    // Starting at next_report_ shows losses ahead of the first arrival: with 10 due and 13 first,
    // 10 to 12 go out as lost.
    int64_t base = (next_report_ && first - *next_report_ < kLargestGap) ? *next_report_ : first;
    int64_t first_arrival = arrivals_.begin()->second;
    // Rounds down for negative times too: -1 gives -1, where plain division would give 0 and a
    // reference later than the arrival.
    int64_t ref = first_arrival >= 0 ? first_arrival / 64000 : (first_arrival - 63999) / 64000;
    TransportFeedback tf;
    tf.sender_ssrc = sender_ssrc_;
    tf.media_ssrc = media_ssrc_;
    tf.base_sequence = static_cast<uint16_t>(base);
    int32_t ref24 = static_cast<int32_t>(ref & 0xFFFFFF);
    tf.reference_time = ref24 >= 0x800000 ? ref24 - 0x1000000 : ref24;
    tf.feedback_count = feedback_count_++;
    int64_t prev_us = ref * 64000;
    int64_t last = arrivals_.rbegin()->first;
    int64_t s = base;
    for (; s <= last && tf.packets.size() < kMostStatuses; ++s) {
      TransportPacketStatus st;
      st.sequence = static_cast<uint16_t>(s);
      auto a = arrivals_.find(s);
      if (a != arrivals_.end()) {
        int64_t delta = static_cast<int64_t>(std::llround(static_cast<double>(a->second - prev_us) / 250.0));
        // The limits are those of a signed 16-bit delta, about 8.19 s either way. The first
        // arrival is less than 64 ms past the reference, so each report takes at least one and the
        // outer loop ends.
        if (delta < -32768 || delta > 32767) break;  // starts the next packet
        st.received = true;
        st.delta_ticks = static_cast<int32_t>(delta);
        // Moves on by the rounded delta, not the true time, so errors don't add up: arrivals 300,
        // 600 and 900 µs after the reference give ticks 1, 1 and 2, which end at 1000.
        prev_us += delta * 250;
      }
      tf.packets.push_back(st);
    }
    arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(s));
    next_report_ = s;
    out.push_back(std::move(tf));
  }
  return out;
}

void TransportFeedbackGenerator::tick() {
  auto now = clock_->now();
  {
    std::lock_guard lock(mutex_);
    if (last_sent_ && now - *last_sent_ < interval_) return;
    if (arrivals_.empty()) return;
    last_sent_ = now;
  }
  // take_feedback locks mutex_ itself, so the block above must have let go of it first.
  auto feedback = take_feedback();
  for (const auto& tf : feedback) {
    auto wire = serialize_rtcp(tf);
    if (wire.ok()) sink_.send_rtcp(*wire);
  }
}

InterceptorFactory transport_feedback_factory(std::shared_ptr<const base::Clock> clock) {
  return [clock] { return std::make_shared<TransportFeedbackGenerator>(clock); };
}

}  // namespace rtc
