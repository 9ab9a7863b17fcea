#pragma once
// The inner state of a peer connection, shared by the files that make it up: the
// transport (ICE, DTLS, SRTP), the transceivers and the descriptions under one
// mutex, the state it reports, and the handling of incoming packets (ICE thread).

#include <openssl/rand.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include "rtc/demux.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/peer_connection.h"
#include "rtc/src/peer_freshness.h"
#include "rtc/src/resend_router.h"
#include "rtc/srtp.h"

namespace rtc {

// What more than one of the connection's files uses.
namespace pc_detail {

inline constexpr unsigned kFreshnessCheckMs = 250;

inline constexpr const char* kProtocol = "UDP/TLS/RTP/SAVPF";
inline constexpr const char* kClosedError = "the connection is closed";

template <class T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

inline std::string random_token(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[random_value<uint8_t>() % (sizeof alphabet - 1)];
  return out;
}

// "video/H264" -> "H264"
inline std::string encoding_name(const std::string& mime) {
  auto slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

inline sdp::Codec to_sdp(const CodecParameters& c) {
  sdp::Codec out;
  out.payload_type = c.payload_type;
  out.name = encoding_name(c.capability.mime_type);
  out.clock_rate = c.capability.clock_rate;
  out.channels = c.capability.channels;
  out.fmtp = c.capability.sdp_fmtp_line;
  for (const auto& fb : c.capability.rtcp_feedback) out.feedback.push_back({fb.type, fb.parameter});
  return out;
}

// The packet this thread is sending: written once (with room for the SRTP
// trailer), then rewritten, protected and sent in place; its room is kept for
// the next packet, so sending allocates nothing once warm.
inline thread_local std::vector<uint8_t> t_packet;

}  // namespace pc_detail

struct GatheringComplete::State {
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool done = false;

  void complete() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (done) return;
      done = true;
    }
    cv.notify_all();
  }
};

struct PeerConnection::Impl : InterceptorSink {
  std::weak_ptr<PeerConnection> self;
  std::shared_ptr<Runtime> runtime;
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> strand;
  MediaEngine media;
  Settings settings;
  InterceptorChain chain;
  std::shared_ptr<DtlsCertificate> certificate;
  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::shared_ptr<GatheringComplete::State> gathering = std::make_shared<GatheringComplete::State>();

  mutable std::mutex mutex;  // everything below
  std::vector<std::shared_ptr<RtpTransceiver>> transceivers;
  int next_mid = 0;
  uint64_t session_id = pc_detail::random_value<uint64_t>() >> 2;
  uint64_t session_version = 1;
  std::string cname = pc_detail::random_token(16);
  std::optional<sdp::Description> local;  // without candidates; they are added on read
  std::optional<SdpType> local_type;
  std::optional<SessionDescription> remote;
  bool have_local_offer = false;
  bool answering = false;
  bool gathering_started = false;
  bool remote_applied = false;
  bool dtls_started = false;
  bool closed = false;
  bool failed = false;
  bool remote_closed = false;
  IceState ice_state = IceState::new_;
  DtlsState dtls_state = DtlsState::idle;
  PeerConnectionState state = PeerConnectionState::new_;
  std::shared_ptr<StateHandler> handler;
  std::shared_ptr<std::function<void(const RtpPacket&)>> rtp_handler;
  std::shared_ptr<FeedbackHandler> feedback_handler;
  std::set<uint32_t> remote_ssrcs;
  std::shared_ptr<asio::steady_timer> connect_timer;
  // The handshake waiting for ICE to have a pair: what either side sends before
  // then is lost, and OpenSSL only sends its flight again a second later.
  std::optional<std::pair<DtlsRole, sdp::Fingerprint>> pending_dtls_start;
  std::atomic<uint64_t> dtls_unsent{0};  // handshake datagrams ICE could not send
  // Whether the far end is still heard, once DTLS is up (see peer_freshness.h):
  // counted on the ICE thread as packets authenticate, judged there every
  // kFreshnessCheckMs. Made with the connection, before ICE starts.
  std::optional<PeerFreshness> freshness;
  // Its latest verdict: quiet is reported as disconnected; expired has failed, and
  // nothing more is sent.
  PeerFreshness::Verdict heard = PeerFreshness::Verdict::unstarted;

