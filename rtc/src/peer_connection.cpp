#include "rtc/peer_connection.h"

#include <openssl/rand.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "base/text.h"
#include "rtc/demux.h"
#include "rtc/dtls.h"
#include "rtc/ice.h"
#include "rtc/srtp.h"

namespace rtc {
namespace {

constexpr const char* kProtocol = "UDP/TLS/RTP/SAVPF";
constexpr const char* kClosedError = "the connection is closed";
constexpr unsigned kDtlsPollMs = 20;

template <class T>
T random_value() {
  T v{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

std::string random_token(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += alphabet[random_value<uint8_t>() % (sizeof alphabet - 1)];
  return out;
}

std::string kind_prefix(MediaKind k) { return k == MediaKind::video ? "video/" : "audio/"; }

// "video/H264" -> "H264"
std::string encoding_name(const std::string& mime) {
  auto slash = mime.find('/');
  return slash == std::string::npos ? mime : mime.substr(slash + 1);
}

std::optional<MediaKind> kind_of(std::string_view s) {
  if (s == "audio") return MediaKind::audio;
  if (s == "video") return MediaKind::video;
  return std::nullopt;
}

sdp::Codec to_sdp(const CodecParameters& c) {
  sdp::Codec out;
  out.payload_type = c.payload_type;
  out.name = encoding_name(c.capability.mime_type);
  out.clock_rate = c.capability.clock_rate;
  out.channels = c.capability.channels;
  out.fmtp = c.capability.sdp_fmtp_line;
  for (const auto& fb : c.capability.rtcp_feedback) out.feedback.push_back({fb.type, fb.parameter});
  return out;
}

bool same_codec(const sdp::Codec& a, const CodecParameters& b) {
  return base::equals_ci(a.name, encoding_name(b.capability.mime_type)) && a.clock_rate == b.capability.clock_rate;
}

// The codec both sides know, with the peer's payload type and the feedback both list.
std::optional<CodecParameters> negotiate(const sdp::Media& remote, const std::vector<CodecParameters>& ours) {
  for (const auto& rc : remote.codecs) {
    for (const auto& oc : ours) {
      if (!same_codec(rc, oc)) continue;
      CodecParameters out = oc;
      out.payload_type = rc.payload_type;
      out.capability.rtcp_feedback.clear();
      for (const auto& fb : oc.capability.rtcp_feedback) {
        for (const auto& rfb : rc.feedback)
          if (rfb.type == fb.type && rfb.parameter == fb.parameter) out.capability.rtcp_feedback.push_back(fb);
      }
      return out;
    }
  }
  return std::nullopt;
}

bool remote_receives(Direction d) { return d == Direction::recvonly || d == Direction::sendrecv; }

Direction answer_direction(Direction offered) {
  switch (offered) {
    case Direction::sendonly:
    case Direction::sendrecv: return Direction::recvonly;
    default: return Direction::inactive;
  }
}

}  // namespace

const char* media_kind_name(MediaKind k) { return k == MediaKind::video ? "video" : "audio"; }

const char* connection_state_name(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::unspecified: return "unspecified";
    case PeerConnectionState::new_: return "new";
    case PeerConnectionState::connecting: return "connecting";
    case PeerConnectionState::connected: return "connected";
    case PeerConnectionState::disconnected: return "disconnected";
    case PeerConnectionState::failed: return "failed";
    case PeerConnectionState::closed: return "closed";
  }
  return "unspecified";
}

// ---------------------------------------------------------------------------
// Media engine

base::Status MediaEngine::register_codec(CodecParameters codec, MediaKind kind) {
  const auto& mime = codec.capability.mime_type;
  if (!base::starts_with_ci(mime, kind_prefix(kind)) || mime.size() <= kind_prefix(kind).size())
    return base::Error("the codec " + mime + " is not a " + media_kind_name(kind) + " codec");
  if (codec.payload_type > 127) return base::Error("the payload type of " + mime + " is above 127");
  if (codec.capability.clock_rate == 0) return base::Error("the codec " + mime + " has no clock rate");
  for (const auto& [k, c] : codecs_)
    if (c.payload_type == codec.payload_type)
      return base::Error(base::format("the payload type %u is taken already", codec.payload_type));
  codecs_.emplace_back(kind, std::move(codec));
  return {};
}

void MediaEngine::register_feedback(RtcpFeedback feedback, MediaKind kind) {
  for (auto& [k, c] : codecs_)
    if (k == kind) c.capability.rtcp_feedback.push_back(feedback);
}

base::Status MediaEngine::register_header_extension(std::string uri, MediaKind kind, std::optional<Direction> direction) {
  if (uri.empty()) return base::Error("a header extension needs a URI");
  uint8_t id = 0;
  std::set<std::string> uris;
  for (const auto& e : extensions_) {
    if (e.uri == uri && e.kind == kind) return base::Error("the header extension " + uri + " is registered already");
    if (e.uri == uri) id = e.id;
    uris.insert(e.uri);
  }
  if (id == 0) {
    if (uris.size() >= 14) return base::Error("no header extension id is left for " + uri);
    id = static_cast<uint8_t>(uris.size() + 1);
  }
  extensions_.push_back(HeaderExtensionRegistration{std::move(uri), kind, direction, id});
  return {};
}

std::vector<CodecParameters> MediaEngine::codecs(MediaKind kind) const {
  std::vector<CodecParameters> out;
  for (const auto& [k, c] : codecs_)
    if (k == kind) out.push_back(c);
  return out;
}

// ---------------------------------------------------------------------------
// Descriptions

base::Result<SessionDescription> SessionDescription::answer(std::string text) {
  BT_TRY(auto parsed, sdp::parse(text));
  SessionDescription d;
  d.type_ = SdpType::answer;
  d.sdp_ = std::move(text);
  d.parsed_ = std::make_shared<const sdp::Description>(std::move(parsed));
  return d;
}

base::Result<SessionDescription> SessionDescription::offer(std::string text) {
  BT_TRY(auto d, answer(std::move(text)));
  d.type_ = SdpType::offer;
  return d;
}

// ---------------------------------------------------------------------------
// Gathering signal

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

bool GatheringComplete::done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->done;
}

bool GatheringComplete::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return false;
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->cv.wait_for(lock, limit, [this] { return state_->done; });
}

