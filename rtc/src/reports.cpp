/*
 * Builds RTCP sender and receiver reports from the RTP that passes by, and works out the round
 * trip from a report block. Both reporters keep state per SSRC under a mutex: a stream has to be
 * bound first, the packet callbacks then update it, and tick() turns it into reports once the
 * interval has passed. Packets of an unbound SSRC are ignored. Times are read before the lock is
 * taken, and the bytes go to the sink after it is released.
 */
#include "rtc/reports.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "rtc/src/sequence.h"

namespace rtc {

// The result is 32.32 fixed point, seconds in the high half and the fraction in the low half. Half
// a second, 500,000,000 ns, gives the fraction 0x80000000.
uint64_t ntp_from_unix_ns(int64_t unix_ns) {
  int64_t sec = unix_ns / 1'000'000'000;
  int64_t ns = unix_ns % 1'000'000'000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder: -1 ns
  // becomes second -1 plus 999,999,999 ns.
  if (ns < 0) {
    ns += 1'000'000'000;
    sec -= 1;
  }
  // ns is below 2^30 here, so the shift by 32 stays within 64 bits.
  uint64_t frac = (static_cast<uint64_t>(ns) << 32) / 1'000'000'000ull;
  return (static_cast<uint64_t>(sec + static_cast<int64_t>(kNtpUnixOffsetSeconds)) << 32) | frac;
}

uint64_t system_ntp_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ntp_from_unix_ns(ns.count());
}

// Any clock but the system one supplies NTP time from its own unix_ms(), in whole milliseconds, so
// that reports follow a substituted clock. The lambda holds a share of the clock and keeps it
// alive.
NtpClock ntp_clock_for(const std::shared_ptr<const base::Clock>& clock) {
  if (!clock || clock.get() == &base::system_clock()) return system_ntp_now;
  return [clock] { return ntp_from_unix_ns(clock->unix_ms() * 1'000'000); };
}

// Subtracts the report's send time and the peer's holding time from now, in units of 1/65536 s.
// With now at 0x00050000, the last report at 0x00020000 and a delay of 0x00028000, 0x8000 units
// are left, which is 500,000 microseconds.
std::optional<std::chrono::microseconds> report_round_trip(const ReportBlock& block, uint64_t ntp_now) {
  // Zero means that the peer has no sender report to refer to, so there is nothing to measure
  // from.
  if (block.last_sender_report == 0) return std::nullopt;
  const uint32_t units = ntp_middle32(ntp_now) - block.last_sender_report - block.delay_since_last_sender_report;
  // The subtraction is unsigned, so a slightly negative result wraps to nearly 2^32. The limit of
  // 60 s drops it along with overlong values.
  if (units > (uint32_t(60) << 16)) return std::nullopt;
  return std::chrono::microseconds(uint64_t(units) * 1'000'000 / 65536);
}

namespace {
uint32_t random_ssrc() {
  std::random_device rd;
  uint32_t v = rd();
  // Zero stands for "not given" in the ReceiverReporter constructor, so it is not used as an SSRC.
  return v ? v : 1;
}

// With no earlier report the next one is due at once.
bool due(const std::optional<base::Instant>& last, base::Instant now, std::chrono::milliseconds interval) {
  return !last || now - *last >= interval;
}
}  // namespace

// ---- sender reports ----

SenderReporter::SenderReporter(std::shared_ptr<const base::Clock> clock, NtpClock ntp,
                               std::chrono::milliseconds interval)
    : clock_(std::move(clock)), ntp_(std::move(ntp)), interval_(interval) {}

void SenderReporter::bind_local_stream(const StreamInfo& info) {
  std::lock_guard lock(mutex_);
  // Binding an SSRC again changes only its clock rate; its counters go on.
  streams_[info.ssrc].clock_rate = info.clock_rate;
}

void SenderReporter::unbind_local_stream(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  streams_.erase(ssrc);
}

void SenderReporter::on_outgoing_rtp(const RtpHeaderView& header, std::span<const uint8_t>) {
  auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto it = streams_.find(header.ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  s.sent = true;
  s.last_rtp = header.timestamp;
  s.last_time = now;
  s.packets += 1;
  s.octets += static_cast<uint32_t>(header.payload_size);
}

void SenderReporter::on_capture_time(uint32_t ssrc, uint32_t rtp_timestamp, base::Instant captured) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  // The flag stays set, so from the first capture time on the reports extrapolate from the capture
  // pair, even if later packets leave without a new one.
  it->second.captured = true;
  it->second.capture_rtp = rtp_timestamp;
  it->second.capture_time = captured;
}

