#pragma once
// RTP packets (fixed header, CSRCs, header extensions, padding) with parsing that
// never reads past its input and serialisation into a caller's buffer or a vector.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace rtc {

inline constexpr size_t kRtpFixedHeaderSize = 12;
// The profile word of one-byte header extensions, and of two-byte ones (low 4 bits: appbits).
inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteExtensionProfile = 0x1000;

// One header extension element: id 1..14 with 1..16 bytes fits the one-byte form;
// anything else is written in the two-byte form (id 1..255, 0..255 bytes).
struct RtpExtension {
  uint8_t id = 0;
  std::vector<uint8_t> data;
  bool operator==(const RtpExtension&) const = default;
};

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;  // 7 bits
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrcs;  // at most 15
  std::vector<RtpExtension> extensions;

  // The extension with `id`, or nothing.
  const RtpExtension* find_extension(uint8_t id) const;
  // Replaces or adds the extension with `id`.
  void set_extension(uint8_t id, std::span<const uint8_t> data);
  bool remove_extension(uint8_t id);

  // Bytes the header takes on the wire (fixed part, CSRCs, extension block).
  size_t size() const;
  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacket {
  RtpHeader header;
  std::vector<uint8_t> payload;
  // Padding bytes to append (0 = none); the last padding byte holds the count.
  uint8_t padding = 0;

  size_t size() const { return header.size() + payload.size() + padding; }

  // Writes the packet into `out`; returns the bytes written, or an error when `out`
  // is too small or a field is out of range (payload type > 127, more than 15 CSRCs,
  // an extension that fits neither form).
  base::Result<size_t> serialize_into(std::span<uint8_t> out) const;
  base::Result<std::vector<uint8_t>> serialize() const;

  // Parses one packet. Refuses anything that is not RTP version 2 or whose lengths
  // (CSRC count, extension length, padding count) run past the input.
  static base::Result<RtpPacket> parse(std::span<const uint8_t> bytes);
  bool operator==(const RtpPacket&) const = default;
};

// Only the fields needed to route a packet, read without copying the payload.
struct RtpHeaderView {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  size_t header_size = 0;   // offset of the payload
  size_t payload_size = 0;  // without padding
};
base::Result<RtpHeaderView> peek_rtp_header(std::span<const uint8_t> bytes);

// Rewrites SSRC and payload type of a serialised packet in place (false when it is
// too short to be RTP).
bool rewrite_rtp_ssrc_and_type(std::span<uint8_t> packet, uint32_t ssrc, uint8_t payload_type);

// Writes the two-byte value of the header extension `id` into a serialised packet
// of `length` bytes in place: over the element when it is there, else as a new
// element (the block and the payload behind it move up by at most
// kRtpStampGrowth bytes; `room` is the whole buffer). Returns the new length. Fails
// when the packet is not RTP, its extension block is of another profile or runs
// past it, `id` does not fit the block's form, or `room` is too small.
inline constexpr size_t kRtpStampGrowth = 8;
base::Result<size_t> stamp_rtp_extension(std::span<uint8_t> room, size_t length, uint8_t id, uint16_t value);
// The two-byte value of extension `id` in a serialised packet, if it has one.
std::optional<uint16_t> read_rtp_extension16(std::span<const uint8_t> packet, uint8_t id);

// True when a packet that shares its port with RTCP (rtcp-mux) is RTCP: its second
// byte (payload type with the marker bit) lies in 192..223.
bool is_rtcp_packet(std::span<const uint8_t> bytes);

// Sequence-number arithmetic modulo 2^16.
inline bool sequence_newer(uint16_t a, uint16_t b) { return a != b && static_cast<uint16_t>(a - b) < 0x8000; }

}  // namespace rtc