asio::awaitable<bool> GatheringComplete::wait(std::chrono::milliseconds limit) const {
  auto state = state_;
  if (!state) co_return false;
  // Short timer steps on this coroutine's own executor: nothing touches the timer
  // from another thread, so no wake-up can be lost; completion is seen within a step.
  constexpr auto kStep = std::chrono::milliseconds(10);
  auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return false;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// ---------------------------------------------------------------------------
// Tracks, senders, transceivers

StaticRtpTrack::StaticRtpTrack(CodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

MediaKind StaticRtpTrack::kind() const {
  return base::starts_with_ci(codec_.mime_type, "video/") ? MediaKind::video : MediaKind::audio;
}

base::Status StaticRtpTrack::write_rtp(std::span<const uint8_t> packet) {
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender = sender_.lock();
  }
  if (!sender) return {};
  auto pc = sender->pc_.lock();
  if (!pc) return {};
  return pc->send_rtp(*sender, packet);
}

namespace {
// The packet this thread is sending: written once (with room for the SRTP
// trailer), then rewritten, protected and sent in place; its room is kept for
// the next packet, so sending allocates nothing once warm.
thread_local std::vector<uint8_t> t_packet;
}  // namespace

RtpBatchWrite StaticRtpTrack::write_rtp(RtpBatch& batch) {
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender = sender_.lock();
  }
  auto pc = sender ? sender->pc_.lock() : nullptr;
  if (!pc) return RtpBatchWrite{batch.size(), {}};
  return pc->send_rtp_batch(*sender, batch);
}

base::Status StaticRtpTrack::write_rtp(const RtpPacket& packet) {
  t_packet.resize(packet.size() + kSrtpMaxTrailer);
  BT_TRY(auto n, packet.serialize_into(t_packet));
  t_packet.resize(n);
  return write_rtp(std::span<const uint8_t>(t_packet));
}

RtpSender::RtpSender(std::weak_ptr<PeerConnection> pc, std::shared_ptr<Runtime> runtime, MediaKind kind,
                     std::shared_ptr<StaticRtpTrack> track, uint32_t ssrc, CodecParameters codec)
    : pc_(std::move(pc)), runtime_(std::move(runtime)), kind_(kind), track_(std::move(track)), ssrc_(ssrc),
      codec_(std::move(codec)) {
  payload_type_.store(codec_.payload_type);
}

RtpSendParameters RtpSender::get_parameters() const {
  RtpSendParameters p;
  p.encodings.push_back(RtpEncodingParameters{ssrc_, payload_type_.load()});
  std::lock_guard<std::mutex> lock(mutex_);
  p.codecs.push_back(codec_);
  return p;
}