  // One transport-wide counter for every packet of the connection (BUNDLE: one transport).
  TransportSequencer transport_sequence;

  // Gives `packet` (plain, `length` bytes of `room`) the transport's next number
  // when `id` names the negotiated extension; returns its new length and the
  // number. A packet that cannot take it goes out as it is.
  std::pair<size_t, std::optional<uint16_t>> stamp(std::span<uint8_t> room, size_t length, uint8_t id,
                                                   const RtpHeaderView& header) {
    if (id == 0) return {length, std::nullopt};
    const uint16_t n = transport_sequence.next(header.ssrc, header.sequence, length);
    auto grown = stamp_rtp_extension(room, length, id, n);
    if (!grown.ok()) return {length, std::nullopt};
    return {*grown, n};
  }
  void note_sent(std::optional<uint16_t> number) {
    if (number) transport_sequence.sent(*number, std::chrono::steady_clock::now());
  }
  // The feedback in one incoming compound, read against what was sent.
  void read_feedback(std::span<const RtcpPacket> packets) {
    std::shared_ptr<FeedbackHandler> h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      h = feedback_handler;
    }
    for (const auto& p : packets) {
      const auto* tf = std::get_if<TransportFeedback>(&p);
      if (!tf) continue;
      auto results = transport_sequence.read(*tf);
      if (h && !results.empty()) (*h)(results);
    }
  }

  std::mutex srtp_mutex;
  std::shared_ptr<SrtpSession> srtp_out, srtp_in;

  // --- interceptor sink
  void send_rtcp(std::span<const uint8_t> compound) override {
    auto out = srtp_outbound();
    if (!out) return;
    std::vector<uint8_t> buf;
    buf.reserve(compound.size() + kSrtpMaxTrailer);
    buf.assign(compound.begin(), compound.end());
    if (out->protect_rtcp(buf)) ice->send(buf);
  }
  ResendRouter resends;
  void resend_rtp(std::span<const uint8_t> packet) override {
    if (!resends.route(packet)) send_again(packet);
  }
  // A packet sent again takes a new transport-wide number where it had one: the
  // far end reports each number once.
  void send_again(std::span<const uint8_t> packet) {
    auto out = srtp_outbound();
    if (!out) return;
    std::vector<uint8_t> buf;
    buf.reserve(packet.size() + kSrtpMaxTrailer);
    buf.assign(packet.begin(), packet.end());
    std::optional<uint16_t> number;
    if (uint8_t id = resend_extension_id(packet); id != 0)
      if (auto header = peek_rtp_header(buf); header.ok()) number = stamp(buf, buf.size(), id, *header).second;
    if (out->protect_rtp(buf) && ice->send(buf)) note_sent(number);
  }
  // The transport-wide id of the sender whose packet this is, when the packet carries it.
  uint8_t resend_extension_id(std::span<const uint8_t> packet) {
    auto header = peek_rtp_header(packet);
    if (!header.ok()) return 0;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& t : transceivers) {
      if (!t->sender_ || t->sender_->ssrc_ != header->ssrc) continue;
      const uint8_t id = t->sender_->transport_cc_id_.load();
      return id != 0 && read_rtp_extension16(packet, id) ? id : 0;
    }
    return 0;
  }

  std::shared_ptr<SrtpSession> srtp_outbound() {
    std::lock_guard<std::mutex> lock(srtp_mutex);
    return srtp_out;
  }
  std::shared_ptr<SrtpSession> srtp_inbound() {
    std::lock_guard<std::mutex> lock(srtp_mutex);
    return srtp_in;
  }

  PeerConnectionState compute_locked() const {
    if (closed || remote_closed) return PeerConnectionState::closed;
    if (failed || heard == PeerFreshness::Verdict::expired || ice_state == IceState::failed ||
        dtls_state == DtlsState::failed)
      return PeerConnectionState::failed;
    if (dtls_state == DtlsState::connected) {
      if (ice_state == IceState::connected)
        return heard == PeerFreshness::Verdict::quiet ? PeerConnectionState::disconnected
                                                      : PeerConnectionState::connected;
      if (ice_state == IceState::disconnected || ice_state == IceState::checking)
        return PeerConnectionState::disconnected;
    }
    if (remote_applied) return PeerConnectionState::connecting;
    return PeerConnectionState::new_;
  }

  // Recomputes the state; a change is handed to the handler on the runtime, in order.
  void update_state() {
    std::shared_ptr<StateHandler> h;
    PeerConnectionState s;
    {
      std::lock_guard<std::mutex> lock(mutex);
      s = compute_locked();
      if (s == state) return;
      // failed and closed are final
      if (state == PeerConnectionState::closed) return;
      if (state == PeerConnectionState::failed && s != PeerConnectionState::closed) return;
      state = s;
      h = handler;
    }
    if (h) asio::post(*strand, [h, s] { (*h)(s); });
  }

  // --- incoming packets (ICE thread)
  void on_data(std::span<const uint8_t> d) {
    switch (classify_datagram(d)) {
      case PacketClass::dtls:
        dtls->receive(d);
        break;
      case PacketClass::rtcp:
        on_rtcp(d);
        break;
      case PacketClass::rtp:
        on_rtp(d);
        break;
      default:
        break;  // STUN is libnice's; ZRTP, TURN channels and the rest are not spoken here
    }
  }

  void on_rtcp(std::span<const uint8_t> d) {
    auto in = srtp_inbound();
    if (!in) return;
    std::vector<uint8_t> buf(d.begin(), d.end());
    if (!in->unprotect_rtcp(buf)) return;
    freshness->heard();
    auto packets = parse_rtcp_compound(buf);
    if (!packets) return;
    chain.on_incoming_rtcp(*packets);
    read_feedback(*packets);
    std::vector<std::shared_ptr<RtpSender>> senders;
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (const auto& t : transceivers)
        if (t->sender_) senders.push_back(t->sender_);
    }
    for (const auto& s : senders) {
      RtcpBatch batch;
      for (const auto& p : *packets) {
        auto ssrcs = rtcp_media_ssrcs(p);
        if (std::find(ssrcs.begin(), ssrcs.end(), s->ssrc_) != ssrcs.end()) batch.push_back(p);
      }
      if (!batch.empty()) s->deliver(std::move(batch));
    }
  }

  void on_rtp(std::span<const uint8_t> d) {
    auto in = srtp_inbound();
    if (!in) return;
    std::vector<uint8_t> buf(d.begin(), d.end());
    if (!in->unprotect_rtp(buf)) return;
    freshness->heard();
    auto packet = RtpPacket::parse(buf);
    if (!packet) return;
    std::optional<StreamInfo> bind;
    std::shared_ptr<std::function<void(const RtpPacket&)>> h;
    {
      std::lock_guard<std::mutex> lock(mutex);
      uint32_t ssrc = packet->header.ssrc;
      if (!remote_ssrcs.count(ssrc)) {
        // A new stream: it belongs to a receiving section whose codec it uses.
        std::shared_ptr<RtpTransceiver> owner;
        for (const auto& t : transceivers) {
          if (t->sender_ || !t->negotiated_codec_ || t->stopped_) continue;
          if (t->negotiated_codec_->payload_type != packet->header.payload_type) continue;
          if (t->remote_ssrc_ && *t->remote_ssrc_ != ssrc) continue;
          owner = t;
          break;
        }
        if (!owner) return;
        remote_ssrcs.insert(ssrc);
        const auto& c = *owner->negotiated_codec_;
        bind = StreamInfo{ssrc,
                          c.payload_type,
                          c.capability.clock_rate,
                          c.capability.mime_type,
                          c.capability.rtcp_feedback,
                          owner->negotiated_extensions_};
      }
      h = rtp_handler;
    }
    if (bind) chain.bind_remote_stream(*bind);
    chain.on_incoming_rtp(*packet);
    if (h) (*h)(*packet);
  }

  void on_dtls_state(DtlsState s, const std::string&) {
    if (s == DtlsState::connected) {
      auto keys = dtls->srtp_keys();
      if (!keys) return;
      auto out = SrtpSession::create(keys->profile, keys->local, SrtpSession::Direction::outbound);
      auto in = SrtpSession::create(keys->profile, keys->remote, SrtpSession::Direction::inbound);
      if (!out || !in) {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
      } else {
        std::lock_guard<std::mutex> lock(srtp_mutex);
        srtp_out = std::shared_ptr<SrtpSession>(std::move(out).value());
        srtp_in = std::shared_ptr<SrtpSession>(std::move(in).value());
      }
      ice->every(pc_detail::kFreshnessCheckMs, [this] { return check_freshness(); });
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (s == DtlsState::closed && !closed) remote_closed = true;
      dtls_state = s;
    }
    update_state();
  }

  // Judges the far end's silence (ICE thread, every kFreshnessCheckMs from DTLS
  // up); false once there is nothing more to judge. Consent that has expired stops
  // all sending before the failure is reported.
  bool check_freshness() {
    const auto now = PeerFreshness::Clock::now();
    freshness->start(now);
    const auto verdict = freshness->judge(now);
    const bool expired = verdict == PeerFreshness::Verdict::expired;
    bool changed = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed) return false;
      changed = verdict != heard;
      heard = verdict;
    }
    if (expired) ice->stop_sending();
    if (changed) update_state();
    return !expired;
  }

  void on_ice_state(IceState s) {
    std::optional<std::pair<DtlsRole, sdp::Fingerprint>> start;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ice_state = s;
      if (s == IceState::connected && pending_dtls_start) {
        start = std::move(pending_dtls_start);
        pending_dtls_start.reset();
      }
    }
    if (start) start_dtls(start->first, start->second);
    update_state();
  }

  void start_dtls(DtlsRole role, const sdp::Fingerprint& fingerprint) {
    if (!dtls->start(role, fingerprint.algorithm, fingerprint.digest)) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
      }
      update_state();
    }
  }

  // The local description as it stands, candidates included.
  std::string local_text_locked() const {
    sdp::Description d = *local;
    auto candidates = ice->local_candidates();
    bool complete = ice->gathering_done();
    for (auto& m : d.media) {
      if (m.rejected()) continue;
      m.candidates = candidates;
      m.end_of_candidates = complete;
    }
    return sdp::write(d);
  }

  sdp::Media section_for_locked(const RtpTransceiver& t, const std::string& setup) const {
    sdp::Media m;
    m.kind = media_kind_name(t.kind_);
    m.protocol = pc_detail::kProtocol;
    m.mid = t.mid_;
    m.direction = t.direction_;
    m.ice_ufrag = ice->local_ufrag();
    m.ice_pwd = ice->local_pwd();
    m.fingerprint = sdp::Fingerprint{"sha-256", certificate->fingerprint_sha256()};
    m.setup = setup;
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    for (const auto& c : media.codecs(t.kind_)) m.codecs.push_back(pc_detail::to_sdp(c));
    for (const auto& e : media.header_extensions())
      if (e.kind == t.kind_) m.extmaps.push_back(sdp::Extmap{e.id, e.uri, e.direction});
    if (t.sender_) {
      const auto& track = t.sender_->track_;
      m.msid = track->stream_id() + " " + track->id();
      m.ssrcs.push_back(sdp::Ssrc{t.sender_->ssrc_, cname, m.msid});
    }
    return m;
  }
};

}  // namespace rtc
