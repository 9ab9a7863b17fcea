/*
 * Carries out the offer/answer exchange of a peer connection, turning transceivers into SDP and
 * applied descriptions into running ICE, DTLS and media. An offering side calls create_offer,
 * set_local_description, then set_remote_description with the answer; an answering side starts
 * with set_remote_description, which creates its transceivers, then makes and sets the answer. The
 * first local description starts gathering, the first remote one the handshake and the connect
 * timer. State is shared through impl_ under its mutex; where transceiver and sender locks are
 * nested, they are taken inside it in that order.
 */
#include "rtc/peer_connection.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <string_view>

#include "base/text.h"
#include "rtc/src/peer_connection_impl.h"

namespace rtc {

using pc_detail::encoding_name;
using pc_detail::kClosedError;
using pc_detail::to_sdp;

namespace {

constexpr unsigned kDtlsPollMs = 20;

std::optional<MediaKind> kind_of(std::string_view s) {
  if (s == "audio") return MediaKind::audio;
  if (s == "video") return MediaKind::video;
  return std::nullopt;
}

bool same_codec(const sdp::Codec& a, const CodecParameters& b) {
  return base::equals_ci(a.name, encoding_name(b.capability.mime_type)) && a.clock_rate == b.capability.clock_rate;
}

// The codec both sides know, with the peer's payload type and the feedback both list.
std::optional<CodecParameters> negotiate(const sdp::Media& remote, const std::vector<CodecParameters>& ours) {
  // The peer's list is the outer loop, so its order decides: if it lists VP8 then H264 and we list
  // H264 then VP8, VP8 is chosen. The result is our entry with the peer's payload type; "nack" and
  // "nack pli" on our side against "nack" on theirs leaves "nack".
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
  // Having no common codec is not an error: create_answer() rejects the section, and an offering
  // side does not start the sender.
  return std::nullopt;
}

// An answer's direction is written from the peer's point of view, so these two mean that it takes
// our media.
bool remote_receives(Direction d) { return d == Direction::recvonly || d == Direction::sendrecv; }

// This side does not send when it answers: sendrecv gives recvonly, and recvonly, which asks us to
// send, gives inactive.
Direction answer_direction(Direction offered) {
  switch (offered) {
    case Direction::sendonly:
    case Direction::sendrecv:
      return Direction::recvonly;
    default:
      return Direction::inactive;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Gathering signal

bool GatheringComplete::done() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->done;
}

bool GatheringComplete::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) return false;
  std::unique_lock<std::mutex> lock(state_->mutex);
  // The flag is tested before sleeping, so a wait begun after gathering ended returns at once, and
  // a spurious wake-up does not end it.
  return state_->cv.wait_for(lock, limit, [this] { return state_->done; });
}

// done() is called on this object after each suspension, so the GatheringComplete has to outlive
// the wait.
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
    // The last step is cut to the time left: a limit of 25 ms gives steps of about 10, 10 and 5.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kStep, deadline - now));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return true;
}

