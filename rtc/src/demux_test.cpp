/*
 * Runs classify_datagram over one table of datagrams and wanted classes, covering the edges of the
 * first-byte ranges and of the RTCP range in the second byte.
 */
#include "rtc/demux.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using rtc::PacketClass;

TEST(Demux, FirstByteRanges) {
  struct Case {
    std::vector<uint8_t> bytes;
    PacketClass want;
  };
  // Neighbours on both sides of a boundary are listed: 0x13 is 19, the last ZRTP value, and 0x14
  // is 20, the first DTLS one. In the same way 191 and 224 in the second byte stay RTP while 192
  // and 223 are RTCP.
  const Case cases[] = {
      {{}, PacketClass::unknown},
      {{0x00, 0x01}, PacketClass::stun},
      {{0x01, 0x01}, PacketClass::stun},
      {{0x03}, PacketClass::stun},
      {{0x04}, PacketClass::unknown},
      {{0x0F}, PacketClass::unknown},
      {{0x10}, PacketClass::zrtp},
      {{0x13}, PacketClass::zrtp},
      {{0x14, 0xFE, 0xFD}, PacketClass::dtls},  // change cipher spec
      {{0x16, 0xFE, 0xFD}, PacketClass::dtls},  // handshake
      {{0x3F}, PacketClass::dtls},
      {{0x40}, PacketClass::turn_channel},
      {{0x4F}, PacketClass::turn_channel},
      {{0x50}, PacketClass::unknown},
      {{0x7F}, PacketClass::unknown},
      {{0x80}, PacketClass::unknown},          // too short to tell RTP from RTCP
      {{0x80, 102}, PacketClass::rtp},         // H.264 payload type
      {{0x80, 0x80 | 102}, PacketClass::rtp},  // with the marker bit
      {{0x80, 111}, PacketClass::rtp},
      {{0x80, 200}, PacketClass::rtcp},  // sender report
      {{0x81, 201}, PacketClass::rtcp},  // receiver report
      {{0x81, 205}, PacketClass::rtcp},  // transport feedback
      {{0x81, 206}, PacketClass::rtcp},  // payload-specific feedback
      {{0x80, 191}, PacketClass::rtp},
      {{0x80, 192}, PacketClass::rtcp},
      {{0x80, 223}, PacketClass::rtcp},
      {{0x80, 224}, PacketClass::rtp},
      {{0xBF, 200}, PacketClass::rtcp},
      {{0xC0, 200}, PacketClass::unknown},
      {{0xFF}, PacketClass::unknown},
  };
  for (const auto& c : cases) {
    // The conditional yields an int, so the byte prints as a number, and -1 stands for an empty
    // datagram.
    EXPECT_EQ(rtc::classify_datagram(c.bytes), c.want)
        << "first byte " << (c.bytes.empty() ? -1 : c.bytes[0]) << " got "
        << rtc::packet_class_name(rtc::classify_datagram(c.bytes));
  }
}

}  // namespace
