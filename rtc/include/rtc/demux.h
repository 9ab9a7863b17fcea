#pragma once
// What arrived on the one socket a BUNDLEd, rtcp-muxed connection uses, told apart
// by the first byte as RFC 7983 lays out the ranges (and RTCP from RTP by the
// payload-type byte as RFC 5761 does).

#include <cstdint>
#include <span>

namespace rtc {

enum class PacketClass { unknown, stun, zrtp, dtls, turn_channel, rtp, rtcp };
const char* packet_class_name(PacketClass c);

// 0-3 STUN, 16-19 ZRTP, 20-63 DTLS, 64-79 TURN channel, 128-191 RTP or RTCP
// (RTCP when the second byte is 192-223); anything else, or an empty datagram, is unknown.
PacketClass classify_datagram(std::span<const uint8_t> datagram);

}  // namespace rtc
