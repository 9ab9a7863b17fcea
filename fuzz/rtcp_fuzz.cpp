// RTCP compounds from the peer: the parse, writing back what parsed, and the
// NACK responder answering whatever NACKs and reports they hold. What one
// compound can make it resend is bounded: each kept packet once, at most half
// of the bytes sent in the last second and kMaxResendPerCompound, and nothing
// older than the responder's useful window.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "rtc/interceptor.h"
#include "rtc/nack.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace {

class CountingSink final : public rtc::InterceptorSink {
 public:
  void send_rtcp(std::span<const uint8_t>) override {}
  void resend_rtp(std::span<const uint8_t> p) override {
    ++resent;
    bytes += p.size();
    if (auto h = rtc::peek_rtp_header(p); h.ok()) sequences.push_back(h->sequence);
  }
  size_t resent = 0;
  size_t bytes = 0;
  std::vector<uint16_t> sequences;
};

constexpr uint32_t kSsrc = 0x01020304;
// 256 packets of 1,112 bytes, one every 2 ms: more than one compound may resend,
// and some older than the window when the compound comes at 512 ms.
constexpr size_t kKept = 256;
constexpr auto kSpacing = std::chrono::milliseconds(2);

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

  // A responder that sent packets 0..255 of one stream.
  auto clock = std::make_shared<base::ManualClock>();
  CountingSink sink;
  rtc::NackResponder responder(rtc::NackResponder::kDefaultBufferSize, clock);
  responder.bind(&sink);
  rtc::StreamInfo info;
  info.ssrc = kSsrc;
  info.feedback = {{"nack", ""}};
  responder.bind_local_stream(info);
  size_t sent_bytes = 0;
  for (uint16_t seq = 0; seq < kKept; ++seq) {
    rtc::RtpPacket pkt;
    pkt.header.ssrc = kSsrc;
    pkt.header.sequence = seq;
    pkt.payload.assign(1100, uint8_t(seq));
    auto wire = pkt.serialize();
    if (wire.ok()) {
      responder.on_outgoing_rtp(*rtc::peek_rtp_header(*wire), *wire);
      sent_bytes += wire->size();
    }
    clock->advance(kSpacing);
  }
  responder.on_incoming_rtcp(*parsed);
  FUZZ_CHECK(sink.bytes <= rtc::NackResponder::kMaxResendPerCompound);
  const auto max_age = responder.max_resend_age();
  for (uint16_t seq : sink.sequences) FUZZ_CHECK(kSpacing * (kKept - seq) <= max_age);
  responder.on_incoming_rtcp(*parsed);  // at once again: nothing more than the bounds allow
  FUZZ_CHECK(sink.resent <= kKept);
  FUZZ_CHECK(sink.bytes * 2 <= sent_bytes);
  responder.close();
  return 0;
}