void RtpSender::async_read_rtcp(ReadHandler handler) { (void)start_read(std::move(handler)); }

uint64_t RtpSender::start_read(ReadHandler handler) {
  std::optional<base::Result<RtcpBatch>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
      ready.emplace(std::move(queue_.front()));
      queue_.pop_front();
    } else if (stopped_) {
      ready.emplace(base::Error(kSenderStoppedError));
    } else {
      uint64_t id = next_read_++;
      waiting_.emplace_back(id, std::move(handler));
      return id;
    }
  }
  complete(std::move(handler), std::move(*ready));
  return 0;
}

void RtpSender::complete(ReadHandler handler, base::Result<RtcpBatch> result) {
  auto rt = runtime_.lock();
  if (!rt || rt->stopped()) return;
  asio::post(rt->io(), [h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
}

bool RtpSender::cancel_read(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == id) {
      waiting_.erase(it);
      return true;
    }
  }
  return false;
}

asio::awaitable<base::Result<RtcpBatch>> RtpSender::read_rtcp() {
  co_return co_await async_read_rtcp(asio::use_awaitable);
}

base::Result<RtcpBatch> RtpSender::read_rtcp_for(std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<base::Result<RtcpBatch>>>();
  auto future = promise->get_future();
  uint64_t id = start_read(ReadHandler([promise](base::Result<RtcpBatch> r) { promise->set_value(std::move(r)); }));
  if (future.wait_for(limit) != std::future_status::ready) {
    // Withdrawn before anything was handed to it: nothing is lost.
    if (id != 0 && cancel_read(id)) return base::Error("no RTCP arrived in time");
    // Completed meanwhile: its result is on the way (unless the runtime stopped).
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
      return base::Error("the runtime did not run the read");
  }
  return future.get();
}

void RtpSender::deliver(RtcpBatch batch) {
  ReadHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (waiting_.empty()) {
      if (queue_.size() >= kMaxQueuedBatches) queue_.pop_front();
      queue_.push_back(std::move(batch));
      return;
    }
    handler = std::move(waiting_.front().second);
    waiting_.pop_front();
  }
  complete(std::move(handler), base::Result<RtcpBatch>(std::move(batch)));
}

void RtpSender::stop() {
  std::deque<std::pair<uint64_t, ReadHandler>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    started_.store(false);
    queue_.clear();
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) complete(std::move(w.second), base::Error(kSenderStoppedError));
}

std::optional<std::string> RtpTransceiver::mid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mid_;
}

