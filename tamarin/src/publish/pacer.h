#pragma once
// The video pacer: sits between the video writer and its track, and lets a unit's
// packets onto the wire at a multiple of the stream's bitrate instead of all at
// once at line rate. A small unit (most pictures) leaves at once, inside the write;
// the rest of a large one (a keyframe) is kept in order and sent in timed batches
// from the runtime, so the writer's caller never waits for the pacing.
//
// The pacing rate is `multiplier` times the stream's bitrate: the bitrate it was
// told (set_target_bps), or else what the writer handed it over the last second.
// A queue that would take longer than `max_queue` to drain at that rate is sent
// faster, so the pacer holds no packet back for much longer than that. A unit
// handed in with a time it must be on the wire by is sent fast enough to make
// it, and when it still does not (the write failed, the wire stalled, the
// runtime was late) it is dropped where it stands, rather than sent late; what
// is ahead of it goes on at the pace it had.
//
// Packets sent again on a receiver's request (NACK) go through the same budget
// and never raise it: they go ahead of the held units with what the budget has
// to spare once every held unit can still make its time. While the link is
// losing packets they do not leave at line rate on top of the paced stream.
//
// Time comes from an injected clock. The timed batches run on the runtime; a
// pacer made without one (a test's, a fuzz target's, on a clock of their own)
// runs them only when told (next_batch_at, run_batch).

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

// After the standard headers: asio reads their configuration (aligned allocation).
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "base/clock.h"
#include "rtc/packetizer.h"
#include "rtc/rtp_batch.h"
#include "tamarin/publish/outlet.h"

namespace tamarin {

struct PacerSettings {
  double multiplier = 2.5;
  uint32_t floor_bps = 1'000'000;              // the bitrate assumed at the least
  std::chrono::milliseconds burst{10};         // what may leave at once after a pause, at the pacing rate
  std::chrono::milliseconds interval{5};       // the least time between two timed batches
  std::chrono::milliseconds max_queue{250};    // the longest a packet is held back
  std::chrono::milliseconds window{1000};      // over which the handed bitrate is measured
  std::chrono::milliseconds resend_hold{100};  // a packet to send again that waited longer is dropped
  size_t max_resends = 512;                    // packets to send again held at once (more are dropped)
};

class Pacer : public std::enable_shared_from_this<Pacer> {
 public:
  // Packets go on to `next` (the track's batched write), in the order handed in.
  static std::shared_ptr<Pacer> create(asio::io_context& io, PacketOutlet next, PacerSettings settings = {},
                                       std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());
  // The same with no runtime: its timed batches run only through run_batch.
  static std::shared_ptr<Pacer> create_unscheduled(PacketOutlet next, PacerSettings settings,
                                                   std::shared_ptr<const base::Clock> clock);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  using Clock = std::chrono::steady_clock;

  // One unit's packets. What the budget allows goes out before it returns; its
  // result is that write's (a failure drops the rest of the unit). The others are
  // copied and go out later: a later failure drops the rest of its unit only.
  // With `send_by`, what of the unit is not on the wire by then is dropped (and
  // the result says so when that is already the case inside the write).
  rtc::RtpBatchWrite write(rtc::RtpBatch& unit, std::optional<Clock::time_point> send_by = std::nullopt);

  // A packet (plain, as it first went out) to send again, through `resend_outlet`.
  void resend(std::vector<uint8_t> packet);
  void set_resend_outlet(std::function<void(std::span<const uint8_t>)> outlet);

  // The stream's bitrate from now on (0: measure it again from what is handed in).
  void set_target_bps(uint32_t bps);
  // The rate packets leave at, in bits per second, as things stand.
  uint64_t pacing_bps();
  size_t queued_packets();
  // The units whose every packet reached the wire, and when the last one did.
  UnitsOnWire units_on_wire();

  // When the next timed batch is due (absent: nothing is held), and that batch,
  // as the runtime runs it.
  std::optional<Clock::time_point> next_batch_at();
  void run_batch();

  struct Stats {
    uint64_t units = 0;
    uint64_t units_held = 0;                    // units not sent whole inside their write
    uint64_t units_sent = 0;                    // units of which every packet reached the wire
    uint64_t timed_batches = 0;                 // batches sent from the runtime
    uint64_t dropped = 0;                       // packets dropped: after a failed write, or held past their unit's time
    uint64_t late_units = 0;                    // units of which packets were dropped for being held past their time
    uint64_t resent = 0;                        // packets sent again
    uint64_t resends_dropped = 0;               // packets to send again that waited too long or found the queue full
    std::chrono::microseconds longest_hold{0};  // from a unit's write to its last packet
  };
  Stats stats();

 private:
  struct Held {
    rtc::RtpBatch packets{rtc::kDefaultMtu};
    size_t next = 0;
    Clock::time_point handed;
    std::optional<Clock::time_point> send_by;
    uint64_t unit = 0;
  };
  struct Resend {
    Clock::time_point asked;
    std::vector<uint8_t> bytes;
  };
  Pacer(asio::io_context* io, PacketOutlet next, PacerSettings settings, std::shared_ptr<const base::Clock> clock);

  // The pacing rate, from the held units alone: what is asked to be sent again
  // shares it and never raises it.
  double rate_bytes_per_s(Clock::time_point now) const;
  // The bytes that may be spent on packets sent again now without making any held
  // unit miss its limit at `rate` (infinite when nothing is held).
  double spare_for_resends(Clock::time_point now, double rate) const;
  // Drops every unit past its send-by time, wherever it stands in the queue;
  // the result is set when one of them was `unit`.
  std::optional<rtc::RtpBatchWrite> drop_late(Clock::time_point now, uint64_t unit);
  void refill(Clock::time_point now, double rate);
  // Sends what the budget allows; a failure within `unit` is returned.
  std::optional<rtc::RtpBatchWrite> drain(Clock::time_point now, uint64_t unit);
  // Sends the packets asked for again that the budget allows (oldest first).
  void drain_resends(Clock::time_point now, double rate);
  // Takes the emptied front unit off the queue, keeping its room.
  void retire_front();
  void arm(Clock::time_point now, double rate);

  PacketOutlet next_;
  PacerSettings settings_;
  std::shared_ptr<const base::Clock> clock_;
  std::optional<asio::steady_timer> timer_;  // absent: batches run only when told
  std::mutex mutex_;
  bool armed_ = false;
  Clock::time_point batch_at_{};
  std::deque<Held> queue_;
  std::deque<Resend> resends_;
  std::function<void(std::span<const uint8_t>)> resend_outlet_;
  std::vector<Held> spare_;  // emptied entries, their room kept
  size_t queued_bytes_ = 0;
  rtc::RtpBatch send_{rtc::kDefaultMtu};
  double budget_ = 0;                          // bytes that may leave now (negative: owed)
  std::optional<Clock::time_point> refilled_;  // absent until the first refill
  uint32_t target_bps_ = 0;
  std::deque<std::pair<Clock::time_point, size_t>> handed_;  // within the window
  size_t handed_bytes_ = 0;
  uint64_t units_ = 0;
  Stats stats_;
  std::optional<Clock::time_point> last_unit_sent_;
};

// The pacer as a writer's relay: each unit goes in with its time on the wire.
UnitRelay paced_relay(std::shared_ptr<Pacer> pacer);

}  // namespace tamarin
