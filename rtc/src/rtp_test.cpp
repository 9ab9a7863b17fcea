/*
 * Checks RTP packet writing and parsing against exact wire bytes, along with the helpers that peek
 * at a header, rewrite its fields, tell RTCP from RTP and compare sequence numbers. Valid packets
 * make a round trip or are compared field by field, while malformed ones must come back as errors.
 */
#include "rtc/rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(RtpPacket, RoundTripsHeaderExtensionsAndPadding) {
  RtpPacket p;
  p.header.marker = true;
  p.header.payload_type = 102;
  p.header.sequence = 0xFFFF;
  p.header.timestamp = 0xDEADBEEF;
  p.header.ssrc = 0x01020304;
  p.header.csrcs = {7, 8};
  uint8_t twcc[] = {0x12, 0x34};
  p.header.set_extension(3, twcc);
  p.payload = {1, 2, 3, 4, 5};
  p.padding = 3;

  auto wire = p.serialize();
  ASSERT_TRUE(wire.ok()) << wire.error().message;
  // 12 fixed + 8 CSRC + 4 extension header + 4 (one element of 3 bytes padded) + 5 + 3.
  EXPECT_EQ(wire->size(), 36u);
  // Version 2 (0x80), padding (0x20), extension (0x10) and a CSRC count of 2 make 0xB2.
  EXPECT_EQ((*wire)[0], 0x80 | 0x20 | 0x10 | 2);
  // The marker is the top bit above the 7-bit payload type.
  EXPECT_EQ((*wire)[1], 0x80 | 102);

  auto back = RtpPacket::parse(*wire);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, p);
  ASSERT_NE(back->header.find_extension(3), nullptr);

  auto view = peek_rtp_header(*wire);
  ASSERT_TRUE(view.ok());
  // 12 + 8 + 4 + 4 = 28 header bytes; the payload is then 36 - 28 - 3 = 5, without the padding.
  EXPECT_EQ(view->header_size, 28u);
  EXPECT_EQ(view->payload_size, 5u);
}

TEST(RtpPacket, UsesTwoByteExtensionsWhenAnElementDoesNotFitOneByte) {
  RtpPacket p;
  p.header.payload_type = 111;
  // A one-byte element header can describe at most 16 bytes of data, so 20 force the two-byte
  // form.
  std::vector<uint8_t> long_value(20, 0xAB);
  p.header.set_extension(1, long_value);
  auto wire = p.serialize();
  ASSERT_TRUE(wire.ok());
  // Without CSRCs the extension block starts right after the 12 fixed bytes, and 0x1000 marks
  // two-byte elements.
  EXPECT_EQ((*wire)[12], 0x10);
  EXPECT_EQ((*wire)[13], 0x00);
  auto back = RtpPacket::parse(*wire);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(back->header.extensions, p.header.extensions);
}

TEST(RtpPacket, RefusesOutOfRangeFieldsAndSmallBuffers) {
  RtpPacket p;
  p.header.payload_type = 128;
  EXPECT_FALSE(p.serialize().ok());
  p.header.payload_type = 96;
  // The CSRC count is a 4-bit field, so 15 is the most it can hold.
  p.header.csrcs.assign(16, 1);
  EXPECT_FALSE(p.serialize().ok());
  p.header.csrcs.clear();
  p.payload.assign(10, 0);
  // The packet needs 12 + 10 = 22 bytes; this buffer is one short, the next one fits exactly.
  std::vector<uint8_t> small(21);
  EXPECT_FALSE(p.serialize_into(small).ok());
  std::vector<uint8_t> exact(22);
  auto n = p.serialize_into(exact);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 22u);
}

TEST(RtpPacket, RefusesTruncatedAndMalformedInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  // Each case breaks one rule. For instance, 0x82 promises two CSRCs (8 bytes) where 4 follow, the
  // element byte 0x13 announces 3 + 1 = 4 bytes where its block has 3 left, and a last byte of 3
  // claims more padding than the 2 bytes after the header.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", bytes({0x80, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"version 1", bytes({0x40, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1})},
      {"csrc past end", bytes({0x82, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9})},
      {"extension header past end", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE})},
      {"extension length past end", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 1, 0, 0})},
      {"element past block", bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x13, 1, 2, 3})},
      {"padding zero", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 0})},
      {"padding past payload", bytes({0xA0, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 3})},
  };
  for (const auto& c : cases) {
    auto r = RtpPacket::parse(c.wire);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      // rfind at position 0 is a prefix test: each message must begin with "rtp: ".
      EXPECT_EQ(r.error().message.rfind("rtp: ", 0), 0u) << c.name;
    }
  }
}