// ---------------------------------------------------------------------------
// The connection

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
  uint64_t session_id = random_value<uint64_t>() >> 2;
  uint64_t session_version = 1;
  std::string cname = random_token(16);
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
  std::set<uint32_t> remote_ssrcs;
  std::shared_ptr<asio::steady_timer> connect_timer;
  // The handshake waiting for ICE to have a pair: what either side sends before
  // then is lost, and OpenSSL only sends its flight again a second later.
  std::optional<std::pair<DtlsRole, sdp::Fingerprint>> pending_dtls_start;
  std::atomic<uint64_t> dtls_unsent{0};  // handshake datagrams ICE could not send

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
  void resend_rtp(std::span<const uint8_t> packet) override {
    auto out = srtp_outbound();
    if (!out) return;
    std::vector<uint8_t> buf;
    buf.reserve(packet.size() + kSrtpMaxTrailer);
    buf.assign(packet.begin(), packet.end());
    if (out->protect_rtp(buf)) ice->send(buf);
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
    if (failed || ice_state == IceState::failed || dtls_state == DtlsState::failed) return PeerConnectionState::failed;
    if (dtls_state == DtlsState::connected) {
      if (ice_state == IceState::connected) return PeerConnectionState::connected;
      if (ice_state == IceState::disconnected || ice_state == IceState::checking) return PeerConnectionState::disconnected;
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
    auto packets = parse_rtcp_compound(buf);
    if (!packets) return;
    chain.on_incoming_rtcp(*packets);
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
        bind = StreamInfo{ssrc, c.payload_type, c.capability.clock_rate, c.capability.mime_type,
                          c.capability.rtcp_feedback, owner->negotiated_extensions_};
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
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (s == DtlsState::closed && !closed) remote_closed = true;
      dtls_state = s;
    }
    update_state();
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
    m.protocol = kProtocol;
    m.mid = t.mid_;
    m.direction = t.direction_;
    m.ice_ufrag = ice->local_ufrag();
    m.ice_pwd = ice->local_pwd();
    m.fingerprint = sdp::Fingerprint{"sha-256", certificate->fingerprint_sha256()};
    m.setup = setup;
    m.rtcp_mux = true;
    m.rtcp_rsize = true;
    for (const auto& c : media.codecs(t.kind_)) m.codecs.push_back(to_sdp(c));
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

Api::Api(MediaEngine media, InterceptorRegistry registry, Settings settings)
    : media_(std::move(media)), registry_(std::move(registry)), settings_(std::move(settings)) {}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(Configuration config) const {
  auto rt = Runtime::current();
  if (!rt) return base::Error("a peer connection must be made on the runtime that will carry it");
  return new_peer_connection(std::move(config), std::move(rt));
}

namespace {
std::mutex g_default_addresses_mu;
std::shared_ptr<platform::net::AddressSource> g_default_addresses;

std::shared_ptr<platform::net::AddressSource> default_addresses() {
  std::lock_guard lock(g_default_addresses_mu);
  return g_default_addresses ? g_default_addresses : platform::net::system_addresses();
}
}  // namespace

void set_default_addresses(std::shared_ptr<platform::net::AddressSource> source) {
  std::lock_guard lock(g_default_addresses_mu);
  g_default_addresses = std::move(source);
}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(Configuration config,
                                                                      std::shared_ptr<Runtime> runtime) const {
  if (!runtime || runtime->stopped()) return base::Error("a peer connection needs a running runtime");
  if (!config.ice_servers.empty()) return base::Error("STUN and TURN servers are not supported");
  auto source = settings_.addresses ? settings_.addresses : default_addresses();
  auto addresses = source->local_addresses();
  if (!addresses.ok()) return base::Error("could not list the local addresses: " + addresses.status.text());
  std::vector<std::string> local;
  for (const auto& a : addresses.value) local.push_back(a.address);
  if (local.empty()) return base::Error("there is no local network address to offer");

  BT_TRY(auto certificate, DtlsCertificate::generate());

  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::make_unique<PeerConnection::Impl>();
  auto* impl = pc->impl_.get();
  impl->self = pc;
  impl->runtime = runtime;
  impl->strand = std::make_unique<asio::strand<asio::io_context::executor_type>>(runtime->executor());
  impl->media = media_;
  impl->settings = settings_;
  impl->certificate = certificate;
  impl->chain = InterceptorChain(registry_);

  IceCallbacks callbacks;
  callbacks.on_gathering_done = [impl] { impl->gathering->complete(); };
  callbacks.on_state = [impl](IceState s) { impl->on_ice_state(s); };
  callbacks.on_data = [impl](std::span<const uint8_t> d) { impl->on_data(d); };
  BT_TRY(auto ice, IceAgent::create(IceConfig{local, true}, std::move(callbacks)));
  impl->ice = std::move(ice);
  impl->dtls = std::make_unique<DtlsTransport>(
      certificate,
      [impl](std::span<const uint8_t> d) {
        if (!impl->ice->send(d)) impl->dtls_unsent++;
      },
      [impl](DtlsState s, const std::string& e) { impl->on_dtls_state(s, e); });
  impl->chain.bind(impl, runtime->executor());
  return pc;
}

PeerConnection::~PeerConnection() {
  if (impl_) (void)close();
}

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver_from_kind(MediaKind kind, TransceiverInit init) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) return base::Error(kClosedError);
  if (init.direction == Direction::sendonly || init.direction == Direction::sendrecv)
    return base::Error("a transceiver that sends needs a track");
  if (impl_->media.codecs(kind).empty()) return base::Error(std::string("no ") + media_kind_name(kind) + " codec is registered");
  std::shared_ptr<RtpTransceiver> t(new RtpTransceiver(kind, init.direction, nullptr));
  impl_->transceivers.push_back(t);
  return t;
}

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver_from_track(std::shared_ptr<StaticRtpTrack> track,
                                                                                        TransceiverInit init) {
  if (!track) return base::Error("no track was given");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) return base::Error(kClosedError);
  MediaKind kind = track->kind();
  std::optional<CodecParameters> codec;
  for (const auto& c : impl_->media.codecs(kind))
    if (base::equals_ci(c.capability.mime_type, track->codec().mime_type) && c.capability.clock_rate == track->codec().clock_rate)
      codec = c;
  if (!codec) return base::Error("the track's codec " + track->codec().mime_type + " is not registered");
  uint32_t ssrc = init.send_encodings.empty() || init.send_encodings[0].ssrc == 0 ? random_value<uint32_t>() | 1u
                                                                                    : init.send_encodings[0].ssrc;
  std::shared_ptr<RtpSender> sender(new RtpSender(weak_from_this(), impl_->runtime, kind, track, ssrc, *codec));
  {
    std::lock_guard<std::mutex> tl(track->mutex_);
    track->sender_ = sender;
  }
  std::shared_ptr<RtpTransceiver> t(new RtpTransceiver(kind, init.direction, sender));
  impl_->transceivers.push_back(t);
  return t;
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->transceivers;
}

