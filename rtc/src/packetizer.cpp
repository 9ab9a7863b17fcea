#include "rtc/packetizer.h"

#include <random>
#include <string>

#include "src/byte_io.h"

namespace rtc {
namespace {

constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
constexpr uint8_t kNalAud = 9;
constexpr uint8_t kNalFiller = 12;
constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalFuA = 28;

// Offset of the next 00 00 01 at or after `from`, or npos.
size_t find_start_code(std::span<const uint8_t> b, size_t from) {
  for (size_t i = from; i + 3 <= b.size(); ++i) {
    if (b[i + 2] > 1) {
      i += 2;  // none of the three bytes starting at i, i+1, i+2 can begin a code
      continue;
    }
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return i;
  }
  return std::span<const uint8_t>::extent;
}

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

void H264Payloader::emit(size_t limit, std::span<const uint8_t> nal, std::vector<std::vector<uint8_t>>& out) {
  if (nal.size() <= limit) {
    out.emplace_back(nal.begin(), nal.end());
    return;
  }
  // FU-A: indicator (F, NRI, type 28), header (S, E, type), then a slice of the body.
  uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kNalFuA);
  uint8_t type = nal[0] & 0x1F;
  size_t per = limit - 2;
  size_t pos = 1;
  while (pos < nal.size()) {
    size_t take = std::min(per, nal.size() - pos);
    std::vector<uint8_t> frag;
    frag.reserve(2 + take);
    uint8_t header = type;
    if (pos == 1) header |= 0x80;
    if (pos + take == nal.size()) header |= 0x40;
    frag.push_back(indicator);
    frag.push_back(header);
    frag.insert(frag.end(), nal.begin() + static_cast<ptrdiff_t>(pos), nal.begin() + static_cast<ptrdiff_t>(pos + take));
    out.push_back(std::move(frag));
    pos += take;
  }
}

void H264Payloader::emit_parameter_sets(size_t limit, std::vector<std::vector<uint8_t>>& out) {
  size_t stap_size = 1 + 2 + sps_.size() + 2 + pps_.size();
  if (stap_size <= limit && sps_.size() <= 0xFFFF && pps_.size() <= 0xFFFF) {
    std::vector<uint8_t> stap;
    stap.reserve(stap_size);
    uint8_t f = (sps_[0] | pps_[0]) & 0x80;
    uint8_t nri = std::max(sps_[0] & 0x60, pps_[0] & 0x60);
    stap.push_back(static_cast<uint8_t>(f | nri | kNalStapA));
    for (const auto* set : {&sps_, &pps_}) {
      stap.push_back(static_cast<uint8_t>(set->size() >> 8));
      stap.push_back(static_cast<uint8_t>(set->size()));
      stap.insert(stap.end(), set->begin(), set->end());
    }
    out.push_back(std::move(stap));
  } else {
    // Too large to aggregate: each goes on its own.
    emit(limit, sps_, out);
    emit(limit, pps_, out);
  }
  sps_.clear();
  pps_.clear();
}

base::Result<std::vector<std::vector<uint8_t>>> H264Payloader::payload(size_t limit, std::span<const uint8_t> unit) {
  if (limit <= 2) return base::fail("h264: a payload limit of " + std::to_string(limit) + " bytes leaves no room for a fragment");
  std::vector<std::vector<uint8_t>> out;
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
        sps_.assign(nal.begin(), nal.end());
        continue;
      case kNalPps:
        pps_.assign(nal.begin(), nal.end());
        continue;
      default:
        break;
    }
    if (!sps_.empty() && !pps_.empty()) emit_parameter_sets(limit, out);
    emit(limit, nal, out);
  }
  return out;
}

base::Result<std::vector<std::vector<uint8_t>>> OpusPayloader::payload(size_t limit, std::span<const uint8_t> unit) {
  std::vector<std::vector<uint8_t>> out;
  if (unit.empty()) return out;
  if (unit.size() > limit)
    return base::fail("opus: a packet of " + std::to_string(unit.size()) + " bytes does not fit a payload of " +
                      std::to_string(limit) + " bytes");
  out.emplace_back(unit.begin(), unit.end());
  return out;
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
  if (mtu_ <= kRtpFixedHeaderSize) return base::fail("rtp: an MTU of " + std::to_string(mtu_) + " bytes leaves no room for a payload");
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
  timestamp_ += samples;
  return packets;
}

}  // namespace rtc
