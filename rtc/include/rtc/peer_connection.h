#pragma once
// A media-only WebRTC peer connection: a media engine with the codecs, feedback and
// header extensions the program registers, an interceptor chain, transceivers
// (receive-only without a track, send-only with a static RTP track), offers and
// answers in SDP with every candidate inside (no trickle), ICE (libnice,
// controlling), DTLS 1.2, SRTP, RTCP reading per sender, a connection state with a
// handler, statistics and close.
//
// Threading: every operation may be called from any thread and guards its own state.
// The connection-state handler runs on the runtime's workers, one change at a time,
// in order. Incoming packets are handled on the ICE agent's own thread.

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/net.h"
#include "rtc/interceptor.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"
#include "rtc/rtp_batch.h"
#include "rtc/runtime.h"
#include "rtc/sdp.h"
#include "rtc/transport_feedback.h"

namespace rtc {

class PeerConnection;
class RtpSender;

enum class MediaKind { audio, video };
const char* media_kind_name(MediaKind k);  // "audio", "video"

using Direction = sdp::Direction;

struct CodecCapability {
  std::string mime_type;  // "video/H264", "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RtcpFeedback> rtcp_feedback;
  bool operator==(const CodecCapability&) const = default;
};

struct CodecParameters {
  CodecCapability capability;
  uint8_t payload_type = 0;
  bool operator==(const CodecParameters&) const = default;
};

struct HeaderExtensionRegistration {
  std::string uri;
  MediaKind kind = MediaKind::video;
  std::optional<Direction> direction;
  uint8_t id = 0;  // given at registration: one id per URI, from 1 up
};

// The codecs and header extensions a connection knows, in registration order.
class MediaEngine {
 public:
  // Fails for a MIME type of another kind, a payload type above 127 or already
  // taken, or a clock rate of 0.
  base::Status register_codec(CodecParameters codec, MediaKind kind);
  // Adds the entry to every codec of the kind registered so far.
  void register_feedback(RtcpFeedback feedback, MediaKind kind);
  // Fails for an empty URI, the same URI twice for one kind, or more than 14 URIs.
  base::Status register_header_extension(std::string uri, MediaKind kind,
                                         std::optional<Direction> direction = std::nullopt);

  std::vector<CodecParameters> codecs(MediaKind kind) const;
  const std::vector<HeaderExtensionRegistration>& header_extensions() const { return extensions_; }

 private:
  std::vector<std::pair<MediaKind, CodecParameters>> codecs_;
  std::vector<HeaderExtensionRegistration> extensions_;
};

// Stack settings. Defaults: the machine's own addresses.
struct Settings {
  std::shared_ptr<platform::net::AddressSource> addresses;  // null: platform::net::system_addresses()
  // How long ICE and DTLS may take after the remote description before the
  // connection counts as failed.
  std::chrono::milliseconds connect_timeout{30000};
  // For tests that need loss on the wire: an outgoing RTP packet (plain, after the
  // interceptors saw it) for which this returns true is not sent. Null: all are sent.
  std::function<bool(const RtpHeaderView&)> drop_outgoing_rtp;
  // How long a track's write may wait for room when the socket's send buffer is
  // full (a burst larger than the buffer, on a link slower than the burst); the
  // packets still waiting then are given up and the write fails.
  std::chrono::milliseconds send_buffer_wait{20};
  // Once connected, the far end shows it is there by what it sends that
  // authenticates under the session's keys (SRTCP reports and feedback, SRTP).
  // Silent this long: the connection reports disconnected until it is heard again.
  std::chrono::milliseconds link_quiet_after{10000};
  // Silent this long: consent to send has expired (RFC 7675's 30 seconds); the
  // connection has failed and sends nothing more.
  std::chrono::milliseconds consent_timeout{30000};
};

// Process-wide address source for stacks whose settings name none (null: the
// machine's own). The end-to-end test build points it at loopback.
void set_default_addresses(std::shared_ptr<platform::net::AddressSource> source);

struct Configuration {
  std::vector<std::string> ice_servers;  // must stay empty: no STUN or TURN
  uint8_t ice_candidate_pool_size = 0;
};

enum class PeerConnectionState : uint8_t {
  unspecified = 0,
  new_ = 1,
  connecting = 2,
  connected = 3,
  disconnected = 4,
  failed = 5,
  closed = 6,
};
const char* connection_state_name(PeerConnectionState s);

enum class SdpType { offer, answer };

class SessionDescription {
 public:
  // Parse the text (a copy); fails with the parser's sentence.
  static base::Result<SessionDescription> answer(std::string sdp);
  static base::Result<SessionDescription> offer(std::string sdp);

