/*
 * Recovers lost RTP packets from both ends of a stream. The responder copies outgoing packets into
 * a ring per SSRC and resends those named by incoming NACKs, within limits on age, repetition and
 * bytes. The generator records gaps in incoming sequence numbers, and its tick() asks for them
 * again until they arrive, grow too old or run out of requests. Streams take part only once bound
 * with "nack" feedback. Each class guards its state with a mutex and calls its sink after
 * releasing it.
 */
#include "rtc/nack.h"

#include <algorithm>
#include <random>

#include "rtc/reports.h"
#include "rtc/src/sequence.h"

namespace rtc {

NackResponder::NackResponder(size_t buffer_size, std::shared_ptr<const base::Clock> clock)
    : size_(buffer_size), clock_(clock ? std::move(clock) : base::system_clock_ptr()), ntp_(ntp_clock_for(clock_)) {
  // A power of two, so sequence numbers wrapping at 2^16 keep their slots.
  size_t p = 1;
  while (p < size_ && p < 65536) p <<= 1;
  // The mask size_ - 1 used for slot lookup relies on this rounding: 1000 becomes 1024, 0 becomes
  // 1, and anything above 65536 is capped there.
  size_ = p;
}

void NackResponder::bind_local_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) return;
  std::lock_guard lock(mutex_);
  // Binding an SSRC again empties its ring.
  streams_[info.ssrc].ring.assign(size_, Slot{});
}

void NackResponder::unbind_local_stream(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  streams_.erase(ssrc);
}

void NackResponder::on_outgoing_rtp(const RtpHeaderView& header, std::span<const uint8_t> wire) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(header.ssrc);
  if (it == streams_.end()) return;
  // Overwrites the packet sent size_ sequence numbers earlier, which can then no longer be resent.
  Slot& slot = it->second.ring[header.sequence & (size_ - 1)];
  const base::Instant now = clock_->now();
  slot.used = true;
  slot.resent = false;
  slot.sequence = header.sequence;
  slot.sent_at = now;
  slot.bytes.assign(wire.begin(), wire.end());
  // The byte budget is shared by the bound streams, not kept per SSRC.
  sent_.expire(now);
  sent_.add(now, wire.size());
}

void NackResponder::Window::add(base::Instant at, size_t bytes) {
  log.push_back(Spent{at, bytes});
  total += bytes;
}

// Entries are in time order, so the loop can stop at the first one still inside the window. total
// always equals the sum of the bytes left in log.
void NackResponder::Window::expire(base::Instant now) {
  while (!log.empty() && now - log.front().at >= kRateWindow) {
    total -= log.front().bytes;
    log.pop_front();
  }
}

// The caller must hold mutex_, as gap_ changes with incoming reports.
base::Duration NackResponder::max_age_locked() const {
  return std::clamp<base::Duration>(gap_ * kAgeRoundTrips, kMinResendAge, kMaxResendAge);
}

// A report that yields no round trip leaves the previous gap in place. The clamp keeps a reported
// round trip of zero from removing the wait between resends.
void NackResponder::note_round_trip(const ReportBlock& block, uint64_t ntp_now) {
  if (auto d = report_round_trip(block, ntp_now)) gap_ = std::clamp<base::Duration>(*d, kMinResendGap, kMaxResendGap);
}

void NackResponder::on_incoming_rtcp(std::span<const RtcpPacket> packets) {
  std::vector<std::vector<uint8_t>> again;
  {
    std::lock_guard lock(mutex_);
    const base::Instant now = clock_->now();
    // Reports are handled in a first pass, so NACKs in the same compound are judged by the newest
    // round trip wherever they stand in it.
    for (const auto& p : packets) {
      const std::vector<ReportBlock>* blocks = nullptr;
      if (const auto* rr = std::get_if<ReceiverReport>(&p)) blocks = &rr->reports;
      if (const auto* sr = std::get_if<SenderReport>(&p)) blocks = &sr->reports;
      if (blocks)
        for (const ReportBlock& b : *blocks)
          if (streams_.count(b.ssrc)) note_round_trip(b, ntp_());
    }
    // Both totals must be brought up to date before the budget check below reads them.
    sent_.expire(now);
    resent_bytes_.expire(now);
    const base::Duration max_age = max_age_locked();
    size_t compound_bytes = 0;
    for (const auto& p : packets) {
      const auto* nack = std::get_if<GenericNack>(&p);
      if (!nack) continue;
      auto it = streams_.find(nack->media_ssrc);
      if (it == streams_.end()) continue;
      for (uint16_t seq : nack->lost_sequences()) {
        Slot& slot = it->second.ring[seq & (size_ - 1)];
        // Sequence numbers share slots: with 1024 slots, 5 and 1029 both map to slot 5, so the
        // stored number must match exactly.
        if (!slot.used || slot.sequence != seq) continue;
        if (now - slot.sent_at > max_age) continue;                  // too late to be of use
        // This also drops a sequence named twice in one NACK, since the first mention has just set
        // last_resent to now.
        if (slot.resent && now - slot.last_resent < gap_) continue;  // an answer is still on its way
        const size_t bytes = slot.bytes.size();
        // Skips rather than stops, because a smaller packet later in the list may still fit.
        if (compound_bytes + bytes > kMaxResendPerCompound) continue;
        // With 10,000 bytes sent and 4,000 resent in the window, another 1,000 bytes just fits,
        // and any packet after that is refused.
        if ((resent_bytes_.total + bytes) * 2 > sent_.total) continue;  // half of what was sent, at most
        compound_bytes += bytes;
        resent_bytes_.add(now, bytes);
        slot.resent = true;
        slot.last_resent = now;
        again.push_back(slot.bytes);
      }
    }
    resent_ += again.size();
  }
  // The copies in again let the sink run without the lock, even if a slot is overwritten
  // meanwhile.
  for (const auto& bytes : again) sink_.resend_rtp(bytes);
}

