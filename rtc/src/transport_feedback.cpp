/*
 * Numbers outgoing packets, notes when they leave and turns the far end's feedback into an arrival
 * or a loss per packet. A packet goes through next(), then sent(), then read(); all three share a
 * ring of kHistory entries under one mutex.
 */
#include "rtc/transport_feedback.h"
#include "rtc/src/sequence.h"

namespace rtc {

uint16_t TransportSequencer::next(uint32_t ssrc, uint16_t rtp_sequence, size_t size) {
  std::lock_guard lock(mutex_);
  const int64_t n = next_++;
  entries_[static_cast<size_t>(n) % kHistory] = Entry{n, ssrc, rtp_sequence, size, std::nullopt, false};
  return static_cast<uint16_t>(n);
}

void TransportSequencer::sent(uint16_t sequence, base::Instant at) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[sequence % kHistory];
  // The slot may hold another packet by now, so the low 16 bits must match; the first send time
  // stays.
  if (e.number >= 0 && static_cast<uint16_t>(e.number) == sequence && !e.sent) e.sent = at;
}

std::vector<PacketFeedback> TransportSequencer::read(const TransportFeedback& feedback) {
  std::vector<PacketFeedback> out;
  std::lock_guard lock(mutex_);
  // The reference time is 24 bits of 64 ms: about 12 days before it wraps. Read
  // next to the one before, so a wrap keeps the clock going up.
  int64_t reference = feedback.reference_time & 0xFFFFFF;
  if (reference_) reference = unwrap_counter(*reference_, static_cast<uint64_t>(reference), 24);
  reference_ = reference;
  int64_t arrival = reference * 64'000;
  for (const auto& status : feedback.packets) {
    // Runs before the skips below, because each delta builds on the received packet before it,
    // even one passed over.
    if (status.received) arrival += int64_t{status.delta_ticks} * 250;
    Entry& e = entries_[status.sequence % kHistory];
    if (e.number < 0 || static_cast<uint16_t>(e.number) != status.sequence || !e.sent || e.told) continue;
    e.told = true;
    PacketFeedback f{status.sequence, e.ssrc, e.rtp_sequence, e.size, *e.sent, std::nullopt};
    if (status.received) f.arrival_us = arrival;
    out.push_back(f);
  }
  return out;
}

}  // namespace rtc