  SdpType type() const { return type_; }
  const std::string& sdp() const { return sdp_; }
  const sdp::Description& parsed() const { return *parsed_; }

 private:
  SessionDescription() = default;
  friend class PeerConnection;
  SdpType type_ = SdpType::offer;
  std::string sdp_;
  std::shared_ptr<const sdp::Description> parsed_;
};

// A track whose writer hands it finished RTP packets. Each write goes out on the
// sender the track is bound to, with the SSRC and payload type that sender
// announced; before it is bound, or before the transport is up, packets are
// dropped and the write succeeds.
class StaticRtpTrack {
 public:
  StaticRtpTrack(CodecCapability codec, std::string id, std::string stream_id);
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }
  const CodecCapability& codec() const { return codec_; }
  MediaKind kind() const;

  base::Status write_rtp(std::span<const uint8_t> packet);
  base::Status write_rtp(const RtpPacket& packet);
  // The packets of one unit, in order, as if each were written alone, but protected
  // in place and sent in one batched send where the path allows it. Afterwards the
  // batch holds what went on the wire (SRTP); clear it before it is filled again.
  RtpBatchWrite write_rtp(RtpBatch& batch);
  // When the unit whose packets carry `rtp_timestamp` was captured, on the
  // connection's monotonic clock: the sender reports map their NTP time to RTP
  // time from it. Nothing happens while the track has no sender.
  void note_capture(uint32_t rtp_timestamp, base::Instant captured);

 private:
  friend class PeerConnection;
  CodecCapability codec_;
  std::string id_, stream_id_;
  std::mutex mutex_;
  std::weak_ptr<RtpSender> sender_;
};

struct RtpEncodingParameters {
  uint32_t ssrc = 0;
  uint8_t payload_type = 0;
};

struct RtpSendParameters {
  std::vector<RtpEncodingParameters> encodings;
  std::vector<CodecParameters> codecs;
};

// RTCP packets that arrived in one compound and concern the sender's SSRC.
using RtcpBatch = std::vector<RtcpPacket>;

inline constexpr const char* kSenderStoppedError = "the RTP sender has stopped";

class RtpSender : public std::enable_shared_from_this<RtpSender> {
 public:
  using ReadHandler = std::function<void(base::Result<RtcpBatch>)>;

  std::shared_ptr<StaticRtpTrack> track() const { return track_; }
  MediaKind kind() const { return kind_; }
  RtpSendParameters get_parameters() const;

  // Completes with the next batch of RTCP for this sender, or with an error once the
  // sender has stopped (connection closed). The handler runs on the runtime.
  void async_read_rtcp(ReadHandler handler);
  // The same with any Asio completion token (asio::use_awaitable, a callback...),
  // completion signature void(base::Result<RtcpBatch>).
  template <class Token>
  auto async_read_rtcp(Token&& token);
  asio::awaitable<base::Result<RtcpBatch>> read_rtcp();
  // A blocking read for threads outside the runtime (tests).
  base::Result<RtcpBatch> read_rtcp_for(std::chrono::milliseconds limit);

  // Batches kept while nobody reads.
  static constexpr size_t kMaxQueuedBatches = 256;

