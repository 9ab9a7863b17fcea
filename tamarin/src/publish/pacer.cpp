/*
 * Spreads the packets of each media unit over time instead of sending them in one burst. write()
 * copies a unit into a queue, and a byte budget that grows with the current rate decides how much
 * leaves at once; run_batch() sends the rest later and arm() sets when. Resent packets go through
 * the same budget, but just with what the held units can spare. Public calls and run_batch() take
 * the mutex and the helpers rely on it being held, so both outlets are called under the lock.
 */
#include "tamarin/src/publish/pacer.h"

#include <algorithm>
#include <limits>

namespace tamarin {

namespace {

// Copies packet i of `from` to the end of `to`, keeping its payload size.
void copy_packet(const rtc::RtpBatch& from, size_t i, rtc::RtpBatch& to) {
  auto p = from.packet(i);
  const size_t payload = std::min(from.payload_size(i), p.size());
  (void)to.append(p.first(p.size() - payload), {}, p.last(payload));
}

double seconds(Pacer::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::shared_ptr<Pacer> Pacer::create(asio::io_context& io, PacketOutlet next, PacerSettings settings,
                                     std::shared_ptr<const base::Clock> clock) {
  return std::shared_ptr<Pacer>(new Pacer(&io, std::move(next), settings, std::move(clock)));
}

// Without an io_context there is no timer: the owner has to read next_batch_at() and call
// run_batch() at that time.
std::shared_ptr<Pacer> Pacer::create_unscheduled(PacketOutlet next, PacerSettings settings,
                                                 std::shared_ptr<const base::Clock> clock) {
  return std::shared_ptr<Pacer>(new Pacer(nullptr, std::move(next), settings, std::move(clock)));
}

Pacer::Pacer(asio::io_context* io, PacketOutlet next, PacerSettings settings, std::shared_ptr<const base::Clock> clock)
    : next_(std::move(next)), settings_(settings), clock_(clock ? std::move(clock) : base::system_clock_ptr()) {
  if (io) timer_.emplace(*io);
}

Pacer::~Pacer() = default;

double Pacer::rate_bytes_per_s(Clock::time_point now) const {
  double bits = target_bps_;
  // A target of 0 means none is set, and the rate is measured from what was handed in.
  if (bits == 0 && !handed_.empty()) {
    // What was handed in over the window; a window not yet filled counts as at
    // least a quarter of it, so the first keyframe is not read as the whole rate.
    const double span = seconds(now - handed_.front().first);
    const double least = seconds(settings_.window) / 4;
    // With a window of one second and a first unit of 50,000 bytes, the span is 0 and the divisor
    // 0.25 s, giving 1.6 Mbit/s.
    bits = handed_bytes_ * 8.0 / std::max(span, least);
  }
  double rate = settings_.multiplier * std::max<double>(bits, settings_.floor_bps) / 8;
  // Never hold a packet back for longer than max_queue, nor past its unit's
  // time: each unit leaves, with all that is ahead of it, by its limit. A unit
  // already past its send-by time is not hurried to: it is dropped instead.
  double ahead = 0;
  for (const Held& h : queue_) {
    if (h.send_by && now > *h.send_by) continue;
    for (size_t i = h.next; i < h.packets.size(); ++i) ahead += double(h.packets.packet(i).size());
    auto limit = h.handed + settings_.max_queue;
    if (h.send_by) limit = std::min(limit, *h.send_by);
    // No less than one interval, as batches come no closer together; it also keeps the division
    // away from zero.
    const double left_s = seconds(std::max<Clock::duration>(limit - now, settings_.interval));
    // If 30,000 bytes up to and including this unit are due in 100 ms, the rate rises to at least
    // 300,000 bytes per second.
    rate = std::max(rate, ahead / left_s);
  }
  return rate;
}

// The tightest unit decides. With a budget of 2000, 100,000 bytes per second, 50 ms to the limit
// and 6000 bytes ahead, 2000 + 5000 - 6000 leaves 1000. With nothing held the result is infinite.
double Pacer::spare_for_resends(Clock::time_point now, double rate) const {
  double spare = std::numeric_limits<double>::infinity();
  double ahead = 0;
  for (const Held& h : queue_) {
    for (size_t i = h.next; i < h.packets.size(); ++i) ahead += double(h.packets.packet(i).size());
    auto limit = h.handed + settings_.max_queue;
    if (h.send_by) limit = std::min(limit, *h.send_by);
    // What leaves by the unit's limit (a batch early, as batches come no closer
    // than that): the budget now and the rate until then.
    limit -= settings_.interval;
    const double by_limit = budget_ + rate * seconds(std::max<Clock::duration>(limit - now, Clock::duration{}));
    spare = std::min(spare, by_limit - ahead);
  }
  return spare;
}

void Pacer::refill(Clock::time_point now, double rate) {
  const double cap = rate * seconds(settings_.burst);
  if (!refilled_) {
    budget_ = cap;
  } else {
    budget_ += rate * seconds(now - *refilled_);
    // Idle time does not pile up beyond one burst, though the cap is no lower than one MTU.
    budget_ = std::min(budget_, std::max(cap, double(rtc::kDefaultMtu)));
  }
  refilled_ = now;
}

void Pacer::drain_resends(Clock::time_point now, double rate) {
  double spare = spare_for_resends(now, rate);
  while (!resends_.empty() && budget_ > 0) {
    Resend& r = resends_.front();
    // Waited so long that its answer would come too late to be of use.
    if (now - r.asked > settings_.resend_hold || !resend_outlet_) {
      stats_.resends_dropped += 1;
      resends_.pop_front();
      continue;
    }
    const double bytes = double(r.bytes.size());
    if (bytes > spare) return;  // the held units need what is left
    spare -= bytes;
    budget_ -= bytes;
    stats_.resent += 1;
    // Moved out before the pop, which destroys the element that r refers to.
    Resend out = std::move(r);
    resends_.pop_front();
    resend_outlet_(out.bytes);
  }
}

// The emptied entry goes to spare_, where write() picks it up again.
void Pacer::retire_front() {
  Held& h = queue_.front();
  h.packets.clear();
  h.next = 0;
  spare_.push_back(std::move(h));
  queue_.pop_front();
}

// Searches the whole queue, since a unit without a send-by time may stand before a late one. The
// result is set if the dropped unit is the caller's; callers without a unit pass 0.
std::optional<rtc::RtpBatchWrite> Pacer::drop_late(Clock::time_point now, uint64_t unit) {
  std::optional<rtc::RtpBatchWrite> mine;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (!it->send_by || now <= *it->send_by) {
      ++it;
      continue;
    }
    // Past its time on the wire: what is left of it goes, unsent.
    for (size_t i = it->next; i < it->packets.size(); ++i) queued_bytes_ -= it->packets.packet(i).size();
    stats_.dropped += it->packets.size() - it->next;
    stats_.late_units += 1;
    if (it->unit == unit) mine = rtc::RtpBatchWrite{it->next, base::Error("held past the time it had to be sent by")};
    it->packets.clear();
    it->next = 0;
    spare_.push_back(std::move(*it));
    it = queue_.erase(it);
  }
  return mine;
}

std::optional<rtc::RtpBatchWrite> Pacer::drain(Clock::time_point now, uint64_t unit) {
  std::optional<rtc::RtpBatchWrite> mine = drop_late(now, unit);
  drain_resends(now, rate_bytes_per_s(now));
  while (!queue_.empty() && budget_ > 0) {
    Held& h = queue_.front();
    send_.clear();
    const size_t first = h.next;
    // Any positive budget lets a whole packet go, so it may end below zero: 100 left and a packet
    // of 1200 gives -1100, which refill() has to pay back first.
    while (h.next < h.packets.size() && budget_ > 0) {
      copy_packet(h.packets, h.next, send_);
      budget_ -= double(h.packets.packet(h.next).size());
      queued_bytes_ -= h.packets.packet(h.next).size();
      ++h.next;
    }
    auto written = next_(send_);
    const auto after = clock_->now();
    if (!written.status.ok()) {
      // The rest of the unit goes; the next unit is written as usual.
      const size_t failed = first + written.written;
      for (size_t i = h.next; i < h.packets.size(); ++i) queued_bytes_ -= h.packets.packet(i).size();
      stats_.dropped += h.packets.size() - failed - 1;
      h.next = h.packets.size();
      if (h.unit == unit) mine = rtc::RtpBatchWrite{failed, written.status};
    } else if (h.next == h.packets.size()) {
      stats_.units_sent += 1;
      last_unit_sent_ = after;
    }
    if (h.next == h.packets.size()) {
      stats_.longest_hold =
          std::max(stats_.longest_hold, std::chrono::duration_cast<std::chrono::microseconds>(after - h.handed));
      retire_front();
    }
    // The write may have taken a while (a socket that would block): what is
    // now late goes before anything else is sent.
    if (auto late = drop_late(after, unit)) mine = late;
  }
  if (queue_.empty()) queued_bytes_ = 0;
  return mine;
}

void Pacer::arm(Clock::time_point now, double rate) {
  // One batch is pending at a time. It reads the state afresh when it runs, so later writes need
  // no timer of their own.
  if (armed_ || (queue_.empty() && resends_.empty())) return;
  // Waits until the debt is paid: 1100 bytes at 110,000 bytes per second take 10 ms.
  auto wait = std::chrono::duration<double>(budget_ < 0 ? -budget_ / rate : 0.0);
  auto d = std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(wait), settings_.interval);
  armed_ = true;
  batch_at_ = now + d;
  if (!timer_) return;
  timer_->expires_after(d);
  // The weak pointer keeps a pending timer from holding the pacer alive.
  timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->run_batch();
  });
}

