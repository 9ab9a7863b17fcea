#pragma once
// Interceptors: per-connection helpers that watch the RTP a connection sends and
// receives and the RTCP it receives, and send RTCP (or RTP again) of their own:
// sender and receiver reports, NACK answers and requests, transport-wide feedback.
//
// How a connection uses them:
//   - At creation it builds one instance of every registered factory, in
//     registration order, into an InterceptorChain, and calls chain.bind(sink, executor)
//     with a sink that stays valid until chain.close() has returned. From then on the
//     chain calls every interceptor's tick() every kInterceptorTickInterval on that
//     executor (the runtime's workers) until close(); interceptors do their periodic
//     sending there.
//   - When a send-only sender gets its SSRC (set_local_description / first send) it
//     calls bind_local_stream; for an incoming stream, bind_remote_stream before the
//     first on_incoming_rtp of that SSRC.
//   - Every outgoing RTP packet goes to on_outgoing_rtp after SSRC and payload type
//     have been rewritten and before SRTP protection, with its plain wire bytes.
//   - When a track's writer says when a unit was captured (the RTP timestamp its
//     packets carry and the capture instant on the connection's monotonic clock),
//     on_capture_time gets it with the sender's SSRC; the unit's packets may leave
//     later (paced) or not at all.
//   - Every incoming RTP packet goes to on_incoming_rtp after SRTP unprotection.
//   - Every incoming RTCP compound goes to on_incoming_rtcp after SRTCP unprotection,
//     parsed once by the connection (parse_rtcp_compound); unparsable ones are dropped
//     before the chain.
//   - close() is called once when the connection closes; afterwards no hook is called
//     and interceptors drop the sink.
//
// Threading: hooks may be called from several threads at once (the stream thread and
// the audio thread write RTP, a runtime worker reads RTCP and ticks). Each interceptor
// guards its own state. The connection holds none of its own locks while it calls a
// hook, and the sink may be called from inside any hook.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "base/clock.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace rtc {

inline constexpr std::chrono::milliseconds kInterceptorTickInterval{10};

// An RTCP feedback entry of a codec: type "nack" with parameter "" or "pli",
// "transport-cc", "ccm" with "fir", ...
struct RtcpFeedback {
  std::string type;
  std::string parameter;
  bool operator==(const RtcpFeedback&) const = default;
};

// A negotiated RTP header extension: its id in this session and its URI.
struct HeaderExtensionId {
  uint8_t id = 0;
  std::string uri;
  bool operator==(const HeaderExtensionId&) const = default;
};

inline constexpr const char* kTransportWideCcUri =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// What an interceptor is told about one stream.
struct StreamInfo {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
  uint32_t clock_rate = 0;
  std::string mime_type;  // "video/H264", "audio/opus"
  std::vector<RtcpFeedback> feedback;
  std::vector<HeaderExtensionId> header_extensions;

  bool has_feedback(const std::string& type, const std::string& parameter = "") const;
  // The negotiated id of `uri`, or 0.
  uint8_t extension_id(const std::string& uri) const;
};

// What the connection offers interceptors towards the network. Both calls take plain
// packets; the connection protects them (SRTP/SRTCP) and sends them on the selected
// pair. Before the transport is up, or after close, they are dropped silently.
class InterceptorSink {
 public:
  virtual ~InterceptorSink() = default;
  // One RTCP compound packet.
  virtual void send_rtcp(std::span<const uint8_t> compound) = 0;
  // An RTP packet sent again exactly as it went out the first time (same SSRC and
  // sequence number). It is not shown to on_outgoing_rtp again.
  virtual void resend_rtp(std::span<const uint8_t> packet) = 0;
};

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual void bind(InterceptorSink* sink) = 0;
  virtual void bind_local_stream(const StreamInfo&) {}
  virtual void unbind_local_stream(uint32_t /*ssrc*/) {}
  virtual void bind_remote_stream(const StreamInfo&) {}
  virtual void unbind_remote_stream(uint32_t /*ssrc*/) {}
  // `wire` is the packet's plain serialised form (header + payload).
  virtual void on_outgoing_rtp(const RtpHeaderView& /*header*/, std::span<const uint8_t> /*wire*/) {}
  virtual void on_capture_time(uint32_t /*ssrc*/, uint32_t /*rtp_timestamp*/, base::Instant /*captured*/) {}
  virtual void on_incoming_rtp(const RtpPacket& /*packet*/) {}
  virtual void on_incoming_rtcp(std::span<const RtcpPacket> /*packets*/) {}
  virtual void tick() {}
  virtual void close() = 0;
};

// An interceptor's hold on its sink: close() (clear) waits for a call in progress, and
// no call starts after it.
class SinkHolder {
 public:
  void set(InterceptorSink* sink) {
    std::lock_guard lock(mutex_);
    sink_ = sink;
  }
  void clear() { set(nullptr); }
  void send_rtcp(std::span<const uint8_t> compound) {
    std::lock_guard lock(mutex_);
    if (sink_) sink_->send_rtcp(compound);
  }
  void resend_rtp(std::span<const uint8_t> packet) {
    std::lock_guard lock(mutex_);
    if (sink_) sink_->resend_rtp(packet);
  }

 private:
  std::mutex mutex_;
  InterceptorSink* sink_ = nullptr;
};

// Makes one interceptor for a new connection.
using InterceptorFactory = std::function<std::shared_ptr<Interceptor>()>;

// The factories a connection's API is built with, in the order they were added.
class InterceptorRegistry {
 public:
  void add(InterceptorFactory factory) { factories_.push_back(std::move(factory)); }
  const std::vector<InterceptorFactory>& factories() const { return factories_; }
  bool empty() const { return factories_.empty(); }

 private:
  std::vector<InterceptorFactory> factories_;
};

// A connection's interceptors; every call goes to each in registration order. The
// list is fixed at construction, so the chain itself needs no lock.
class InterceptorChain {
 public:
  InterceptorChain() = default;
  explicit InterceptorChain(const InterceptorRegistry& registry);

  // Binds every interceptor to `sink` and starts the tick timer on `executor`.
  void bind(InterceptorSink* sink, asio::any_io_executor executor);
  // Binds without a timer (tests call tick() themselves).
  void bind(InterceptorSink* sink);
  void bind_local_stream(const StreamInfo& info);
  void unbind_local_stream(uint32_t ssrc);
  void bind_remote_stream(const StreamInfo& info);
  void unbind_remote_stream(uint32_t ssrc);
  void on_outgoing_rtp(const RtpHeaderView& header, std::span<const uint8_t> wire);
  void on_capture_time(uint32_t ssrc, uint32_t rtp_timestamp, base::Instant captured);
  void on_incoming_rtp(const RtpPacket& packet);
  void on_incoming_rtcp(std::span<const RtcpPacket> packets);
  void tick();
  void close();

  const std::vector<std::shared_ptr<Interceptor>>& interceptors() const { return state_->list; }

 private:
  struct State {
    std::vector<std::shared_ptr<Interceptor>> list;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The factories of the stack's interceptors (defaults as described in each header):
// NACK responder and generator (nack.h), receiver and sender reports (reports.h),
// transport-wide feedback (twcc.h). All read time from `clock`.
InterceptorFactory nack_responder_factory(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());
InterceptorFactory nack_generator_factory(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());
InterceptorFactory receiver_report_factory(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());
InterceptorFactory sender_report_factory(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());
InterceptorFactory transport_feedback_factory(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

}  // namespace rtc
