// RTCP compounds from the peer: the parse, writing back what parsed, and the
// NACK responder answering whatever NACKs they hold (what one compound can make
// it resend is bounded by the packets it keeps).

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
  void resend_rtp(std::span<const uint8_t>) override { ++resent; }
  size_t resent = 0;
};

constexpr uint32_t kSsrc = 0x01020304;
constexpr size_t kKept = 64;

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

  // A responder that sent packets 0..63 of one stream.
  auto clock = std::make_shared<base::ManualClock>();
  CountingSink sink;
  rtc::NackResponder responder(kKept, clock);
  responder.bind(&sink);
  rtc::StreamInfo info;
  info.ssrc = kSsrc;
  info.feedback = {{"nack", ""}};
  responder.bind_local_stream(info);
  for (uint16_t seq = 0; seq < kKept; ++seq) {
    rtc::RtpPacket pkt;
    pkt.header.ssrc = kSsrc;
    pkt.header.sequence = seq;
    pkt.payload.assign(100, uint8_t(seq));
    auto wire = pkt.serialize();
    if (wire.ok()) responder.on_outgoing_rtp(*rtc::peek_rtp_header(*wire), *wire);
  }
  responder.on_incoming_rtcp(*parsed);
  responder.on_incoming_rtcp(*parsed);  // at once again: nothing more goes out
  FUZZ_CHECK(sink.resent <= kKept);
  responder.close();
  return 0;
}
