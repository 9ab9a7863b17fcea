// RTCP compounds from the peer: the parse, writing back what parsed, and the
// resend route as a connection runs it: the NACK responder answers the NACKs
// and reports, its packets to send again go through the connection's route to
// the video pacer, and the pacer lets them onto the wire with the stream's own
// pictures. What one compound can make it resend is bounded: each kept packet
// once, at most half of the bytes sent in the last second and
// kMaxResendPerCompound, and nothing older than the responder's useful window.
// After every step on the wire, no 20 ms carries more than the pacing budget and
// one burst, resends included, and no picture leaves after its send-by time.
// The compound's transport-wide feedback is read back against the numbers the
// sent packets carried and into the path's queue: each packet is told once, and
// the queue and lost video stay finite and within their bounds.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "rtc/interceptor.h"
#include "rtc/nack.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/src/resend_router.h"
#include "rtc/transport_feedback.h"
#include "tamarin/src/publish/pacer.h"
#include "tamarin/src/publish/path_queue.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSsrc = 0x01020304;
// 256 packets of 1,112 bytes, one every 2 ms: more than one compound may resend,
// and some older than the window when the compound comes at 512 ms.
constexpr size_t kKept = 256;
constexpr auto kSpacing = 2ms;
// The stream goes on paced at 2 Mbit/s: 625,000 bytes a second, a 10 ms burst.
constexpr uint32_t kBitrate = 2'000'000;
constexpr double kRate = 2.5 * kBitrate / 8;
constexpr double kBurst = kRate * 0.010;
// A picture of 3 packets every 16 ms, due on the wire 40 ms after it is handed in.
constexpr size_t kPicturePackets = 3;
constexpr auto kPictureEvery = 16ms;
constexpr auto kPictureSendBy = 40ms;
constexpr auto kRun = 300ms;

std::vector<uint8_t> packet(uint16_t seq) {
  rtc::RtpPacket pkt;
  pkt.header.ssrc = kSsrc;
  pkt.header.sequence = seq;
  pkt.payload.assign(1100, uint8_t(seq));
  auto wire = pkt.serialize();
  return wire.ok() ? *wire : std::vector<uint8_t>{};
}

// The wire behind the pacer: what left and when, and the largest 20 ms so far.
struct Wire {
  struct Sent {
    Clock::time_point at;
    size_t bytes;
  };
  std::deque<Sent> last_20ms;
  size_t in_window = 0;
  size_t largest_packet = 0;
  size_t media_bytes = 0, resent = 0, resent_bytes = 0;

  void note(Clock::time_point at, size_t bytes) {
    last_20ms.push_back({at, bytes});
    in_window += bytes;
    while (at - last_20ms.front().at >= 20ms) {
      in_window -= last_20ms.front().bytes;
      last_20ms.pop_front();
    }
    largest_packet = std::max(largest_packet, bytes);
  }
  // Any 20 ms ending with a packet that left holds at most the pacing rate's
  // 20 ms, its burst and the one packet the budget may overshoot by.
  void check() const { FUZZ_CHECK(double(in_window) <= kRate * 0.020 + kBurst + double(largest_packet)); }
};

// The connection's side of the responder: its packets to send again take the
// route the sender set, as the peer connection's sink does.
class ConnectionSink final : public rtc::InterceptorSink {
 public:
  explicit ConnectionSink(rtc::ResendRouter& router) : router_(router) {}
  void send_rtcp(std::span<const uint8_t>) override {}
  void resend_rtp(std::span<const uint8_t> p) override {
    ++asked;
    bytes += p.size();
    if (auto h = rtc::peek_rtp_header(p); h.ok()) sequences.push_back(h->sequence);
    if (!router_.route(p)) ++unrouted;
  }
  size_t asked = 0, bytes = 0, unrouted = 0;
  std::vector<uint16_t> sequences;

 private:
  rtc::ResendRouter& router_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = rtc::parse_rtcp_compound(std::span<const uint8_t>(data, size));
  if (!parsed.ok()) return 0;
  size_t statuses = 0;
  for (const auto& p : *parsed) {
    rtc::rtcp_media_ssrcs(p);
    if (const auto* tf = std::get_if<rtc::TransportFeedback>(&p)) statuses += tf->packets.size();
    (void)rtc::serialize_rtcp(p);
  }
  FUZZ_CHECK(statuses <= rtc::kMaxFeedbackStatuses);

  auto clock = std::make_shared<base::ManualClock>();
  clock->advance(1h);
  rtc::NackResponder responder(rtc::NackResponder::kDefaultBufferSize, clock);
  rtc::ResendRouter router;
  ConnectionSink sink(router);
  responder.bind(&sink);
  rtc::StreamInfo info;
  info.ssrc = kSsrc;
  info.feedback = {{"nack", ""}};
  responder.bind_local_stream(info);

