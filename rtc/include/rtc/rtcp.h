#pragma once
// RTCP: the packets a media sender and receiver exchange, parsed from and written to
// compound packets. Parsing is for outside input: it checks every length against the
// bytes it has and refuses what does not fit with a sentence naming the fault.
//
// Known kinds: sender report (200), receiver report (201), source description (202),
// goodbye (203), generic NACK (205/1), transport-wide feedback (205/15), picture loss
// (206/1) and full intra request (206/4). Everything else that is well framed
// (application packets, extended reports, REMB and other payload-specific feedback) is
// kept as an RtcpOther so readers can skip it.
//
// Where each is defined:
// - the common header, compound packets and padding: RFC 3550 section 6.1 and 6.4.1;
// - SR, RR and the report block: RFC 3550 section 6.4.1 and 6.4.2; SDES: 6.5 (CNAME
//   6.5.1); BYE: 6.6; APP: 6.7;
// - the feedback header (RTPFB 205, PSFB 206, FMT): RFC 4585 section 6.1; generic NACK:
//   6.2.1; PLI: 6.3.1; application-layer feedback (FMT 15, where REMB lives): 6.4;
// - FIR: RFC 5104 section 4.3.1;
// - transport-wide feedback: draft-holmer-rmcat-transport-wide-cc-extensions-01
//   section 3.1 (its status chunks and receive deltas);
// - extended reports (kept as RtcpOther): RFC 3611.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace rtc {

// Packet types (RFC 3550 section 12.1, RFC 4585 section 6.1).
inline constexpr uint8_t kRtcpSenderReport = 200;
inline constexpr uint8_t kRtcpReceiverReport = 201;
inline constexpr uint8_t kRtcpSourceDescription = 202;
inline constexpr uint8_t kRtcpGoodbye = 203;
inline constexpr uint8_t kRtcpApplication = 204;
inline constexpr uint8_t kRtcpTransportFeedback = 205;  // RTPFB
inline constexpr uint8_t kRtcpPayloadFeedback = 206;    // PSFB

// Feedback message types, the header's FMT field (RFC 4585 section 6.1).
inline constexpr uint8_t kFmtGenericNack = 1;
inline constexpr uint8_t kFmtTransportWide = 15;
inline constexpr uint8_t kFmtPictureLoss = 1;
inline constexpr uint8_t kFmtFullIntraRequest = 4;  // RFC 5104 section 4.3.1
inline constexpr uint8_t kFmtApplicationLayer = 15;  // REMB and friends

// One reception report block (24 bytes; RFC 3550 section 6.4.1).
struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t total_lost = 0;  // the 24-bit field as sent (signed on the wire)
  uint32_t highest_sequence = 0;  // extended highest sequence number received
  uint32_t jitter = 0;  // in RTP timestamp units (RFC 3550 section 6.4.1, A.8)
  uint32_t last_sender_report = 0;  // LSR: middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sender_report = 0;  // DLSR, in 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

// RFC 3550 section 6.4.1.
struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point, seconds since 1900 (RFC 3550 section 4)
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const SenderReport&) const = default;
};

// RFC 3550 section 6.4.2.
struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> reports;
  bool operator==(const ReceiverReport&) const = default;
};

// RFC 3550 section 6.5: chunks of items, each chunk ended by null octets to a word.
struct SdesItem {
  uint8_t type = 1;  // 1 = CNAME (RFC 3550 section 6.5.1)
  std::string text;
  bool operator==(const SdesItem&) const = default;
};
struct SdesChunk {
  uint32_t ssrc = 0;
  std::vector<SdesItem> items;
  bool operator==(const SdesChunk&) const = default;
};
struct SourceDescription {
  std::vector<SdesChunk> chunks;
  bool operator==(const SourceDescription&) const = default;
};

// RFC 3550 section 6.6.
struct Goodbye {
  std::vector<uint32_t> sources;
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// Generic NACK (RFC 4585 section 6.2.1): each pair names a lost packet id and a
// bitmask of the 16 after it.
struct NackPair {
  uint16_t packet_id = 0;
  uint16_t lost_bitmask = 0;
  bool operator==(const NackPair&) const = default;
};
struct GenericNack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<NackPair> pairs;
  // Every sequence number the pairs name, in order.
  std::vector<uint16_t> lost_sequences() const;
  // Pairs covering `sequences` (taken in the order given).
  static std::vector<NackPair> pairs_for(std::span<const uint16_t> sequences);
  bool operator==(const GenericNack&) const = default;
};

// RFC 4585 section 6.3.1: no FCI.
struct PictureLossIndication {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  bool operator==(const PictureLossIndication&) const = default;
};

// RFC 5104 section 4.3.1: one entry per stream asked for a decoder refresh.
struct FirEntry {
  uint32_t ssrc = 0;
  uint8_t sequence = 0;
  bool operator==(const FirEntry&) const = default;
};
struct FullIntraRequest {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;  // 0 by the rules; the entries name the streams
  std::vector<FirEntry> entries;
  bool operator==(const FullIntraRequest&) const = default;
};

// Transport-wide congestion-control feedback: which transport sequence numbers
// arrived and when. Deltas are in 250-microsecond units; a lost packet has no delta
// (draft-holmer-rmcat-transport-wide-cc-extensions-01 section 3.1).
struct TransportPacketStatus {
  uint16_t sequence = 0;
  bool received = false;
  int32_t delta_ticks = 0;  // 250 us units, relative to the previous received packet
  bool operator==(const TransportPacketStatus&) const = default;
};
struct TransportFeedback {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  int32_t reference_time = 0;  // 24-bit signed, in 64 ms units
  uint8_t feedback_count = 0;
  std::vector<TransportPacketStatus> packets;  // base_sequence onwards, one per status
  bool operator==(const TransportFeedback&) const = default;
};

// A well-framed packet of another kind, kept whole (header included).
struct RtcpOther {
  uint8_t packet_type = 0;
  uint8_t count_or_format = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RtcpOther&) const = default;
};

using RtcpPacket = std::variant<SenderReport, ReceiverReport, SourceDescription, Goodbye, GenericNack,
                                PictureLossIndication, FullIntraRequest, TransportFeedback, RtcpOther>;

// Statuses the transport-wide feedback packets of one compound keep together;
// those a peer claims beyond are left out of `packets`. (More than this stack
// sends in a second at its highest rates.)
inline constexpr size_t kMaxFeedbackStatuses = 16384;

// Parses a compound packet (one or more RTCP packets back to back).
base::Result<std::vector<RtcpPacket>> parse_rtcp_compound(std::span<const uint8_t> bytes);

// Writes one packet, or several as a compound. Fails when a field does not fit
// (more than 31 report blocks, an SDES text over 255 bytes, ...).
base::Result<std::vector<uint8_t>> serialize_rtcp(const RtcpPacket& packet);
base::Result<std::vector<uint8_t>> serialize_rtcp_compound(std::span<const RtcpPacket> packets);

// The SSRCs a packet is about (report blocks, media SSRC of feedback, FIR entries);
// used to route RTCP to the sender of a stream.
std::vector<uint32_t> rtcp_media_ssrcs(const RtcpPacket& packet);

}  // namespace rtc
