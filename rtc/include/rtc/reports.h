#pragma once
// RTCP reports (RFC 3550).
//
// SenderReporter: for every outgoing stream that has sent at least one packet, sends
// a sender report every `interval` (1 s by default): the NTP time of the moment, the
// RTP time of that same moment on the media's clock, and the packet and
// payload-octet counts so far. The RTP time comes from the capture clock: the last
// unit's RTP timestamp moved on by the time since that unit was captured, at the
// stream's clock rate (on_capture_time), so that a unit that waits before it leaves
// (framing, a pacer) does not shift the mapping. A stream whose writer never says
// when its units were captured falls back to the time since its last packet was
// sent.
//
// ReceiverReporter: for every incoming stream that has received at least one packet,
// a reception report block every `interval` (1 s): fraction and cumulative loss, the
// extended highest sequence number, interarrival jitter, and LSR/DLSR from the last
// sender report of that stream.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "rtc/interceptor.h"

namespace rtc {

inline constexpr uint64_t kNtpUnixOffsetSeconds = 2'208'988'800ull;

// 32.32 fixed-point NTP time (seconds since 1900) of a Unix time in nanoseconds.
uint64_t ntp_from_unix_ns(int64_t unix_ns);
// The middle 32 bits (16.16) of an NTP time: the form LSR and DLSR use.
inline uint32_t ntp_middle32(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }
// NTP time of the system's wall clock, to the nanosecond.
uint64_t system_ntp_now();

// The round trip a reception report block tells, as of `ntp_now` (the NTP time it
// arrived at): now - LSR - DLSR in the middle 32 bits. Absent when no sender report
// had reached the peer (LSR 0), and for a minute or more, which is what a
// "negative" difference or a clock that jumped reads as (RFC 3550, 6.4.1).
std::optional<std::chrono::microseconds> report_round_trip(const ReportBlock& block, uint64_t ntp_now);

// Where an interceptor reads NTP time from.
using NtpClock = std::function<uint64_t()>;
// The system wall clock for the system clock; otherwise the clock's Unix milliseconds.
NtpClock ntp_clock_for(const std::shared_ptr<const base::Clock>& clock);

class SenderReporter final : public Interceptor {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{1000};
  SenderReporter(std::shared_ptr<const base::Clock> clock, NtpClock ntp,
                 std::chrono::milliseconds interval = kDefaultInterval);

  void bind(InterceptorSink* sink) override { sink_.set(sink); }
  void bind_local_stream(const StreamInfo& info) override;
  void unbind_local_stream(uint32_t ssrc) override;
  void on_outgoing_rtp(const RtpHeaderView& header, std::span<const uint8_t> wire) override;
  void on_capture_time(uint32_t ssrc, uint32_t rtp_timestamp, base::Instant captured) override;
  void tick() override;
  void close() override { sink_.clear(); }

  // The report `ssrc` would send now; nothing before its first packet.
  std::optional<SenderReport> report(uint32_t ssrc) const;

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    bool sent = false;
    uint32_t last_rtp = 0;
    base::Instant last_time{};
    // The last unit's RTP timestamp and capture instant, once a writer has said.
    bool captured = false;
    uint32_t capture_rtp = 0;
    base::Instant capture_time{};
    uint32_t packets = 0;
    uint32_t octets = 0;
  };
  std::optional<SenderReport> report_locked(uint32_t ssrc, const Stream& s, base::Instant now, uint64_t ntp) const;

  std::shared_ptr<const base::Clock> clock_;
  NtpClock ntp_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mutex_;
  std::map<uint32_t, Stream> streams_;
  std::optional<base::Instant> last_sent_;
  SinkHolder sink_;
};

class ReceiverReporter final : public Interceptor {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{1000};
  ReceiverReporter(std::shared_ptr<const base::Clock> clock, std::chrono::milliseconds interval = kDefaultInterval,
                   uint32_t sender_ssrc = 0);

  void bind(InterceptorSink* sink) override { sink_.set(sink); }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(uint32_t ssrc) override;
  void on_incoming_rtp(const RtpPacket& packet) override;
  void on_incoming_rtcp(std::span<const RtcpPacket> packets) override;
  void tick() override;
  void close() override { sink_.clear(); }

  // The block `ssrc` would report now (advances the interval counters, like a send).
  std::optional<ReportBlock> take_block(uint32_t ssrc);

 private:
  struct Stream {
    uint32_t clock_rate = 0;
    bool started = false;
    int64_t base_ext = 0;
    int64_t highest_ext = 0;
    uint64_t received = 0;
    int64_t expected_prior = 0;
    uint64_t received_prior = 0;
    bool have_transit = false;
    int64_t last_transit = 0;
    double jitter = 0;
    uint32_t last_sr = 0;
    base::Instant last_sr_time{};
  };
  ReportBlock block_locked(uint32_t ssrc, Stream& s, base::Instant now);

  std::shared_ptr<const base::Clock> clock_;
  std::chrono::milliseconds interval_;
  uint32_t sender_ssrc_;
  std::mutex mutex_;
  std::map<uint32_t, Stream> streams_;
  std::optional<base::Instant> last_sent_;
  SinkHolder sink_;
};

}  // namespace rtc
