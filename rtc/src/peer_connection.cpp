/*
 * Builds peer connections and carries their outgoing RTP. Api::new_peer_connection joins an ICE
 * agent, a DTLS transport and an interceptor chain through callbacks into the connection's Impl,
 * whose mutex guards the transceivers, the handlers and the closed flag. A track's packet gets its
 * sender's SSRC and payload type, may be stamped with a transport number, passes the interceptors
 * in plain form, and is then protected with SRTP and handed to ICE, singly or in a batch. close()
 * takes the parts down in a fixed order, and the destructor calls it too.
 */
#include "rtc/peer_connection.h"

#include <mutex>

#include "base/replaceable.h"
#include "base/text.h"
#include "rtc/src/peer_connection_impl.h"

namespace rtc {

using pc_detail::kClosedError;
using pc_detail::random_value;
using pc_detail::t_packet;

// ---------------------------------------------------------------------------
// The connection

Api::Api(MediaEngine media, InterceptorRegistry registry, Settings settings)
    : media_(std::move(media)), registry_(std::move(registry)), settings_(std::move(settings)) {}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(Configuration config) const {
  auto rt = Runtime::current();
  if (!rt) return base::Error("a peer connection must be made on the runtime that will carry it");
  return new_peer_connection(std::move(config), std::move(rt));
}

namespace {
base::Replaceable<std::shared_ptr<platform::net::AddressSource>> g_default_addresses;

std::shared_ptr<platform::net::AddressSource> default_addresses() {
  // Read on each call, so a source set later applies to connections made after that. Without one,
  // the system's own addresses are used.
  auto source = g_default_addresses.get();
  return source ? source : platform::net::system_addresses();
}
}  // namespace

void set_default_addresses(std::shared_ptr<platform::net::AddressSource> source) {
  (void)g_default_addresses.replace(std::move(source));
}

base::Result<std::shared_ptr<PeerConnection>> Api::new_peer_connection(Configuration config,
                                                                       std::shared_ptr<Runtime> runtime) const {
  if (!runtime || runtime->stopped()) return base::Error("a peer connection needs a running runtime");
  // Refused outright, so a caller does not get a connection that quietly ignores its servers.
  if (!config.ice_servers.empty()) return base::Error("STUN and TURN servers are not supported");
  // A source in the settings wins over the process-wide default.
  auto source = settings_.addresses ? settings_.addresses : default_addresses();
  auto addresses = source->local_addresses();
  if (!addresses.ok()) return base::Error("could not list the local addresses: " + addresses.status.text());
  std::vector<std::string> local;
  for (const auto& a : addresses.value) local.push_back(a.address);
  if (local.empty()) return base::Error("there is no local network address to offer");

  // Each connection gets a certificate of its own, so its DTLS identity is not shared with others.
  BT_TRY(auto certificate, DtlsCertificate::generate());

  std::shared_ptr<PeerConnection> pc(new PeerConnection());
  pc->impl_ = std::make_unique<PeerConnection::Impl>();
  auto* impl = pc->impl_.get();
  impl->self = pc;
  impl->runtime = runtime;
  impl->strand = std::make_unique<asio::strand<asio::io_context::executor_type>>(runtime->executor());
  impl->media = media_;
  impl->settings = settings_;
  impl->freshness.emplace(PeerFreshness::Limits{settings_.link_quiet_after, settings_.consent_timeout});
  impl->certificate = certificate;
  impl->chain = InterceptorChain(registry_);

  IceCallbacks callbacks;
  // The callbacks hold a bare Impl pointer and do not keep the connection alive. Impl must
  // therefore outlive the ICE agent's deliveries, which close() ends.
  callbacks.on_gathering_done = [impl] { impl->gathering->complete(); };
  callbacks.on_state = [impl](IceState s) { impl->on_ice_state(s); };
  callbacks.on_data = [impl](std::span<const uint8_t> d) { impl->on_data(d); };
  BT_TRY(auto ice, IceAgent::create(IceConfig{local, true}, std::move(callbacks)));
  impl->ice = std::move(ice);
  impl->dtls = std::make_unique<DtlsTransport>(
      certificate,
      [impl](std::span<const uint8_t> d) {
        // A DTLS datagram that ICE cannot send is only counted here and shows up in get_stats();
        // DTLS repeats lost handshake messages itself.
        if (!impl->ice->send(d)) impl->dtls_unsent++;
      },
      [impl](DtlsState s, const std::string& e) { impl->on_dtls_state(s, e); });
  impl->chain.bind(impl, runtime->executor());
  return pc;
}

PeerConnection::~PeerConnection() {
  // close() returns at once if the connection is closed already, so an explicit close before
  // destruction does no harm.
  if (impl_) (void)close();
}

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver_from_kind(MediaKind kind,
                                                                                        TransceiverInit init) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) return base::Error(kClosedError);
  // This overload has no track to send from, so it makes only transceivers that do not send. Their
  // sender is null, which is why close() and get_stats() test for it.
  if (init.direction == Direction::sendonly || init.direction == Direction::sendrecv)
    return base::Error("a transceiver that sends needs a track");
  if (impl_->media.codecs(kind).empty())
    return base::Error(std::string("no ") + media_kind_name(kind) + " codec is registered");
  std::shared_ptr<RtpTransceiver> t(new RtpTransceiver(kind, init.direction, nullptr));
  impl_->transceivers.push_back(t);
  return t;
}