base::Result<SessionDescription> PeerConnection::create_offer() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) return base::Error(kClosedError);
  if (impl_->answering) return base::Error("this connection answers; it does not make offers");
  if (impl_->transceivers.empty()) return base::Error("there is nothing to offer: the connection has no transceiver");
  sdp::Description d;
  d.session_id = impl_->session_id;
  d.session_version = ++impl_->session_version;
  d.msid_semantic = "WMS *";
  for (const auto& t : impl_->transceivers) {
    std::lock_guard<std::mutex> tl(t->mutex_);
    if (!t->mid_) t->mid_ = std::to_string(impl_->next_mid++);
    d.bundle.push_back(*t->mid_);
    d.media.push_back(impl_->section_for_locked(*t, "actpass"));
  }
  SessionDescription out;
  out.type_ = SdpType::offer;
  out.sdp_ = sdp::write(d);
  out.parsed_ = std::make_shared<const sdp::Description>(std::move(d));
  return out;
}

base::Result<SessionDescription> PeerConnection::create_answer() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) return base::Error(kClosedError);
  if (!impl_->answering || !impl_->remote) return base::Error("there is no remote offer to answer");
  const auto& offer = impl_->remote->parsed();
  sdp::Description d;
  d.session_id = impl_->session_id;
  d.session_version = ++impl_->session_version;
  d.bundle = offer.bundle;
  for (const auto& om : offer.media) {
    std::shared_ptr<RtpTransceiver> t;
    for (const auto& x : impl_->transceivers)
      if (x->mid_ && om.mid && *x->mid_ == *om.mid) t = x;
    sdp::Media m;
    if (!t || !t->negotiated_codec_) {
      m.kind = om.kind;
      m.port = 0;
      m.protocol = om.protocol;
      m.formats = om.formats.empty() ? std::vector<std::string>{"0"} : std::vector<std::string>{om.formats[0]};
      m.mid = om.mid;
      m.direction = Direction::inactive;
      d.media.push_back(std::move(m));
      continue;
    }
    m = impl_->section_for_locked(*t, "active");
    m.codecs = {to_sdp(*t->negotiated_codec_)};
    m.extmaps.clear();
    for (const auto& e : t->negotiated_extensions_) m.extmaps.push_back(sdp::Extmap{e.id, e.uri, std::nullopt});
    d.media.push_back(std::move(m));
  }
  SessionDescription out;
  out.type_ = SdpType::answer;
  out.sdp_ = sdp::write(d);
  out.parsed_ = std::make_shared<const sdp::Description>(std::move(d));
  return out;
}

GatheringComplete PeerConnection::gathering_complete_promise() {
  GatheringComplete g;
  g.state_ = impl_->gathering;
  return g;
}

base::Status PeerConnection::set_local_description(SessionDescription description) {
  bool start_gathering = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return base::Error(kClosedError);
    if (description.type_ == SdpType::offer) {
      if (impl_->answering) return base::Error("this connection answers; it cannot take a local offer");
      impl_->have_local_offer = true;
    } else {
      if (!impl_->answering || !impl_->remote) return base::Error("there is no remote offer to answer");
    }
    if (!description.parsed_) return base::Error("the description was not made by this connection");
    impl_->local = *description.parsed_;
    impl_->local_type = description.type_;
    if (!impl_->gathering_started) {
      impl_->gathering_started = true;
      start_gathering = true;
    }
  }
  if (start_gathering) {
    auto r = impl_->ice->gather();
    if (!r) return r;
  }
  return {};
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->local) return std::nullopt;
  SessionDescription d;
  d.type_ = *impl_->local_type;
  d.sdp_ = impl_->local_text_locked();
  auto parsed = sdp::parse(d.sdp_);
  d.parsed_ = parsed ? std::make_shared<const sdp::Description>(std::move(parsed).value())
                     : std::make_shared<const sdp::Description>(*impl_->local);
  return d;
}