uint64_t NackResponder::resent() const {
  std::lock_guard lock(mutex_);
  return resent_;
}

base::Duration NackResponder::resend_gap() const {
  std::lock_guard lock(mutex_);
  return gap_;
}

base::Duration NackResponder::max_resend_age() const {
  std::lock_guard lock(mutex_);
  return max_age_locked();
}

namespace {
uint32_t random_ssrc() {
  std::random_device rd;
  uint32_t v = rd();
  // Zero is kept out because the generator's constructor takes it to mean that no SSRC was given.
  return v ? v : 1;
}
}  // namespace

NackGenerator::NackGenerator(std::shared_ptr<const base::Clock> clock, std::chrono::milliseconds interval,
                             int max_requests, uint32_t sender_ssrc)
    : clock_(std::move(clock)),
      interval_(interval),
      max_requests_(max_requests),
      sender_ssrc_(sender_ssrc ? sender_ssrc : random_ssrc()) {}

void NackGenerator::bind_remote_stream(const StreamInfo& info) {
  if (!info.has_feedback("nack")) return;
  std::lock_guard lock(mutex_);
  // Binding an SSRC again keeps its recorded gaps, unlike in the responder.
  streams_.try_emplace(info.ssrc);
}

void NackGenerator::unbind_remote_stream(uint32_t ssrc) {
  std::lock_guard lock(mutex_);
  streams_.erase(ssrc);
}

void NackGenerator::on_incoming_rtp(const RtpPacket& packet) {
  std::lock_guard lock(mutex_);
  auto it = streams_.find(packet.header.ssrc);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  uint16_t seq = packet.header.sequence;
  // The first packet only sets the starting point; nothing before it counts as missing.
  if (!s.started) {
    s.started = true;
    s.highest = seq;
    return;
  }
  // Works on 64-bit numbers so that order survives the 16-bit wrap: if highest is 65534 and
  // sequence 1 unwraps to 65537, then 65535 and 65536 are recorded as missing.
  int64_t ext = unwrap_sequence(s.highest, seq);
  if (ext > s.highest) {
    // After a jump beyond kWindow, older gaps are dropped and the loop is bounded, so one packet
    // cannot add tens of thousands of entries.
    int64_t from = std::max(s.highest + 1, ext - kWindow);
    if (ext - s.highest > kWindow) s.missing.clear();
    for (int64_t m = from; m < ext; ++m) s.missing.emplace(m, 0);
    s.highest = ext;
  } else {
    // A late or resent packet closes its gap; for a duplicate there is nothing to erase.
    s.missing.erase(ext);
  }
  while (!s.missing.empty() && s.missing.begin()->first <= s.highest - kWindow) s.missing.erase(s.missing.begin());
}

std::vector<uint16_t> NackGenerator::missing(uint32_t ssrc) const {
  std::lock_guard lock(mutex_);
  std::vector<uint16_t> out;
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return out;
  for (const auto& [m, n] : it->second.missing)
    if (n < max_requests_) out.push_back(static_cast<uint16_t>(m));
  return out;
}

void NackGenerator::tick() {
  std::vector<RtcpPacket> nacks;
  {
    std::lock_guard lock(mutex_);
    auto now = clock_->now();
    // sent_once_ lets the first tick through, when last_sent_ holds no real time yet. The interval
    // restarts even when nothing is missing.
    if (sent_once_ && now - last_sent_ < interval_) return;
    sent_once_ = true;
    last_sent_ = now;
    for (auto& [ssrc, s] : streams_) {
      std::vector<uint16_t> seqs;
      for (auto it = s.missing.begin(); it != s.missing.end();) {
        seqs.push_back(static_cast<uint16_t>(it->first));
        // The sequence is already in this NACK when its count reaches the limit, so with a limit
        // of 3 it is asked for three times and then given up.
        if (++it->second >= max_requests_) {
          it = s.missing.erase(it);
        } else {
          ++it;
        }
      }
      if (!seqs.empty()) nacks.push_back(GenericNack{sender_ssrc_, ssrc, GenericNack::pairs_for(seqs)});
    }
  }
  if (nacks.empty()) return;
  auto wire = serialize_rtcp_compound(nacks);
  if (wire.ok()) sink_.send_rtcp(*wire);
}

InterceptorFactory nack_responder_factory(std::shared_ptr<const base::Clock> clock) {
  // Each call of the factory builds a separate responder with its own rings and budget; only the
  // clock is shared.
  return [clock] { return std::make_shared<NackResponder>(NackResponder::kDefaultBufferSize, clock); };
}

InterceptorFactory nack_generator_factory(std::shared_ptr<const base::Clock> clock) {
  return [clock] { return std::make_shared<NackGenerator>(clock); };
}

}  // namespace rtc