void Pacer::run_batch() {
  std::lock_guard lock(mutex_);
  // Cleared first, or arm() at the end would not set the next batch.
  armed_ = false;
  const auto now = clock_->now();
  (void)drop_late(now, 0);
  const double rate = rate_bytes_per_s(now);
  refill(now, rate);
  stats_.timed_batches += queue_.empty() && resends_.empty() ? 0 : 1;
  (void)drain(now, 0);
  arm(now, rate);
}

std::optional<Pacer::Clock::time_point> Pacer::next_batch_at() {
  std::lock_guard lock(mutex_);
  if (!armed_) return std::nullopt;
  return batch_at_;
}

void Pacer::set_resend_outlet(std::function<void(std::span<const uint8_t>)> outlet) {
  std::lock_guard lock(mutex_);
  resend_outlet_ = std::move(outlet);
}

void Pacer::resend(std::vector<uint8_t> packet) {
  if (packet.empty()) return;
  std::lock_guard lock(mutex_);
  // When full, the new packet is refused and those already waiting keep their place.
  if (resends_.size() >= settings_.max_resends) {
    stats_.resends_dropped += 1;
    return;
  }
  const auto now = clock_->now();
  resends_.push_back(Resend{now, std::move(packet)});
  (void)drop_late(now, 0);
  const double rate = rate_bytes_per_s(now);
  refill(now, rate);
  (void)drain(now, 0);
  arm(now, rate);
}

