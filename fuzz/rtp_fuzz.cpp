// RTP packets from the peer: the header view, the whole parse, and writing a
// parsed packet back (which must give a packet that parses again).

#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "rtc/demux.h"
#include "rtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  rtc::classify_datagram(bytes);
  rtc::is_rtcp_packet(bytes);
  auto view = rtc::peek_rtp_header(bytes);
  auto packet = rtc::RtpPacket::parse(bytes);
  FUZZ_CHECK(view.ok() == packet.ok());
  if (!packet.ok()) return 0;
  FUZZ_CHECK(view->header_size + view->payload_size <= size);
  FUZZ_CHECK(packet->payload.size() == view->payload_size);
  auto wire = packet->serialize();
  if (wire.ok()) FUZZ_CHECK(rtc::RtpPacket::parse(*wire).ok());
  return 0;
}