 private:
  friend class PeerConnection;
  friend class StaticRtpTrack;
  RtpSender(std::weak_ptr<PeerConnection> pc, std::shared_ptr<Runtime> runtime, MediaKind kind,
            std::shared_ptr<StaticRtpTrack> track, uint32_t ssrc, CodecParameters codec);
  void deliver(RtcpBatch batch);
  void stop();
  // Queues a read; 0 when it completed at once, else an id for cancel_read.
  uint64_t start_read(ReadHandler handler);
  // Withdraws a queued read; false when it has been completed meanwhile.
  bool cancel_read(uint64_t id);

  // Posts a completion to the runtime, when it is still there.
  void complete(ReadHandler handler, base::Result<RtcpBatch> result);

  std::weak_ptr<PeerConnection> pc_;
  std::weak_ptr<Runtime> runtime_;
  MediaKind kind_;
  std::shared_ptr<StaticRtpTrack> track_;
  uint32_t ssrc_;
  CodecParameters codec_;  // payload type as negotiated

  mutable std::mutex mutex_;
  std::deque<RtcpBatch> queue_;
  std::deque<std::pair<uint64_t, ReadHandler>> waiting_;
  uint64_t next_read_ = 1;
  bool stopped_ = false;
  // Set once the answer accepted this sender's section; the payload type is the
  // one negotiated there.
  std::atomic<bool> started_{false};
  std::atomic<uint8_t> payload_type_{0};
  // The negotiated id of the transport-wide sequence number, 0 when the answer left it out.
  std::atomic<uint8_t> transport_cc_id_{0};
  std::atomic<uint64_t> packets_sent_{0};
  std::atomic<uint64_t> bytes_sent_{0};
};

template <class Token>
auto RtpSender::async_read_rtcp(Token&& token) {
  return asio::async_initiate<Token, void(base::Result<RtcpBatch>)>(
      [this](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        async_read_rtcp(ReadHandler([shared](base::Result<RtcpBatch> r) { (*shared)(std::move(r)); }));
      },
      token);
}

struct TransceiverInit {
  Direction direction = Direction::sendrecv;
  std::vector<RtpEncodingParameters> send_encodings;
};

class RtpTransceiver {
 public:
  std::optional<std::string> mid() const;
  MediaKind kind() const { return kind_; }
  Direction direction() const { return direction_; }
  // Null for a receive-only transceiver.
  std::shared_ptr<RtpSender> sender() const { return sender_; }

 private:
  friend class PeerConnection;
  RtpTransceiver(MediaKind kind, Direction direction, std::shared_ptr<RtpSender> sender)
      : kind_(kind), direction_(direction), sender_(std::move(sender)) {}
  MediaKind kind_;
  Direction direction_;
  std::shared_ptr<RtpSender> sender_;
  mutable std::mutex mutex_;
  std::optional<std::string> mid_;
  // Negotiated by the answer (or, answering, by the offer).
  std::optional<uint32_t> remote_ssrc_;
  std::vector<HeaderExtensionId> negotiated_extensions_;
  std::optional<CodecParameters> negotiated_codec_;
  bool stopped_ = false;
};

// Fires once ICE gathering has completed; at once when it had already completed.
class GatheringComplete {
 public:
  bool done() const;
  // Waits on the calling thread, at most `limit`; true once gathering is complete.
  bool wait_for(std::chrono::milliseconds limit) const;
  // Waits on the runtime, at most `limit`; true once gathering is complete.
  asio::awaitable<bool> wait(std::chrono::milliseconds limit) const;

  struct State;

 private:
  friend class PeerConnection;
  std::shared_ptr<State> state_;
};

struct CandidatePairStats {
  std::string id;
  std::string local, remote;  // "address:port"
  bool nominated = false;
  std::optional<double> current_round_trip_time;  // seconds, when known
  uint64_t bytes_sent = 0;
  uint64_t bytes_received = 0;
};

struct OutboundRtpStats {
  uint32_t ssrc = 0;
  std::string kind;  // "audio", "video"
  std::optional<std::string> mid;
  uint64_t packets_sent = 0;
  uint64_t bytes_sent = 0;  // RTP payload bytes
};

