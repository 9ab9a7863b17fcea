/*
 * Cuts encoded media units into RTP payloads and numbers them into packets. An H.264 unit is split
 * at its Annex B start codes, and each NAL unit that is kept reaches a PayloadSink whole or as
 * FU-A fragments, while a held SPS and PPS pair goes ahead in a STAP-A if it fits. The sink
 * decides where the bytes land: in vectors for packetize(), or behind a ready header in an
 * RtpBatch for packetize_into(). Both routes share the payloader's held parameter sets and the
 * packetizer's sequence number and timestamp, so units must come in stream order.
 */
#include "rtc/packetizer.h"

#include <cstring>
#include <random>
#include <string>

#include "rtc/src/byte_io.h"

namespace rtc {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;

// Offset of the next 00 00 01 at or after `from`, or npos. Looks for the 01 with
// memchr (start codes are rare, and memchr is fast on the bytes between them).
size_t find_start_code(std::span<const uint8_t> b, size_t from) {
  // The search starts at from + 2, the earliest place for the 01 of a code that begins at `from`,
  // so a match cannot reach back before `from`. In 65 00 00 01 searched from 0, the 01 is hit at 3
  // and the result is 1.
  const uint8_t* p = b.data();
  for (size_t i = from + 2; i < b.size();) {
    const void* hit = std::memchr(p + i, 1, b.size() - i);
    if (!hit) break;
    const size_t j = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    if (p[j - 1] == 0 && p[j - 2] == 0) return j - 2;
    i = j + 1;
  }
  return std::span<const uint8_t>::extent;
}

// A NAL unit cannot end in a zero byte, so zeros at its end are padding or the first byte of a
// four-byte start code, which the three-byte search leaves behind.
std::span<const uint8_t> trim_trailing_zeros(std::span<const uint8_t> nal) {
  size_t n = nal.size();
  while (n > 0 && nal[n - 1] == 0) --n;
  return nal.first(n);
}

uint32_t random_u32() {
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

}  // namespace

// The spans point into `buffer` and are good only as long as its bytes are. Bytes ahead of the
// first start code are dropped, and so is a NAL unit that is empty after trimming, so callers may
// read nal[0].
std::vector<std::span<const uint8_t>> split_annex_b(std::span<const uint8_t> buffer) {
  std::vector<std::span<const uint8_t>> out;
  constexpr size_t npos = std::span<const uint8_t>::extent;
  size_t code = find_start_code(buffer, 0);
  if (code == npos) {
    auto nal = trim_trailing_zeros(buffer);
    if (!nal.empty()) out.push_back(nal);
    return out;
  }
  while (code != npos) {
    size_t start = code + 3;
    size_t next = find_start_code(buffer, start);
    size_t end = next == npos ? buffer.size() : next;
    auto nal = trim_trailing_zeros(buffer.subspan(start, end - start));
    if (!nal.empty()) out.push_back(nal);
    code = next;
  }
  return out;
}

namespace {

// Collects payloads into vectors of their own.
class VectorSink final : public PayloadSink {
 public:
  explicit VectorSink(std::vector<std::vector<uint8_t>>& out) : out_(out) {}
  base::Status add(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    auto& p = out_.emplace_back();
    p.reserve(head.size() + body.size());
    p.insert(p.end(), head.begin(), head.end());
    p.insert(p.end(), body.begin(), body.end());
    return {};
  }

 private:
  std::vector<std::vector<uint8_t>>& out_;
};

}  // namespace

base::Result<std::vector<std::vector<uint8_t>>> Payloader::payload(size_t limit, std::span<const uint8_t> unit) {
  std::vector<std::vector<uint8_t>> out;
  VectorSink sink(out);
  BT_TRY_VOID(payload_into(limit, unit, sink));
  return out;
}

// Needs a non-empty NAL unit and a limit above 2, which payload_into checks; otherwise limit - 2
// would be zero or wrap.
base::Status H264Payloader::emit(size_t limit, std::span<const uint8_t> nal, PayloadSink& sink) {
  if (nal.size() <= limit) return sink.add({}, nal);
  // FU-A: indicator (F, NRI, type 28), header (S, E, type), then a slice of the body.
  const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kNalFuA);
  const uint8_t type = nal[0] & 0x1F;
  const size_t per = limit - 2;
  // The NAL header is skipped because the two FU-A bytes carry its bits. With a limit of 10, a
  // 20-byte NAL unit has 19 bytes left to send, cut as 8, 8 and 3. A NAL unit that gets here has
  // more than `per` bytes after its header, so the start and end bits never meet in one fragment.
  size_t pos = 1;
  while (pos < nal.size()) {
    size_t take = std::min(per, nal.size() - pos);
    uint8_t head[2] = {indicator, type};
    if (pos == 1) head[1] |= 0x80;
    if (pos + take == nal.size()) head[1] |= 0x40;
    BT_TRY_VOID(sink.add(head, nal.subspan(pos, take)));
    pos += take;
  }
  return {};
}

base::Status H264Payloader::emit_parameter_sets(size_t limit, PayloadSink& sink) {
  // One STAP-A header byte, then a two-byte big-endian length ahead of each set. Both sets must be
  // non-empty, as their first bytes are read below.
  size_t stap_size = 1 + 2 + sps_.size() + 2 + pps_.size();
  base::Status s;
  if (stap_size <= limit && sps_.size() <= 0xFFFF && pps_.size() <= 0xFFFF) {
    stap_.clear();
    uint8_t f = (sps_[0] | pps_[0]) & 0x80;
    // The aggregate takes the higher importance of the two, and its F bit is set if either set has
    // it.
    uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
    stap_.push_back(static_cast<uint8_t>(f | nri | kNalStapA));
    for (const auto* set : {&sps_, &pps_}) {
      stap_.push_back(static_cast<uint8_t>(set->size() >> 8));
      stap_.push_back(static_cast<uint8_t>(set->size()));
      stap_.insert(stap_.end(), set->begin(), set->end());
    }
    s = sink.add({}, stap_);
  } else {
    // Too large to aggregate: each goes on its own.
    s = emit(limit, sps_, sink);
    if (s) s = emit(limit, pps_, sink);
  }
  // Cleared whether or not the sink took them, so a pair is handed over once and the next one has
  // to arrive in full.
  sps_.clear();
  pps_.clear();
  return s;
}

base::Status H264Payloader::payload_into(size_t limit, std::span<const uint8_t> unit, PayloadSink& sink) {
  // FU-A spends two bytes on each fragment, so 3 is the smallest limit that still moves a byte of
  // the body.
  if (limit <= 2)
    return base::Error("h264: a payload limit of " + std::to_string(limit) + " bytes leaves no room for a fragment");
  for (auto nal : split_annex_b(unit)) {
    uint8_t type = nal[0] & 0x1F;
    // Types 0 and 24..31 are not H.264 NAL units an encoder writes (24..31 name RTP
    // packet kinds): sent as they are, a receiver would misread them.
    if (type == 0 || type >= kNalStapA) continue;
    switch (type) {
      case kNalAud:
      case kNalFiller:
        continue;
      case kNalSps:
        // A newer set replaces the held one. Sets outlive the call, so a unit may end with them
        // still waiting.
        sps_.assign(nal.begin(), nal.end());
        continue;
      case kNalPps:
        pps_.assign(nal.begin(), nal.end());
        continue;
      default:
        break;
    }
    // Decoders need the parameter sets before the slices that use them, so the pair goes ahead of
    // this NAL unit.
    if (!sps_.empty() && !pps_.empty()) BT_TRY_VOID(emit_parameter_sets(limit, sink));
    BT_TRY_VOID(emit(limit, nal, sink));
  }
  return {};
}

base::Status OpusPayloader::payload_into(size_t limit, std::span<const uint8_t> unit, PayloadSink& sink) {
  if (unit.empty()) return {};
  if (unit.size() > limit)
    return base::Error("opus: a packet of " + std::to_string(unit.size()) + " bytes does not fit a payload of " +
                       std::to_string(limit) + " bytes");
  return sink.add({}, unit);
}

Packetizer::Packetizer(size_t mtu, uint8_t payload_type, uint32_t ssrc, std::unique_ptr<Payloader> payloader,
                       uint32_t clock_rate, std::optional<uint16_t> start_sequence,
                       std::optional<uint32_t> start_timestamp)
    : mtu_(mtu),
      payload_type_(payload_type),
      ssrc_(ssrc),
      payloader_(std::move(payloader)),
      clock_rate_(clock_rate),
      sequence_(start_sequence.value_or(static_cast<uint16_t>(random_u32()))),
      timestamp_(start_timestamp.value_or(random_u32())) {}

base::Result<std::vector<RtpPacket>> Packetizer::packetize(std::span<const uint8_t> unit, uint32_t samples) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (mtu_ <= kRtpFixedHeaderSize)
    return base::fail("rtp: an MTU of " + std::to_string(mtu_) + " bytes leaves no room for a payload");
  // A failure returns here, before the sequence number or timestamp has moved.
  BT_TRY(auto payloads, payloader_->payload(mtu_ - kRtpFixedHeaderSize, unit));
  std::vector<RtpPacket> packets;
  packets.reserve(payloads.size());
  for (auto& p : payloads) {
    RtpPacket pkt;
    pkt.header.payload_type = payload_type_;
    pkt.header.sequence = sequence_++;
    pkt.header.timestamp = timestamp_;
    pkt.header.ssrc = ssrc_;
    pkt.payload = std::move(p);
    packets.push_back(std::move(pkt));
  }
  if (!packets.empty()) packets.back().header.marker = true;
  // Moves on even when the unit gave no packets, because its time has passed all the same.
  timestamp_ += samples;
  return packets;
}

namespace {

// Writes each payload behind a fixed header into the batch, numbering as it goes.
class BatchSink final : public PayloadSink {
 public:
  BatchSink(RtpBatch& batch, uint8_t payload_type, uint16_t sequence, uint32_t timestamp, uint32_t ssrc)
      : batch_(batch), sequence_(sequence) {
    // RTP version 2 with no padding, extension or CSRCs; the marker bit stays clear until
    // packetize_into sets it on the last packet.
    header_[0] = 0x80;
    header_[1] = payload_type & 0x7F;
    put_be32(header_ + 4, timestamp);
    put_be32(header_ + 8, ssrc);
  }
  base::Status add(std::span<const uint8_t> head, std::span<const uint8_t> body) override {
    put_be16(header_ + 2, sequence_);
    BT_TRY_VOID(batch_.append(header_, head, body));
    // Counted only after the append succeeded, so a refused packet uses up no number.
    ++sequence_;
    return {};
  }
  uint16_t sequence() const { return sequence_; }

 private:
  RtpBatch& batch_;
  uint16_t sequence_;
  uint8_t header_[kRtpFixedHeaderSize] = {};
};

}  // namespace

base::Status Packetizer::packetize_into(std::span<const uint8_t> unit, uint32_t samples, RtpBatch& batch) {
  if (mtu_ <= kRtpFixedHeaderSize)
    return base::Error("rtp: an MTU of " + std::to_string(mtu_) + " bytes leaves no room for a payload");
  if (batch.max_packet() < mtu_) return base::Error("rtp: the batch's packets are smaller than the MTU");
  const size_t before = batch.size();
  BatchSink sink(batch, payload_type_, sequence_, timestamp_, ssrc_);
  // The sink numbers from a copy of sequence_. On failure the batch is cut back to its earlier
  // size and neither sequence_ nor timestamp_ has changed.
  if (auto s = payloader_->payload_into(mtu_ - kRtpFixedHeaderSize, unit, sink); !s) {
    batch.truncate(before);
    return s;
  }
  if (batch.size() > before) batch.packet(batch.size() - 1)[1] |= 0x80;  // the marker
  sequence_ = sink.sequence();
  timestamp_ += samples;
  return {};
}

}  // namespace rtc