std::optional<SenderReport> SenderReporter::report_locked(uint32_t ssrc, const Stream& s, base::Instant now,
                                                          uint64_t ntp) const {
  if (!s.sent) return std::nullopt;
  SenderReport sr;
  sr.ssrc = ssrc;
  sr.ntp_time = ntp;
  // The RTP time of `now`: from the last unit's capture where the writer said
  // when that was, else from the last packet's departure.
  const uint32_t from_rtp = s.captured ? s.capture_rtp : s.last_rtp;
  const base::Instant from_time = s.captured ? s.capture_time : s.last_time;
  // Whole seconds first so the product cannot overflow; a unit stamped ahead of
  // now (a clock step) moves the time back by as much.
  const int64_t e = std::chrono::duration_cast<std::chrono::nanoseconds>(now - from_time).count();
  const int64_t rate = s.clock_rate;
  // At 90,000 Hz, 1.5 s gives 90,000 + 500,000,000 * 90,000 / 1,000,000,000 = 135,000 ticks. For a
  // negative e both parts are negative, so they still add up.
  const int64_t ticks = (e / 1'000'000'000) * rate + (e % 1'000'000'000) * rate / 1'000'000'000;
  // Going through unsigned wraps modulo 2^32 as RTP timestamps do, so -90 ticks takes 90 off.
  sr.rtp_time = from_rtp + static_cast<uint32_t>(static_cast<uint64_t>(ticks));
  sr.packet_count = s.packets;
  sr.octet_count = s.octets;
  return sr;
}

std::optional<SenderReport> SenderReporter::report(uint32_t ssrc) const {
  auto now = clock_->now();
  uint64_t ntp = ntp_();
  std::lock_guard lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return std::nullopt;
  return report_locked(ssrc, it->second, now, ntp);
}

void SenderReporter::tick() {
  std::vector<RtcpPacket> reports;
  {
    auto now = clock_->now();
    uint64_t ntp = ntp_();
    std::lock_guard lock(mutex_);
    if (!due(last_sent_, now, interval_)) return;
    for (const auto& [ssrc, s] : streams_)
      if (auto sr = report_locked(ssrc, s, now, ntp)) reports.push_back(*sr);
    // last_sent_ stays as it was when nothing is reported, so the report remains due and goes out
    // at the first tick after a stream has sent.
    if (reports.empty()) return;
    last_sent_ = now;
  }
  // The lock is released by now, so a sink that calls back into this reporter does not deadlock.
  auto wire = serialize_rtcp_compound(reports);
  if (wire.ok()) sink_.send_rtcp(*wire);
}

// ---- receiver reports ----

ReceiverReporter::ReceiverReporter(std::shared_ptr<const base::Clock> clock, std::chrono::milliseconds interval,
                                   uint32_t sender_ssrc)
    : clock_(std::move(clock)), interval_(interval), sender_ssrc_(sender_ssrc ? sender_ssrc : random_ssrc()) {}

void ReceiverReporter::bind_remote_stream(const StreamInfo& info) {
  std::lock_guard lock(mutex_);
  streams_[info.ssrc].clock_rate = info.clock_rate;
}

void ReceiverReporter::unbind_remote_stream(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  streams_.erase(ssrc);
}