std::optional<SessionDescription> PeerConnection::remote_description() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->remote;
}

base::Status PeerConnection::set_remote_description(SessionDescription description) {
  const sdp::Description& rd = description.parsed();
  struct Start {
    std::shared_ptr<RtpSender> sender;
    StreamInfo info;
  };
  std::vector<Start> starts;
  std::string ufrag, pwd, setup;
  sdp::Fingerprint fingerprint;
  std::vector<sdp::Candidate> candidates;
  bool first = false;
  bool answering = description.type_ == SdpType::offer;

  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return base::Error(kClosedError);
    if (!answering && !impl_->have_local_offer) return base::Error("there is no local offer for this answer");
    if (answering && impl_->have_local_offer) return base::Error("a remote offer arrived while a local offer is pending");
    if (answering && !impl_->answering && impl_->remote_applied)
      return base::Error("this connection made the offers; it does not answer");

    // The transport: the first section that is not rejected.
    const sdp::Media* transport = nullptr;
    for (const auto& m : rd.media)
      if (!m.rejected()) {
        transport = &m;
        break;
      }
    if (!transport) return base::Error("the remote description rejects every section");
    if (transport->ice_ufrag.empty() || transport->ice_pwd.empty())
      return base::Error("the remote description has no ICE credentials");
    if (!transport->fingerprint) return base::Error("the remote description has no DTLS fingerprint");
    static const std::set<std::string> kHashes = {"sha-1", "sha-256", "sha-384", "sha-512"};
    if (!kHashes.count(transport->fingerprint->algorithm))
      return base::Error("the remote description's fingerprint uses an unknown hash: " + transport->fingerprint->algorithm);
    ufrag = transport->ice_ufrag;
    pwd = transport->ice_pwd;
    fingerprint = *transport->fingerprint;
    setup = transport->setup;
    if (!answering && setup != "active" && setup != "passive" && setup != "actpass" && !setup.empty())
      return base::Error("the answer's DTLS role is not one of active or passive: " + setup);
    for (const auto& m : rd.media)
      for (const auto& c : m.candidates) {
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
      }

    if (!answering) {
      // Every offered section must be answered.
      for (const auto& t : impl_->transceivers) {
        auto mid = t->mid();
        if (!mid) continue;
        if (!rd.find_media(*mid)) return base::Error("the answer has no section for mid " + *mid);
      }
    }
    first = !impl_->remote_applied;
  }

  // ICE first: it is the step that can still refuse the description.
  // Answering (the far end of tests), this side takes the controlled role.
  if (answering && first) impl_->ice->set_controlling(false);
  auto ice_status = impl_->ice->set_remote(ufrag, pwd, candidates);
  if (!ice_status) return ice_status;

  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (answering) {
      impl_->answering = true;
      for (const auto& om : rd.media) {
        auto kind = kind_of(om.kind);
        if (!om.mid || !kind || om.rejected()) continue;
        std::shared_ptr<RtpTransceiver> t;
        for (const auto& x : impl_->transceivers)
          if (x->mid_ == om.mid) t = x;
        if (!t) {
          t.reset(new RtpTransceiver(*kind, answer_direction(om.direction), nullptr));
          t->mid_ = om.mid;
          impl_->transceivers.push_back(t);
        }
        t->negotiated_codec_ = negotiate(om, impl_->media.codecs(*kind));
        t->negotiated_extensions_.clear();
        for (const auto& e : om.extmaps)
          for (const auto& reg : impl_->media.header_extensions())
            if (reg.kind == *kind && reg.uri == e.uri)
              t->negotiated_extensions_.push_back(HeaderExtensionId{static_cast<uint8_t>(e.id), e.uri});
        if (!om.ssrcs.empty()) t->remote_ssrc_ = om.ssrcs.front().ssrc;
      }
    } else {
      for (const auto& t : impl_->transceivers) {
        auto mid = t->mid();
        if (!mid) continue;
        const sdp::Media* am = rd.find_media(*mid);
        std::lock_guard<std::mutex> tl(t->mutex_);
        if (am->rejected()) {
          t->stopped_ = true;
          continue;
        }
        t->negotiated_codec_ = negotiate(*am, impl_->media.codecs(t->kind_));
        t->negotiated_extensions_.clear();
        for (const auto& e : am->extmaps)
          for (const auto& reg : impl_->media.header_extensions())
            if (reg.kind == t->kind_ && reg.uri == e.uri)
              t->negotiated_extensions_.push_back(HeaderExtensionId{static_cast<uint8_t>(e.id), e.uri});
        if (!am->ssrcs.empty()) t->remote_ssrc_ = am->ssrcs.front().ssrc;
        auto& sender = t->sender_;
        if (sender && !sender->started_.load() && remote_receives(am->direction) && t->negotiated_codec_) {
          const auto& c = *t->negotiated_codec_;
          {
            std::lock_guard<std::mutex> sl(sender->mutex_);
            sender->codec_ = c;
          }
          sender->payload_type_.store(c.payload_type);
          starts.push_back(Start{sender, StreamInfo{sender->ssrc_, c.payload_type, c.capability.clock_rate,
                                                    c.capability.mime_type, c.capability.rtcp_feedback,
                                                    t->negotiated_extensions_}});
        }
      }
      impl_->have_local_offer = false;
    }
    impl_->remote = std::move(description);
    impl_->remote_applied = true;
  }

  if (first) {
    DtlsRole role = DtlsRole::client;
    if (answering) {
      role = DtlsRole::client;  // answering with a=setup:active
    } else if (setup == "active") {
      role = DtlsRole::server;
    }
    // Either side's first flight sent before ICE has a pair would be lost and only
    // sent again a second later: the handshake starts once ICE is connected. A
    // server's peer often sends its ClientHello sooner (it is kept and replayed).
    bool now = false;
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      if (impl_->ice_state == IceState::connected) {
        now = true;
      } else {
        impl_->pending_dtls_start = std::make_pair(role, fingerprint);
      }
    }
    if (now) impl_->start_dtls(role, fingerprint);
    // Retransmit the handshake until it is done.
    DtlsTransport* dtls = impl_->dtls.get();
    impl_->ice->every(kDtlsPollMs, [dtls] {
      dtls->poll_timeout();
      auto s = dtls->state();
      return s == DtlsState::connecting || s == DtlsState::idle;
    });
    // A connection that does not come up in time has failed.
    auto timer = std::make_shared<asio::steady_timer>(impl_->runtime->executor(), impl_->settings.connect_timeout);
    {
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->connect_timer = timer;
    }
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    timer->async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      auto pc = weak.lock();
      if (!pc) return;
      {
        std::lock_guard<std::mutex> lock(pc->impl_->mutex);
        if (pc->impl_->state == PeerConnectionState::connected || pc->impl_->state == PeerConnectionState::disconnected ||
            pc->impl_->dtls_state == DtlsState::connected)
          return;
        pc->impl_->failed = true;
      }
      pc->impl_->update_state();
    });
  }

  for (auto& s : starts) {
    impl_->chain.bind_local_stream(s.info);
    s.sender->started_.store(true);
  }
  impl_->update_state();
  return {};
}