rtc::RtpBatchWrite Pacer::write(rtc::RtpBatch& unit, std::optional<Clock::time_point> send_by) {
  if (unit.empty()) return {0, {}};
  std::lock_guard lock(mutex_);
  const auto now = clock_->now();
  const uint64_t id = ++units_;
  stats_.units += 1;

  Held h;
  if (!spare_.empty()) {
    h = std::move(spare_.back());
    spare_.pop_back();
  }
  size_t bytes = 0;
  // Copied, so the caller may reuse its batch as soon as write() returns.
  for (size_t i = 0; i < unit.size(); ++i) {
    copy_packet(unit, i, h.packets);
    bytes += unit.packet(i).size();
  }
  h.handed = now;
  h.send_by = send_by;
  h.unit = id;
  queue_.push_back(std::move(h));
  queued_bytes_ += bytes;

  handed_.emplace_back(now, bytes);
  handed_bytes_ += bytes;
  // Old entries leave the measured rate; a unit counts from when it was handed in, even if it is
  // dropped later.
  while (!handed_.empty() && now - handed_.front().first > settings_.window) {
    handed_bytes_ -= handed_.front().second;
    handed_.pop_front();
  }

  auto mine = drop_late(now, id);
  const double rate = rate_bytes_per_s(now);
  refill(now, rate);
  if (auto drained = drain(now, id)) mine = drained;
  if (!queue_.empty() && queue_.back().unit == id) stats_.units_held += 1;
  arm(now, rate);
  // A unit still held is reported as fully written. If it fails or is dropped later, that shows up
  // in the stats and not in a return value.
  return mine ? *mine : rtc::RtpBatchWrite{unit.size(), {}};
}

// Used from the next rate calculation on; a batch already armed keeps its time.
void Pacer::set_target_bps(uint32_t bps) {
  std::lock_guard lock(mutex_);
  target_bps_ = bps;
}

uint64_t Pacer::pacing_bps() {
  std::lock_guard lock(mutex_);
  return static_cast<uint64_t>(rate_bytes_per_s(clock_->now()) * 8);
}

size_t Pacer::queued_packets() {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& h : queue_) n += h.packets.size() - h.next;
  return n;
}

UnitsOnWire Pacer::units_on_wire() {
  std::lock_guard lock(mutex_);
  // Read under one lock, so the count and the time belong together.
  return UnitsOnWire{stats_.units_sent, last_unit_sent_};
}

Pacer::Stats Pacer::stats() {
  std::lock_guard lock(mutex_);
  return stats_;
}

UnitRelay paced_relay(std::shared_ptr<Pacer> pacer) {
  // The returned function shares ownership, so the pacer lives at least as long as the relay.
  return [pacer = std::move(pacer)](rtc::RtpBatch& batch, SendBy send_by) { return pacer->write(batch, send_by); };
}

}  // namespace tamarin
