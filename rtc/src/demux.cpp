/*
 * Tells the protocols sharing one port apart by a datagram's first byte, with the second consulted
 * only to split RTP from RTCP.
 */
#include "rtc/demux.h"

namespace rtc {

const char* packet_class_name(PacketClass c) {
  switch (c) {
    case PacketClass::unknown:
      return "unknown";
    case PacketClass::stun:
      return "stun";
    case PacketClass::zrtp:
      return "zrtp";
    case PacketClass::dtls:
      return "dtls";
    case PacketClass::turn_channel:
      return "turn-channel";
    case PacketClass::rtp:
      return "rtp";
    case PacketClass::rtcp:
      return "rtcp";
  }
  return "unknown";
}

PacketClass classify_datagram(std::span<const uint8_t> d) {
  if (d.empty()) return PacketClass::unknown;
  uint8_t b = d[0];
  if (b <= 3) return PacketClass::stun;
  if (b >= 16 && b <= 19) return PacketClass::zrtp;
  if (b >= 20 && b <= 63) return PacketClass::dtls;
  if (b >= 64 && b <= 79) return PacketClass::turn_channel;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return PacketClass::unknown;
    uint8_t pt = d[1];
    // The whole second byte is compared, marker bit included: 200 lies within 192 to 223 and means
    // RTCP, while 0x80 | 102 is 230 and means RTP.
    return (pt >= 192 && pt <= 223) ? PacketClass::rtcp : PacketClass::rtp;
  }
  return PacketClass::unknown;
}

}  // namespace rtc