base::Result<std::shared_ptr<RtpTransceiver>> PeerConnection::add_transceiver_from_track(
    std::shared_ptr<StaticRtpTrack> track, TransceiverInit init) {
  if (!track) return base::Error("no track was given");
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) return base::Error(kClosedError);
  MediaKind kind = track->kind();
  std::optional<CodecParameters> codec;
  // The track's codec must match a registered one by MIME type, ignoring case, and by clock rate.
  // The registered parameters are what the sender gets.
  for (const auto& c : impl_->media.codecs(kind))
    if (base::equals_ci(c.capability.mime_type, track->codec().mime_type) &&
        c.capability.clock_rate == track->codec().clock_rate)
      codec = c;
  if (!codec) return base::Error("the track's codec " + track->codec().mime_type + " is not registered");
  // An SSRC of 0 in the encodings means none was chosen. Setting the lowest bit of the random
  // value keeps it from being 0 as well: a draw of 0 becomes 1.
  uint32_t ssrc = init.send_encodings.empty() || init.send_encodings[0].ssrc == 0 ? random_value<uint32_t>() | 1u
                                                                                  : init.send_encodings[0].ssrc;
  std::shared_ptr<RtpSender> sender(new RtpSender(weak_from_this(), impl_->runtime, kind, track, ssrc, *codec));
  {
    // The track's mutex is taken while the connection's is held. Code that needs both must take
    // them in this order, or two threads could wait on each other.
    std::lock_guard<std::mutex> tl(track->mutex_);
    track->sender_ = sender;
  }
  std::shared_ptr<RtpTransceiver> t(new RtpTransceiver(kind, init.direction, sender));
  impl_->transceivers.push_back(t);
  return t;
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Returns a copy of the list, so the caller can walk it without the lock while transceivers are
  // being added.
  return impl_->transceivers;
}