TEST(RtpPacket, SkipsPaddingBytesBetweenExtensionElements) {
  // One-byte block: element id 1 (1 byte), a padding octet, element id 2 (2 bytes).
  auto wire =
      bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 0x10, 0xAA, 0x00, 0x21, 0xBB, 0xCC, 0, 0, 9});
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p.ok()) << p.error().message;
  // 0x21 is id 2 with 1 + 1 = 2 bytes of data. The two zeros after it fill the block to its two
  // words, which leaves 9 as the payload.
  ASSERT_EQ(p->header.extensions.size(), 2u);
  EXPECT_EQ(p->header.extensions[1].id, 2);
  EXPECT_EQ(p->header.extensions[1].data, bytes({0xBB, 0xCC}));
  EXPECT_EQ(p->payload, bytes({9}));
}

TEST(RtpPacket, AnEmptyTwoByteElementMayEndThePacket) {
  // Two-byte block of one word: two padding octets, then id 1 with no data as
  // the packet's last two bytes. (Built with library assertions, reaching for
  // the element's data used to index one past the packet.)
  auto wire = bytes({0x90, 0x60, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0x00, 0, 1, 0, 0, 1, 0});
  // 12 fixed bytes, 4 of extension header and 4 of block: the empty element's data would start at
  // index 20, the end of the packet.
  ASSERT_EQ(wire.size(), 20u);
  auto p = RtpPacket::parse(wire);
  ASSERT_TRUE(p.ok()) << p.error().message;
  ASSERT_EQ(p->header.extensions.size(), 1u);
  EXPECT_EQ(p->header.extensions[0].id, 1);
  EXPECT_TRUE(p->header.extensions[0].data.empty());
  EXPECT_TRUE(p->payload.empty());
}

TEST(RtpPacket, RewritesSsrcAndPayloadTypeKeepingTheMarker) {
  RtpPacket p;
  // The marker shares its byte with the payload type, so a careless rewrite of the type would
  // clear it.
  p.header.marker = true;
  p.header.payload_type = 96;
  p.header.ssrc = 1;
  auto wire = *p.serialize();
  ASSERT_TRUE(rewrite_rtp_ssrc_and_type(wire, 0xCAFEBABE, 102));
  auto back = *RtpPacket::parse(wire);
  EXPECT_TRUE(back.header.marker);
  EXPECT_EQ(back.header.payload_type, 102);
  EXPECT_EQ(back.header.ssrc, 0xCAFEBABEu);
  // Shorter than the 12-byte fixed header, so there is no SSRC to rewrite.
  std::vector<uint8_t> tiny(4, 0x80);
  EXPECT_FALSE(rewrite_rtp_ssrc_and_type(tiny, 1, 1));
}

TEST(RtpDemux, TellsRtcpFromRtpBySecondByte) {
  EXPECT_TRUE(is_rtcp_packet(bytes({0x80, 200})));
  EXPECT_TRUE(is_rtcp_packet(bytes({0x81, 206})));
  EXPECT_FALSE(is_rtcp_packet(bytes({0x80, 102})));
  // Marker plus type 102 gives 230, which must not be taken for an RTCP packet type such as 200 or
  // 206.
  EXPECT_FALSE(is_rtcp_packet(bytes({0x80, 0x80 | 102})));
  EXPECT_FALSE(is_rtcp_packet(bytes({0x80})));
}

TEST(RtpSequence, ComparesAcrossTheWrap) {
  // Going from 0xFFFF to 1 is a step of 2 modulo 65536, so 1 is the newer one; the other way round
  // the step is 65534.
  EXPECT_TRUE(sequence_newer(1, 0xFFFF));
  EXPECT_FALSE(sequence_newer(0xFFFF, 1));
  EXPECT_FALSE(sequence_newer(5, 5));
}

}  // namespace
}  // namespace rtc
