#pragma once
// Packetizers: one encoded unit in, RTP packets out, for a given largest packet size.
//
// A Payloader cuts one unit into RTP payloads no larger than a limit (the packet
// size less the 12-byte header), handing each to a sink as it is cut, as a short
// head (an aggregation or fragment header) and a body that points into the unit, so
// the bytes are copied once, by the sink. A Packetizer wraps the payloads into RTP packets of
// one stream: payload type, SSRC, a sequence number that starts at a random value and
// a timestamp that starts at a random value and moves only by skip() and by the
// samples given to packetize(). Every packet of one unit carries the same timestamp;
// the last one has the marker bit set.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtc/rtp.h"
#include "rtc/rtp_batch.h"

namespace rtc {

inline constexpr size_t kDefaultMtu = 1200;

// Takes payloads as they are cut: `head` followed by `body` is one payload. The
// spans are valid only during the call.
class PayloadSink {
 public:
  virtual ~PayloadSink() = default;
  virtual base::Status add(std::span<const uint8_t> head, std::span<const uint8_t> body) = 0;
};

class Payloader {
 public:
  virtual ~Payloader() = default;
  // Hands the payloads of one unit to `sink` in order, each at most `limit` bytes;
  // none when the unit gives none. A failure of the payloader comes before any
  // payload; a failure of the sink stops the cutting and is returned.
  virtual base::Status payload_into(size_t limit, std::span<const uint8_t> unit, PayloadSink& sink) = 0;
  // The same payloads, each in a vector of its own.
  base::Result<std::vector<std::vector<uint8_t>>> payload(size_t limit, std::span<const uint8_t> unit);
};

// H.264 in packetization mode 1 (non-interleaved) from Annex B input. The unit is
// split at its start codes; trailing zero bytes of each NAL unit are dropped.
// Access unit delimiters (type 9) and filler data (type 12) are dropped, and so are
// types 0 and 24..31, which no encoder writes and a receiver would misread. Sequence and
// picture parameter sets (7, 8) are held back; once both are held they go out together
// in one STAP-A ahead of the next other NAL unit (a later set replaces a held one of
// its kind). A NAL unit of up to `limit` bytes is one packet, a larger one is cut
// into FU-A fragments. Bytes before the first start code are ignored; a unit with no
// start code at all is taken as one NAL unit.
class H264Payloader final : public Payloader {
 public:
  base::Status payload_into(size_t limit, std::span<const uint8_t> unit, PayloadSink& sink) override;

  bool holds_sps() const { return !sps_.empty(); }
  bool holds_pps() const { return !pps_.empty(); }

 private:
  base::Status emit(size_t limit, std::span<const uint8_t> nal, PayloadSink& sink);
  base::Status emit_parameter_sets(size_t limit, PayloadSink& sink);
  std::vector<uint8_t> sps_;
  std::vector<uint8_t> pps_;
  std::vector<uint8_t> stap_;  // the aggregation packet being built (its room is kept)
};

// Opus: one Opus packet per RTP packet; an empty unit gives none, a unit larger than
// the limit is refused (it cannot be split).
class OpusPayloader final : public Payloader {
 public:
  base::Status payload_into(size_t limit, std::span<const uint8_t> unit, PayloadSink& sink) override;
};

// The NAL units of an Annex B buffer (views into it), in order, empty ones left out.
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> buffer);

class Packetizer {
 public:
  // `start_sequence` / `start_timestamp`: nothing picks a random value.
  Packetizer(size_t mtu, uint8_t payload_type, uint32_t ssrc, std::unique_ptr<Payloader> payloader, uint32_t clock_rate,
             std::optional<uint16_t> start_sequence = std::nullopt,
             std::optional<uint32_t> start_timestamp = std::nullopt);

  // Adds `ticks` to the timestamp (wrapping).
  void skip(uint32_t ticks) { timestamp_ += ticks; }
  // Packets for one unit, all with the current timestamp; then the timestamp moves on
  // by `samples`. Fails when the payloader fails or the MTU leaves no room.
  base::Result<std::vector<RtpPacket>> packetize(std::span<const uint8_t> unit, uint32_t samples);
  // The same packets, written in wire form straight into `batch` behind what it
  // holds (its slots must take the MTU). On failure the batch, the sequence number
  // and the timestamp are left as they were.
  base::Status packetize_into(std::span<const uint8_t> unit, uint32_t samples, RtpBatch& batch);

  uint32_t timestamp() const { return timestamp_; }
  uint16_t next_sequence() const { return sequence_; }
  uint32_t ssrc() const { return ssrc_; }
  uint8_t payload_type() const { return payload_type_; }
  uint32_t clock_rate() const { return clock_rate_; }
  size_t mtu() const { return mtu_; }

 private:
  size_t mtu_;
  uint8_t payload_type_;
  uint32_t ssrc_;
  std::unique_ptr<Payloader> payloader_;
  uint32_t clock_rate_;
  uint16_t sequence_;
  uint32_t timestamp_;
};

}  // namespace rtc