  // The pacer between the video writer and the wire; what it lets go is seen by
  // the responder as the sender's interceptors see it. Its batches run here.
  Wire wire;
  // Each picture packet's send-by, by sequence number (those kept before have none).
  std::vector<Clock::time_point> due(kKept + 1024, Clock::time_point::max());
  auto pacer = tamarin::Pacer::create_unscheduled(
      [&](rtc::RtpBatch& batch) -> rtc::RtpBatchWrite {
        for (size_t i = 0; i < batch.size(); ++i) {
          auto p = batch.packet(i);
          auto h = rtc::peek_rtp_header(p);
          FUZZ_CHECK(h.ok());
          FUZZ_CHECK(h->sequence < due.size() && clock->now() <= due[h->sequence]);
          wire.note(clock->now(), p.size());
          wire.media_bytes += p.size();
          responder.on_outgoing_rtp(*h, p);
        }
        return {batch.size(), {}};
      },
      {}, clock);
  pacer->set_target_bps(kBitrate);
  pacer->set_resend_outlet([&](std::span<const uint8_t> p) {
    wire.note(clock->now(), p.size());
    wire.resent += 1;
    wire.resent_bytes += p.size();
  });
  router.set([&](std::vector<uint8_t> p) { pacer->resend(std::move(p)); });

  // What went out before the compound: packets 0..255, one every 2 ms, each
  // with its transport-wide number.
  rtc::TransportSequencer sequencer;
  size_t sent_bytes = 0;
  for (uint16_t seq = 0; seq < kKept; ++seq) {
    auto bytes = packet(seq);
    if (bytes.empty()) continue;
    sequencer.sent(sequencer.next(kSsrc, seq, bytes.size()), clock->now());
    responder.on_outgoing_rtp(*rtc::peek_rtp_header(bytes), bytes);
    sent_bytes += bytes.size();
    clock->advance(kSpacing);
  }

  uint16_t next_seq = kKept;
  rtc::RtpBatch unit{rtc::kDefaultMtu};
  auto picture = [&] {
    unit.clear();
    const auto by = clock->now() + kPictureSendBy;
    for (size_t i = 0; i < kPicturePackets; ++i, ++next_seq) {
      auto bytes = packet(next_seq);
      auto h = rtc::peek_rtp_header(bytes);
      FUZZ_CHECK(h.ok());
      due[next_seq] = by;
      (void)unit.append(std::span<const uint8_t>(bytes).first(h->header_size), {},
                        std::span<const uint8_t>(bytes).subspan(h->header_size));
    }
    (void)pacer->write(unit, by);
    wire.check();
  };
  tamarin::PathQueue path;
  tamarin::PathFeedbackSnapshot snapshot;
  size_t told = 0;
  auto compound = [&] {
    responder.on_incoming_rtcp(*parsed);
    wire.check();
    for (const auto& p : *parsed) {
      const auto* tf = std::get_if<rtc::TransportFeedback>(&p);
      if (!tf) continue;
      auto results = sequencer.read(*tf);
      for (const auto& r : results) {
        FUZZ_CHECK(r.transport_sequence < kKept && r.rtp_sequence == r.transport_sequence && r.ssrc == kSsrc);
        FUZZ_CHECK(r.sent <= clock->now());
      }
      told += results.size();
      FUZZ_CHECK(told <= kKept);
      path.read(results, clock->now(), snapshot);
      FUZZ_CHECK(std::isfinite(snapshot.queue_delay_ms) && std::isfinite(snapshot.queued_ms));
      FUZZ_CHECK(snapshot.queued_ms >= 0 && snapshot.lost_ms >= 0 && snapshot.lost_ms <= 1000);
      FUZZ_CHECK(!snapshot.arrival_bps || (std::isfinite(*snapshot.arrival_bps) && *snapshot.arrival_bps > 0));
    }
  };

  // A picture is held, then the compound comes.
  picture();
  compound();
  FUZZ_CHECK(sink.bytes <= rtc::NackResponder::kMaxResendPerCompound);
  FUZZ_CHECK(sink.unrouted == 0);
  const auto max_age = responder.max_resend_age();
  for (uint16_t seq : sink.sequences)  // (the picture just sent is younger than all)
    if (seq < kKept) FUZZ_CHECK(kSpacing * (kKept - seq) <= max_age);
  compound();  // at once again: nothing more than the bounds allow
  FUZZ_CHECK(sink.asked <= kKept);
  FUZZ_CHECK(sink.bytes * 2 <= sent_bytes + wire.media_bytes);

  // The stream goes on; the compound comes again once an answer could have come.
  const auto start = clock->now();
  auto next_picture = start + kPictureEvery;
  bool again = false;
  while (clock->now() - start < kRun && next_seq + kPicturePackets < due.size()) {
    auto at = pacer->next_batch_at().value_or(Clock::time_point::max());
    at = std::min(at, next_picture);
    if (at > clock->now()) clock->advance(at - clock->now());
    if (clock->now() >= next_picture) {
      picture();
      next_picture += kPictureEvery;
    } else {
      pacer->run_batch();
      wire.check();
    }
    if (!again && clock->now() - start >= responder.resend_gap()) {
      again = true;
      compound();
    }
  }
  const auto st = pacer->stats();
  FUZZ_CHECK(st.resent == wire.resent);
  FUZZ_CHECK(st.resent + st.resends_dropped == sink.asked);
  FUZZ_CHECK(wire.resent_bytes <= sink.bytes);
  responder.close();
  return 0;
}