void PeerConnection::on_connection_state_change(StateHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->handler = std::make_shared<StateHandler>(std::move(handler));
}

PeerConnectionState PeerConnection::connection_state() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->state;
}

void PeerConnection::on_rtp(std::function<void(const RtpPacket&)> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->rtp_handler = std::make_shared<std::function<void(const RtpPacket&)>>(std::move(handler));
}

StatsReport PeerConnection::get_stats() const {
  StatsReport r;
  r.dtls_datagrams_unsent = impl_->dtls_unsent.load();
  if (auto pair = impl_->ice->selected_pair()) {
    CandidatePairStats p;
    auto arrow = pair->find(" -> ");
    p.local = pair->substr(0, arrow);
    p.remote = arrow == std::string::npos ? std::string() : pair->substr(arrow + 4);
    p.id = "pair-" + p.local + "-" + p.remote;
    p.nominated = true;
    r.candidate_pairs.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (const auto& t : impl_->transceivers) {
    if (!t->sender_) continue;
    OutboundRtpStats o;
    o.ssrc = t->sender_->ssrc_;
    o.kind = media_kind_name(t->kind_);
    o.mid = t->mid();
    o.packets_sent = t->sender_->packets_sent_.load();
    o.bytes_sent = t->sender_->bytes_sent_.load();
    r.outbound_rtp.push_back(std::move(o));
  }
  return r;
}

base::Status PeerConnection::send_rtp(RtpSender& sender, std::span<const uint8_t> packet) {
  if (!sender.started_.load()) return {};
  auto out = impl_->srtp_outbound();
  if (!out) return {};
  std::vector<uint8_t>& buf = t_packet;
  if (packet.data() != buf.data()) {  // not already the thread's packet (see write_rtp)
    buf.reserve(packet.size() + kSrtpMaxTrailer);
    buf.assign(packet.begin(), packet.end());
  }
  if (!rewrite_rtp_ssrc_and_type(buf, sender.ssrc_, sender.payload_type_.load()))
    return base::Error("the track was handed something that is not an RTP packet");
  auto header = peek_rtp_header(buf);
  if (!header) return base::Error("the track was handed something that is not an RTP packet: " + header.error().message);
  impl_->chain.on_outgoing_rtp(*header, buf);
  if (impl_->settings.drop_outgoing_rtp && impl_->settings.drop_outgoing_rtp(*header)) return {};
  BT_TRY_VOID(out->protect_rtp(buf));
  if (!impl_->ice->send(buf)) return base::Error("the packet could not be sent: the connection has no working path");
  sender.packets_sent_.fetch_add(1);
  sender.bytes_sent_.fetch_add(header->payload_size);
  return {};
}

namespace {
// This thread's last batch on the wire, and the batch index of each datagram; their
// room is kept.
thread_local std::vector<std::span<const uint8_t>> t_datagrams;
thread_local std::vector<size_t> t_datagram_index;
}  // namespace

RtpBatchWrite PeerConnection::send_rtp_batch(RtpSender& sender, RtpBatch& batch) {
  // Not started or no keys yet: every packet is dropped, as a single write drops it.
  if (!sender.started_.load()) return RtpBatchWrite{batch.size(), {}};
  auto out = impl_->srtp_outbound();
  if (!out) return RtpBatchWrite{batch.size(), {}};
  const uint32_t ssrc = sender.ssrc_;
  const uint8_t payload_type = sender.payload_type_.load();
  auto& datagrams = t_datagrams;
  auto& index = t_datagram_index;
  datagrams.clear();
  index.clear();
  RtpBatchWrite result{batch.size(), {}};
  for (size_t i = 0; i < batch.size(); ++i) {
    auto packet = batch.packet(i);
    std::optional<base::Result<RtpHeaderView>> header;
    if (rewrite_rtp_ssrc_and_type(packet, ssrc, payload_type)) header.emplace(peek_rtp_header(packet));
    if (!header || !header->ok()) {
      result = {i, base::Error("the track was handed something that is not an RTP packet")};
      break;
    }
    // The interceptors see each packet plain, before it is protected in place (the
    // NACK history keeps its own copy).
    impl_->chain.on_outgoing_rtp(**header, packet);
    if (impl_->settings.drop_outgoing_rtp && impl_->settings.drop_outgoing_rtp(**header)) continue;
    auto n = out->protect_rtp_in_place(batch.room(i), packet.size());
    if (!n.ok()) {
      result = {i, n.error()};
      break;
    }
    batch.set_length(i, *n);
    datagrams.push_back(batch.packet(i));
    index.push_back(i);
  }
  // What was protected goes out, also when a later packet failed.
  const size_t sent = datagrams.empty() ? 0 : impl_->ice->send_batch(datagrams, impl_->settings.send_buffer_wait);
  uint64_t payload = 0;
  for (size_t k = 0; k < sent; ++k) payload += batch.payload_size(index[k]);
  sender.packets_sent_.fetch_add(sent);
  sender.bytes_sent_.fetch_add(payload);
  if (sent < datagrams.size())
    return RtpBatchWrite{index[sent], base::Error("the packet could not be sent: the connection has no working path")};
  return result;
}

base::Status PeerConnection::close() {
  std::vector<std::shared_ptr<RtpSender>> senders;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return {};
    impl_->closed = true;
    for (const auto& t : impl_->transceivers)
      if (t->sender_) senders.push_back(t->sender_);
    timer = impl_->connect_timer;
  }
  // close_notify goes out while ICE still has its pair; then ICE stops delivering
  // (its thread is joined), and only then are the interceptors closed, so no hook
  // runs after their close.
  impl_->dtls->close();
  impl_->ice->close();
  impl_->chain.close();
  {
    std::lock_guard<std::mutex> lock(impl_->srtp_mutex);
    impl_->srtp_out.reset();
    impl_->srtp_in.reset();
  }
  for (auto& s : senders) s->stop();
  if (timer) asio::post(impl_->runtime->io(), [timer] { timer->cancel(); });
  impl_->update_state();
  return {};
}

}  // namespace rtc