void ReceiverReporter::on_incoming_rtp(const RtpPacket& packet) {
  auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto it = streams_.find(packet.header.ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  uint16_t seq = packet.header.sequence;
  if (!s.started) {
    s.started = true;
    s.base_ext = s.highest_ext = seq;
  } else {
    int64_t ext = unwrap_sequence(s.highest_ext, seq);
    if (ext > s.highest_ext) s.highest_ext = ext;
    // A packet from before the first one seen lowers the base, so it counts as expected as well as
    // received. Otherwise it would hide a loss.
    if (ext < s.base_ext) s.base_ext = ext;
  }
  s.received += 1;
  if (s.clock_rate) {
    // Interarrival jitter in timestamp units (RFC 3550 A.8).
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // At 90,000 Hz the product of ns and rate outgrows a signed 64-bit integer after about 28
    // hours of clock time, hence the floating point.
    int64_t arrival = static_cast<int64_t>(static_cast<long double>(ns) * s.clock_rate / 1e9L);
    int64_t transit = arrival - static_cast<int64_t>(packet.header.timestamp);
    if (s.have_transit) {
      // Timestamps wrap at 2^32: take the difference modulo 2^32 as a signed number.
      int64_t d = static_cast<int32_t>(static_cast<uint32_t>(transit - s.last_transit));
      // A running average with a gain of 1/16: from a jitter of 0, a transit change of 160 units
      // gives 10.
      s.jitter += (std::fabs(static_cast<double>(d)) - s.jitter) / 16.0;
    }
    s.have_transit = true;
    s.last_transit = transit;
  }
}

void ReceiverReporter::on_incoming_rtcp(std::span<const RtcpPacket> packets) {
  auto now = clock_->now();
  std::lock_guard lock(mutex_);
  for (const auto& p : packets) {
    const auto* sr = std::get_if<SenderReport>(&p);
    if (!sr) continue;
    auto it = streams_.find(sr->ssrc);
    if (it == streams_.end()) continue;
    it->second.last_sr = ntp_middle32(sr->ntp_time);
    it->second.last_sr_time = now;
  }
}

// Taking a block changes the stream: it closes the loss interval, so fraction_lost covers what
// came since the previous block, whether take_block() or tick() took that one.
ReportBlock ReceiverReporter::block_locked(uint32_t ssrc, Stream& s, base::Instant now) {
  ReportBlock b;
  b.ssrc = ssrc;
  int64_t expected = s.highest_ext - s.base_ext + 1;
  // Duplicates count as received, so the loss can be negative. The field is 24-bit two's
  // complement, which sets the clamp below, and -1 is sent as 0xFFFFFF.
  int64_t lost = expected - static_cast<int64_t>(s.received);
  lost = std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF);
  b.total_lost = static_cast<uint32_t>(lost) & 0xFFFFFF;
  int64_t expected_interval = expected - s.expected_prior;
  int64_t received_interval = static_cast<int64_t>(s.received - s.received_prior);
  int64_t lost_interval = expected_interval - received_interval;
  // The fraction is in 1/256: 5 lost of 100 expected gives 1280 / 100 = 12. A total loss would
  // give 256, which the cap brings down to 255 to fit the byte.
  b.fraction_lost = (expected_interval <= 0 || lost_interval <= 0)
                        ? 0
                        : static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval));
  s.expected_prior = expected;
  s.received_prior = s.received;
  b.highest_sequence = static_cast<uint32_t>(s.highest_ext);
  b.jitter = static_cast<uint32_t>(s.jitter);
  b.last_sender_report = s.last_sr;
  if (s.last_sr) {
    auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - s.last_sr_time).count();
    // In units of 1/65536 s, so 1.5 s becomes 98,304. A negative time counts as zero.
    b.delay_since_last_sender_report = static_cast<uint32_t>(std::max<int64_t>(0, since) * 65536 / 1'000'000);
  }
  return b;
}

std::optional<ReportBlock> ReceiverReporter::take_block(uint32_t ssrc) {
  auto now = clock_->now();
  std::lock_guard lock(mutex_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end() || !it->second.started) return std::nullopt;
  return block_locked(ssrc, it->second, now);
}

void ReceiverReporter::tick() {
  ReceiverReport rr;
  rr.ssrc = sender_ssrc_;
  {
    auto now = clock_->now();
    std::lock_guard lock(mutex_);
    if (!due(last_sent_, now, interval_)) return;
    for (auto& [ssrc, s] : streams_) {
      if (!s.started) continue;
      // The count field in the RTCP header has five bits. Stopping before block_locked() leaves
      // the loss interval of an omitted stream open.
      if (rr.reports.size() == 31) break;
      rr.reports.push_back(block_locked(ssrc, s, now));
    }
    if (rr.reports.empty()) return;
    last_sent_ = now;
  }
  auto wire = serialize_rtcp(rr);
  if (wire.ok()) sink_.send_rtcp(*wire);
}

// Each call of the factory makes a separate reporter; they share only the clock.
InterceptorFactory receiver_report_factory(std::shared_ptr<const base::Clock> clock) {
  return [clock] { return std::make_shared<ReceiverReporter>(clock); };
}

InterceptorFactory sender_report_factory(std::shared_ptr<const base::Clock> clock) {
  return [clock] { return std::make_shared<SenderReporter>(clock, ntp_clock_for(clock)); };
}

}  // namespace rtc