void PeerConnection::on_connection_state_change(StateHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Registering again stores a new object and leaves the old one as it was, so a copy of the
  // earlier pointer stays usable.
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

void PeerConnection::on_transport_feedback(FeedbackHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->feedback_handler = std::make_shared<FeedbackHandler>(std::move(handler));
}

void PeerConnection::set_resend_route(ResendRoute route) { impl_->resends.set(std::move(route)); }

void PeerConnection::resend_now(std::span<const uint8_t> packet) { impl_->send_again(packet); }

StatsReport PeerConnection::get_stats() const {
  StatsReport r;
  r.dtls_datagrams_unsent = impl_->dtls_unsent.load();
  if (auto pair = impl_->ice->selected_pair()) {
    CandidatePairStats p;
    // The pair comes as text, "local -> remote", and the arrow with its spaces is four characters
    // long. Without an arrow the whole text becomes the local side and the remote stays empty.
    auto arrow = pair->find(" -> ");
    p.local = pair->substr(0, arrow);
    p.remote = arrow == std::string::npos ? std::string() : pair->substr(arrow + 4);
    p.id = "pair-" + p.local + "-" + p.remote;
    p.nominated = true;
    r.candidate_pairs.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Silence is reported only once the far end's freshness has left its unstarted state; before
  // that the field is not set.
  if (impl_->heard != PeerFreshness::Verdict::unstarted && impl_->freshness)
    r.far_end_silence_ms = impl_->freshness->silence().count();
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
  // Before the sender has started, or before there are SRTP keys, the packet is dropped and the
  // call still succeeds, so a track may write early.
  if (!sender.started_.load()) return {};
  auto out = impl_->srtp_outbound();
  if (!out) return {};
  std::vector<uint8_t>& buf = t_packet;
  // When the caller has already built the packet in this thread's buffer, copying would mean
  // assigning a vector from itself, so it is skipped. Otherwise room for the SRTP trailer is
  // reserved along with the copy.
  if (packet.data() != buf.data()) {  // not already the thread's packet (see write_rtp)
    buf.reserve(packet.size() + kSrtpMaxTrailer);
    buf.assign(packet.begin(), packet.end());
  }
  if (!rewrite_rtp_ssrc_and_type(buf, sender.ssrc_, sender.payload_type_.load()))
    return base::Error("the track was handed something that is not an RTP packet");
  auto header = peek_rtp_header(buf);
  if (!header)
    return base::Error("the track was handed something that is not an RTP packet: " + header.error().message);
  const size_t plain = buf.size();
  // The buffer grows first because the stamp may lengthen the header in place. The returned length
  // then cuts off whatever was not used.
  buf.resize(plain + kRtpStampGrowth);
  auto [length, number] = impl_->stamp(buf, plain, sender.transport_cc_id_.load(), *header);
  buf.resize(length);
  // A stamped packet has a different header, so the view is taken again before the interceptors
  // see it.
  if (number) header = peek_rtp_header(buf);
  impl_->chain.on_outgoing_rtp(*header, buf);
  if (impl_->settings.drop_outgoing_rtp && impl_->settings.drop_outgoing_rtp(*header)) {
    impl_->note_sent(number);  // lost on the way, as far as the far end can tell
    return {};
  }
  // Protection comes after the interceptors, which could not read the payload once it is
  // encrypted.
  BT_TRY_VOID(out->protect_rtp(buf));
  if (!impl_->ice->send(buf)) return base::Error("the packet could not be sent: the connection has no working path");
  // Reached only when ICE took the packet, so the counters below leave out failed sends.
  // bytes_sent_ counts the payload alone, without header or SRTP trailer.
  impl_->note_sent(number);
  sender.packets_sent_.fetch_add(1);
  sender.bytes_sent_.fetch_add(header->payload_size);
  return {};
}

namespace {
// This thread's last batch on the wire, and the batch index of each datagram; their
// room is kept.
thread_local std::vector<std::span<const uint8_t>> t_datagrams;
thread_local std::vector<size_t> t_datagram_index;
// Runs parallel to t_datagrams: entry k is the transport number stamped on datagram k, or empty if
// it has none.
thread_local std::vector<std::optional<uint16_t>> t_numbers;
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
  auto& numbers = t_numbers;
  datagrams.clear();
  index.clear();
  numbers.clear();
  const uint8_t transport_cc_id = sender.transport_cc_id_.load();
  // Starts as full success. A bad packet replaces it with that packet's index and error and ends
  // the loop, but the packets before it are still sent.
  RtpBatchWrite result{batch.size(), {}};
  for (size_t i = 0; i < batch.size(); ++i) {
    auto packet = batch.packet(i);
    std::optional<base::Result<RtpHeaderView>> header;
    if (rewrite_rtp_ssrc_and_type(packet, ssrc, payload_type)) header.emplace(peek_rtp_header(packet));
    if (!header || !header->ok()) {
      result = {i, base::Error("the track was handed something that is not an RTP packet")};
      break;
    }
    // The stamp works in the packet's slot, which has room beyond its current length, so nothing
    // is moved to another buffer.
    auto [length, number] = impl_->stamp(batch.room(i), packet.size(), transport_cc_id, **header);
    if (number) {
      batch.set_length(i, length);
      packet = batch.packet(i);
      header.emplace(peek_rtp_header(packet));
    }
    // The interceptors see each packet plain, before it is protected in place (the
    // NACK history keeps its own copy).
    impl_->chain.on_outgoing_rtp(**header, packet);
    if (impl_->settings.drop_outgoing_rtp && impl_->settings.drop_outgoing_rtp(**header)) {
      // Counted as sent although it is left out of the datagrams, the same as in send_rtp, so it
      // looks like a loss on the network.
      impl_->note_sent(number);
      continue;
    }
    auto n = out->protect_rtp_in_place(batch.room(i), packet.size());
    if (!n.ok()) {
      result = {i, n.error()};
      break;
    }
    batch.set_length(i, *n);
    datagrams.push_back(batch.packet(i));
    // Dropped packets leave gaps, so a datagram's place may differ from its place in the batch. If
    // packet 1 of 0, 1, 2 is dropped, the index holds 0 and 2.
    index.push_back(i);
    numbers.push_back(number);
  }
  // What was protected goes out, also when a later packet failed.
  const size_t sent = datagrams.empty() ? 0 : impl_->ice->send_batch(datagrams, impl_->settings.send_buffer_wait);
  for (size_t k = 0; k < sent; ++k) impl_->note_sent(numbers[k]);
  uint64_t payload = 0;
  for (size_t k = 0; k < sent; ++k) payload += batch.payload_size(index[k]);
  sender.packets_sent_.fetch_add(sent);
  sender.bytes_sent_.fetch_add(payload);
  // ICE may take only the first part of the list. The first datagram left over comes before any
  // packet that failed in the loop, so its batch index is the one to report: with an index of 0
  // and 2 and one datagram sent, that is 2.
  if (sent < datagrams.size())
    return RtpBatchWrite{index[sent], base::Error("the packet could not be sent: the connection has no working path")};
  return result;
}

void PeerConnection::note_capture(RtpSender& sender, uint32_t rtp_timestamp, base::Instant captured) {
  impl_->chain.on_capture_time(sender.ssrc_, rtp_timestamp, captured);
}

base::Status PeerConnection::close() {
  std::vector<std::shared_ptr<RtpSender>> senders;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->closed) return {};
    // Set under the lock, so of several concurrent calls only one goes on to take things down, and
    // no transceiver can be added afterwards.
    impl_->closed = true;
    // Senders are gathered here but stopped later, after the lock is released, so stop() does not
    // run under the connection's mutex.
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
    // The keys go after ICE has closed. From then on, new sends find no outbound SRTP and drop
    // their packets.
    std::lock_guard<std::mutex> lock(impl_->srtp_mutex);
    impl_->srtp_out.reset();
    impl_->srtp_in.reset();
  }
  for (auto& s : senders) s->stop();
  // Asio timers must not be used from several threads at once, so the cancel is posted to the io
  // context. The lambda's copy of the pointer keeps the timer alive until it has run.
  if (timer) asio::post(impl_->runtime->io(), [timer] { timer->cancel(); });
  // Comes last and outside the lock, when the parts it may look at are already closed.
  impl_->update_state();
  return {};
}

}  // namespace rtc