// ---------------------------------------------------------------------------
// Offers, answers and the descriptions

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
    // A transceiver keeps the mid from its first offer, so later offers describe the same section
    // under the same name and an answer can be matched to it.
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
  // An answer must have the offer's sections in the offer's order, so the loop follows the offer
  // and not our transceivers.
  for (const auto& om : offer.media) {
    std::shared_ptr<RtpTransceiver> t;
    for (const auto& x : impl_->transceivers)
      if (x->mid_ && om.mid && *x->mid_ == *om.mid) t = x;
    sdp::Media m;
    // A section that we cannot take still gets its place in the answer, rejected by port 0. An m=
    // line needs at least one format, hence the first offered one, or "0" if there is none.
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
    // The section's codecs and extensions are then replaced by the negotiated ones, under the
    // offer's payload type and ids. "active" makes this side the DTLS client, the role
    // set_remote_description() picks when answering.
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
    // The flag is tested and set under the lock, so two callers cannot both start gathering;
    // gather() itself runs after the lock is released.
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
  // The text comes from local_text_locked() and is parsed again so that both forms in the result
  // agree. If it does not parse, the stored form is used.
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

// Works in two locked passes around the ICE call. The first checks the description and copies out
// what the transport needs, without changing impl_; the second applies it to the transceivers.
// DTLS and the senders are started afterwards, from the values collected in the locals.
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
    // Applying an answer clears have_local_offer further down, so a second answer needs a new
    // offer first.
    if (!answering && !impl_->have_local_offer) return base::Error("there is no local offer for this answer");
    if (answering && impl_->have_local_offer)
      return base::Error("a remote offer arrived while a local offer is pending");
    if (answering && !impl_->answering && impl_->remote_applied)
      return base::Error("this connection made the offers; it does not answer");

    // The transport: the first section that is not rejected.
    const sdp::Media* transport = nullptr;
    // Bundled sections share one transport, so one section's credentials serve the whole
    // connection. A rejected section may lack them and is passed over.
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
      return base::Error("the remote description's fingerprint uses an unknown hash: " +
                         transport->fingerprint->algorithm);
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
        // A transceiver added since the offer was made may have no mid yet, so the answer cannot
        // be expected to name it.
        if (!mid) continue;
        if (!rd.find_media(*mid)) return base::Error("the answer has no section for mid " + *mid);
      }
    }
    first = !impl_->remote_applied;
  }

  // ICE first: it is the step that can still refuse the description.
  // Answering (the far end of tests), this side takes the controlled role.
  if (answering && first) impl_->ice->set_controlling(false);
  // A refusal returns before the second pass, so the previous remote description and the
  // transceivers stay as they were.
  auto ice_status = impl_->ice->set_remote(ufrag, pwd, candidates);
  if (!ice_status) return ice_status;

  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (answering) {
      impl_->answering = true;
      for (const auto& om : rd.media) {
        auto kind = kind_of(om.kind);
        // On a first offer, a section skipped here gets no transceiver, and create_answer() then
        // rejects it.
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
        // The first pass refused an answer without this mid, so the result is used with no null
        // check. A rejected section stops the transceiver and leaves its codec and sender
        // untouched.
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
        // started_ lets a sender start once; later answers renegotiate the transceiver but do not
        // bind the stream again. If the peer answers inactive, nothing starts now, and a later
        // answer can still do it.
        if (sender && !sender->started_.load() && remote_receives(am->direction) && t->negotiated_codec_) {
          const auto& c = *t->negotiated_codec_;
          {
            std::lock_guard<std::mutex> sl(sender->mutex_);
            sender->codec_ = c;
          }
          sender->payload_type_.store(c.payload_type);
          starts.push_back(
              Start{sender, StreamInfo{sender->ssrc_, c.payload_type, c.capability.clock_rate, c.capability.mime_type,
                                       c.capability.rtcp_feedback, t->negotiated_extensions_}});
        }
      }
      impl_->have_local_offer = false;
    }
    // rd refers into the description, so this move has to come after the last use of rd.
    impl_->remote = std::move(description);
    impl_->remote_applied = true;
  }

  if (first) {
    // An answer of "active" makes the peer the client and us the server. "passive", "actpass" or
    // an empty value, which the check above lets through, leaves us the client.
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
      // The state is tested and the pending start stored under one lock, so a change to connected
      // made under that lock cannot fall between the two.
      if (impl_->ice_state == IceState::connected) {
        now = true;
      } else {
        impl_->pending_dtls_start = std::make_pair(role, fingerprint);
      }
    }
    if (now) impl_->start_dtls(role, fingerprint);
    // Retransmit the handshake until it is done.
    DtlsTransport* dtls = impl_->dtls.get();
    // idle counts as unfinished, since the handshake may still be waiting for ICE when the polling
    // begins.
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
    // The weak pointer keeps a pending timer from holding the connection alive.
    std::weak_ptr<PeerConnection> weak = weak_from_this();
    timer->async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      auto pc = weak.lock();
      if (!pc) return;
      {
        std::lock_guard<std::mutex> lock(pc->impl_->mutex);
        // A disconnected state means that the connection did come up once, so it is no failure to
        // connect; a finished DTLS handshake counts the same.
        if (pc->impl_->state == PeerConnectionState::connected ||
            pc->impl_->state == PeerConnectionState::disconnected || pc->impl_->dtls_state == DtlsState::connected)
          return;
        pc->impl_->failed = true;
      }
      pc->impl_->update_state();
    });
  }

  for (auto& s : starts) {
    // started_ is set last, so a thread that sees it true finds the stream bound and the
    // transport-wide id stored.
    impl_->chain.bind_local_stream(s.info);
    s.sender->transport_cc_id_.store(s.info.extension_id(kTransportWideCcUri));
    s.sender->started_.store(true);
  }
  impl_->update_state();
  return {};
}

}  // namespace rtc
