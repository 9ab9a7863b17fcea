#pragma once
// Retransmission on request (generic NACK, RFC 4585).
//
// NackResponder: for each outgoing stream that negotiated "nack", keeps the most
// recent packets it sent (a ring of `buffer_size` packets per SSRC, a power of two)
// and, when a generic NACK names one of them, sends it again unchanged. What a
// peer can make it send is bounded, as a rate and not only as a total:
//  - a packet is not sent again within about one round trip of its last resend
//    (the round trip read from the peer's receiver reports, kUnknownRoundTrip
//    before one came), so a NACK naming one packet many times, or NACKs repeated
//    faster than an answer can arrive, resend it once;
//  - a packet older than the useful retransmission window (kAgeRoundTrips round
//    trips, at least kMinResendAge, at most kMaxResendAge) is not resent;
//  - over the last kRateWindow the resent bytes stay at or below half of the
//    bytes all the streams sent in it;
//  - one RTCP compound never resends more than kMaxResendPerCompound bytes.
// Honest loss far below half the stream is answered in full.
//
// NackGenerator: for each incoming stream that negotiated "nack", notes which
// sequence numbers arrived and every `interval` asks for the missing ones still in its
// window, each at most `max_requests` times.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "rtc/interceptor.h"

namespace rtc {

class NackResponder final : public Interceptor {
 public:
  static constexpr size_t kDefaultBufferSize = 1024;
  static constexpr std::chrono::milliseconds kUnknownRoundTrip{100};
  static constexpr std::chrono::milliseconds kMinResendGap{10};
  static constexpr std::chrono::milliseconds kMaxResendGap{1000};
  static constexpr int kAgeRoundTrips = 4;
  static constexpr std::chrono::milliseconds kMinResendAge{250};
  static constexpr std::chrono::milliseconds kMaxResendAge{1000};
  static constexpr std::chrono::milliseconds kRateWindow{1000};
  static constexpr size_t kMaxResendPerCompound = 256 * 1024;
  explicit NackResponder(size_t buffer_size = kDefaultBufferSize,
                         std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

  void bind(InterceptorSink* sink) override { sink_.set(sink); }
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void on_outgoing_rtp(const RtpHeaderView& header, std::span<const uint8_t> wire) override;
  void on_incoming_rtcp(std::span<const RtcpPacket> packets) override;
  void close() override { sink_.clear(); }

  // Packets sent again so far.
  uint64_t resent() const;
  // The gap a packet's resends keep now: the round trip, bounded.
  base::Duration resend_gap() const;
  // The age past which a packet is no longer resent now.
  base::Duration max_resend_age() const;

 private:
  struct Slot {
    bool used = false;
    bool resent = false;
    uint16_t sequence = 0;
    base::Instant sent_at{};
    base::Instant last_resent{};
    std::vector<uint8_t> bytes;
  };
  struct Stream {
    std::vector<Slot> ring;
  };
  // Bytes sent (or resent) at one instant, kept for kRateWindow.
  struct Spent {
    base::Instant at;
    size_t bytes;
  };
  struct Window {
    std::deque<Spent> log;
    size_t total = 0;
    void add(base::Instant at, size_t bytes);
    void expire(base::Instant now);
  };
  void note_round_trip(const ReportBlock& block, uint64_t ntp_now);
  base::Duration max_age_locked() const;

  size_t size_;
  std::shared_ptr<const base::Clock> clock_;
  std::function<uint64_t()> ntp_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Stream> streams_;
  uint64_t resent_ = 0;
  Window sent_, resent_bytes_;  // over the last kRateWindow, all streams
  base::Duration gap_ = kUnknownRoundTrip;
  SinkHolder sink_;
};

class NackGenerator final : public Interceptor {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{100};
  static constexpr uint16_t kWindow = 512;
  static constexpr int kDefaultMaxRequests = 10;

  explicit NackGenerator(std::shared_ptr<const base::Clock> clock,
                         std::chrono::milliseconds interval = kDefaultInterval, int max_requests = kDefaultMaxRequests,
                         uint32_t sender_ssrc = 0);

  void bind(InterceptorSink* sink) override { sink_.set(sink); }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(uint32_t ssrc) override;
  void on_incoming_rtp(const RtpPacket& packet) override;
  void tick() override;
  void close() override { sink_.clear(); }

  // The sequence numbers of `ssrc` that would be asked for now (for tests).
  std::vector<uint16_t> missing(uint32_t ssrc) const;

 private:
  struct Stream {
    bool started = false;
    int64_t highest = 0;             // extended (unwrapped) sequence number
    std::map<int64_t, int> missing;  // not (yet) arrived -> times asked for
  };
  std::shared_ptr<const base::Clock> clock_;
  std::chrono::milliseconds interval_;
  int max_requests_;
  uint32_t sender_ssrc_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Stream> streams_;
  base::Instant last_sent_{};
  bool sent_once_ = false;
  SinkHolder sink_;
};

}  // namespace rtc