struct StatsReport {
  std::vector<CandidatePairStats> candidate_pairs;
  std::vector<OutboundRtpStats> outbound_rtp;
  // DTLS handshake datagrams ICE could not send (it had no pair yet).
  uint64_t dtls_datagrams_unsent = 0;
  // How long the far end has sent nothing that authenticates under the
  // session's keys (SRTP or SRTCP), as of the stack's last look (every 250 ms);
  // absent until DTLS is up.
  std::optional<int64_t> far_end_silence_ms;
};

class Api {
 public:
  Api(MediaEngine media, InterceptorRegistry registry, Settings settings = {});
  // Must be called on a runtime worker (the connection's background work runs on
  // that runtime), or with the runtime named.
  base::Result<std::shared_ptr<PeerConnection>> new_peer_connection(Configuration config) const;
  base::Result<std::shared_ptr<PeerConnection>> new_peer_connection(Configuration config,
                                                                    std::shared_ptr<Runtime> runtime) const;

 private:
  MediaEngine media_;
  InterceptorRegistry registry_;
  Settings settings_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  base::Result<std::shared_ptr<RtpTransceiver>> add_transceiver_from_kind(MediaKind kind, TransceiverInit init);
  base::Result<std::shared_ptr<RtpTransceiver>> add_transceiver_from_track(std::shared_ptr<StaticRtpTrack> track,
                                                                           TransceiverInit init);
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers() const;

  // An offer of every transceiver; gives mids to those without one.
  base::Result<SessionDescription> create_offer();
  // Answering a remote offer (the far end of tests): one section per offered one.
  base::Result<SessionDescription> create_answer();

  // Obtain before set_local_description.
  GatheringComplete gathering_complete_promise();
  // Applying the first local description starts ICE gathering.
  base::Status set_local_description(SessionDescription description);
  // An answer to this side's offer (or an offer when answering). The connection is
  // left as it was when the description is refused.
  base::Status set_remote_description(SessionDescription description);
  // The local description with every candidate gathered so far.
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;

  using StateHandler = std::function<void(PeerConnectionState)>;
  void on_connection_state_change(StateHandler handler);
  PeerConnectionState connection_state() const;
  // Incoming RTP after SRTP (receive-only sections; used by tests).
  void on_rtp(std::function<void(const RtpPacket&)> handler);

  StatsReport get_stats() const;

  // What the far end's transport-wide feedback says of the packets this side sent
  // (see transport_feedback.h), one call per feedback packet, on the thread that
  // reads the network; nothing when the answer did not negotiate the extension.
  using FeedbackHandler = std::function<void(const std::vector<PacketFeedback>&)>;
  void on_transport_feedback(FeedbackHandler handler);

  // Packets sent again on a receiver's request (NACK) go to `route` instead of
  // straight out, so that the sender's pacing can spend them within its budget; it
  // sends each with resend_now. Without a route they leave at once.
  using ResendRoute = std::function<void(std::vector<uint8_t> packet)>;
  void set_resend_route(ResendRoute route);
  // Protects and sends one plain packet as sent again (dropped silently before the
  // transport is up and after close).
  void resend_now(std::span<const uint8_t> packet);

  // Closes DTLS, ICE and the interceptors; stops the senders (their reads end with
  // an error). Reports closed. A second call does nothing. It joins the ICE thread,
  // so it must not be called from the on_rtp handler (which runs there).
  base::Status close();

  struct Impl;

 private:
  friend class Api;
  friend class RtpSender;
  friend class StaticRtpTrack;
  PeerConnection() = default;
  base::Status send_rtp(RtpSender& sender, std::span<const uint8_t> packet);
  RtpBatchWrite send_rtp_batch(RtpSender& sender, RtpBatch& batch);
  void note_capture(RtpSender& sender, uint32_t rtp_timestamp, base::Instant captured);

  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc
