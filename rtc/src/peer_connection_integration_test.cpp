// Two of our own endpoints on 127.0.0.1: one offers like the publisher does (a
// receive-only audio section first, then send-only video and audio added to the
// same BUNDLE), the other answers. ICE, DTLS and SRTP come up for real.

#include "platform/fake/net.h"
#include "rtc/peer_connection.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>

#include "testsupport/support.h"

namespace {

using namespace rtc;
using namespace std::chrono_literals;

// Both endpoints of a test get an engine with the same contents, so the payload types 102 (H264)
// and 111 (opus) and the extension ids agree on the two sides. A codec must be registered before
// its feedback, because register_feedback adds to codecs already present.
MediaEngine engine() {
  MediaEngine m;
  EXPECT_TRUE(
      m.register_codec(
           {{"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
            102},
           MediaKind::video)
          .ok());
  EXPECT_TRUE(
      m.register_codec({{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}}, 111}, MediaKind::audio)
          .ok());
  m.register_feedback({"nack", ""}, MediaKind::video);
  m.register_feedback({"nack", "pli"}, MediaKind::video);
  m.register_feedback({"transport-cc", ""}, MediaKind::video);
  EXPECT_TRUE(m.register_header_extension(kTransportWideCcUri, MediaKind::video).ok());
  m.register_feedback({"transport-cc", ""}, MediaKind::audio);
  EXPECT_TRUE(m.register_header_extension(kTransportWideCcUri, MediaKind::audio).ok());
  return m;
}

// On the answering side: asks for a keyframe once per incoming stream, through the
// interceptor sink, as a viewer's SFU would.
class PliOnFirstPacket : public Interceptor {
 public:
  void bind(InterceptorSink* sink) override { sink_ = sink; }
  void on_incoming_rtp(const RtpPacket& p) override {
    std::lock_guard<std::mutex> lock(m_);
    // The SSRC is recorded before the request goes out, so later packets of the stream return
    // here. A null sink, before bind or after close, returns without recording anything, so the
    // stream could still be asked about later.
    if (!sink_ || asked_.count(p.header.ssrc)) return;
    asked_.insert(p.header.ssrc);
    // The second value is the media SSRC. The offerer's on_rtcp matches it against its senders'
    // SSRCs to decide whose RTCP reads get the packet.
    auto bytes = serialize_rtcp(RtcpPacket(PictureLossIndication{1, p.header.ssrc}));
    if (bytes) sink_->send_rtcp(*bytes);
  }
  // Taking the same lock as on_incoming_rtp means that once this returns, no packet callback is
  // still using the sink.
  void close() override {
    std::lock_guard<std::mutex> lock(m_);
    sink_ = nullptr;
  }

 private:
  std::mutex m_;
  InterceptorSink* sink_ = nullptr;
  std::set<uint32_t> asked_;
};

// Keeps the whole history of reported states, not just the latest, so a test can wait for a state
// that has already passed and can check the order afterwards.
struct States {
  std::mutex m;
  std::condition_variable cv;
  std::vector<PeerConnectionState> seen;
  void push(PeerConnectionState s) {
    std::lock_guard<std::mutex> lock(m);
    seen.push_back(s);
    cv.notify_all();
  }
  // Succeeds if the state was seen at any time, so a second wait for the same state returns at
  // once and proves nothing new. False means the limit ran out.
  bool wait_for(PeerConnectionState s, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, limit, [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
  }
};

// An offerer and an answerer on one runtime. The state handlers hold `this`, so the object must
// stay where it is while they can run; the destructor closes both ends and shuts the runtime down
// before the state records go away.
struct Endpoints {
  std::shared_ptr<Runtime> rt = Runtime::create(2).value();
  std::shared_ptr<PeerConnection> offerer, answerer;
  States offerer_states, answerer_states;

  explicit Endpoints(bool answerer_asks_keyframes = false) {
    Settings settings;
    settings.addresses = platform::net::loopback_addresses();
    settings.connect_timeout = 10s;
    InterceptorRegistry none;
    InterceptorRegistry far;
    // The factory has to be in the registry before the Api is built from it. The offerer's
    // registry stays empty, so keyframe requests come from the answerer alone.
    if (answerer_asks_keyframes) far.add([] { return std::make_shared<PliOnFirstPacket>(); });
    Api offer_api(engine(), none, settings);
    Api answer_api(engine(), far, settings);
    // The two accepted ways to name the runtime: the offerer is made while running on it, the
    // answerer is handed it. With neither, creation is refused, as RegistrationsAndRefusals
    // checks.
    offerer = rt->block_on([&] { return offer_api.new_peer_connection(Configuration{}); }).value();
    answerer = answer_api.new_peer_connection(Configuration{}, rt).value();
    // Registered before any description is applied, so the first change, to connecting, is
    // recorded too.
    offerer->on_connection_state_change([this](PeerConnectionState s) { offerer_states.push(s); });
    answerer->on_connection_state_change([this](PeerConnectionState s) { answerer_states.push(s); });
  }
  ~Endpoints() {
    // The result is ignored because a test may already have closed this end itself.
    if (offerer) (void)offerer->close();
    if (answerer) (void)answerer->close();
    rt->shutdown();
  }

  // Setting the local description starts gathering, and candidates are added to the text when it
  // is read. The offer is therefore read back from the connection after the wait; the one
  // create_offer returned would not show what was gathered since.
  std::string complete_offer() {
    auto offer = offerer->create_offer();
    EXPECT_TRUE(offer.ok()) << offer.error().message;
    auto gathered = offerer->gathering_complete_promise();
    EXPECT_TRUE(offerer->set_local_description(*offer).ok());
    EXPECT_TRUE(gathered.wait_for(5s));
    return offerer->local_description()->sdp();
  }

  // Runs the answerer's half in its required order: remote offer, create answer, set it locally,
  // wait for candidates. The answer is returned and not applied to the offerer, which lets tests
  // alter it first. It can be called again on the same pair for a later offer.
  std::string answer_for(const std::string& offer_sdp) {
    auto offer = SessionDescription::offer(offer_sdp);
    EXPECT_TRUE(offer.ok());
    auto applied = answerer->set_remote_description(*offer);
    EXPECT_TRUE(applied.ok()) << applied.error().message;
    auto answer = answerer->create_answer();
    EXPECT_TRUE(answer.ok()) << answer.error().message;
    auto gathered = answerer->gathering_complete_promise();
    EXPECT_TRUE(answerer->set_local_description(*answer).ok());
    EXPECT_TRUE(gathered.wait_for(5s));
    return answerer->local_description()->sdp();
  }
};

TEST(PeerConnectionLoopback, ConnectsAndCarriesRtpBothWays) {
  Endpoints e(true);
  auto* pc = e.offerer.get();

  // First exchange: one receive-only audio section.
  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  std::string offer1 = e.complete_offer();
  EXPECT_NE(offer1.find("a=recvonly"), std::string::npos);
  EXPECT_NE(offer1.find("a=candidate:"), std::string::npos);
  EXPECT_NE(offer1.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(offer1.find("a=end-of-candidates"), std::string::npos);
  EXPECT_EQ(offer1.find("m=video"), std::string::npos);
  // The transport lines of an offer.
  for (const char* line : {"a=group:BUNDLE 0\r\n", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "a=setup:actpass\r\n",
                           "a=mid:0\r\n", "a=rtcp-mux\r\n", "a=rtpmap:111 opus/48000/2\r\n",
                           "a=rtcp-fb:111 transport-cc\r\n", "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"})
    EXPECT_NE(offer1.find(line), std::string::npos) << line << "\n" << offer1;
  // 31 pairs of hex digits with a colon and one without make 32 bytes, the length of a SHA-256
  // digest.
  EXPECT_TRUE(std::regex_search(offer1, std::regex("a=fingerprint:sha-256 ([0-9A-F]{2}:){31}[0-9A-F]{2}\r\n")));
  // ICE asks for at least 4 characters of ufrag and 22 of password; the pattern also expects the
  // two lines next to each other.
  EXPECT_TRUE(std::regex_search(offer1, std::regex("a=ice-ufrag:[^\r]{4,}\r\na=ice-pwd:[^\r]{22,}\r\n")));
  EXPECT_TRUE(std::regex_search(offer1, std::regex("a=candidate:\\S+ 1 udp \\d+ 127\\.0\\.0\\.1 \\d+ typ host\r\n")));
  std::string answer1 = e.answer_for(offer1);
  // The offer said actpass, leaving the choice to the answerer; by taking active it becomes the
  // side that opens the DTLS handshake.
  EXPECT_NE(answer1.find("a=setup:active"), std::string::npos);
  auto a1 = SessionDescription::answer(answer1);
  ASSERT_TRUE(a1.ok());
  ASSERT_TRUE(pc->set_remote_description(*a1).ok());
  // Both ends must be up before the second offer, so that the new tracks are negotiated over a
  // running transport rather than during its setup.
  ASSERT_TRUE(e.offerer_states.wait_for(PeerConnectionState::connected, 10s));
  ASSERT_TRUE(e.answerer_states.wait_for(PeerConnectionState::connected, 10s));

  // Second exchange: the two tracks join the same BUNDLE.
  auto video_track = std::make_shared<StaticRtpTrack>(
      CodecCapability{
          "video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}},
      "game-video", "tamarin");
  auto audio_track = std::make_shared<StaticRtpTrack>(
      CodecCapability{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1;stereo=1", {}}, "game-audio", "tamarin");
  // The order of these two calls decides the mids: the first audio section already holds 0, so
  // video gets 1 and audio 2.
  auto vt = pc->add_transceiver_from_track(video_track, {Direction::sendonly, {}});
  auto at = pc->add_transceiver_from_track(audio_track, {Direction::sendonly, {}});
  ASSERT_TRUE(vt.ok() && at.ok());
  std::string offer2 = e.complete_offer();
  EXPECT_NE(offer2.find("a=group:BUNDLE 0 1 2"), std::string::npos) << offer2;
  EXPECT_EQ((*vt)->mid(), "1");
  EXPECT_EQ((*at)->mid(), "2");

  std::mutex got_m;
  std::condition_variable got_cv;
  std::vector<RtpPacket> got;
  // Installed before anything is written, since a packet that finds no handler is not kept for
  // one. The callback runs on another thread than the test, hence the mutex and condition
  // variable.
  e.answerer->on_rtp([&](const RtpPacket& p) {
    std::lock_guard<std::mutex> lock(got_m);
    got.push_back(p);
    got_cv.notify_all();
  });
  std::string answer2 = e.answer_for(offer2);
  auto a2 = SessionDescription::answer(answer2);
  ASSERT_TRUE(a2.ok());
  ASSERT_TRUE(pc->set_remote_description(*a2).ok());

  auto sender = (*vt)->sender();
  ASSERT_TRUE(sender);
  auto params = sender->get_parameters();
  ASSERT_EQ(params.encodings.size(), 1u);
  uint32_t ssrc = params.encodings[0].ssrc;
  EXPECT_NE(offer2.find("a=ssrc:" + std::to_string(ssrc) + " cname:"), std::string::npos);
  // The msid is the stream id followed by the track id, the reverse of the order in which
  // StaticRtpTrack's constructor takes them.
  EXPECT_NE(offer2.find("a=ssrc:" + std::to_string(ssrc) + " msid:tamarin game-video\r\n"), std::string::npos);
  EXPECT_NE(offer2.find("a=msid:tamarin game-audio\r\n"), std::string::npos);
  EXPECT_NE(offer2.find("m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"), std::string::npos);

  // A read that gives up before anything arrives must not take a later batch with it.
  auto nothing = sender->read_rtcp_for(20ms);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message, "no RTCP arrived in time");

  // The writer's own SSRC and payload type are replaced by the sender's.
  RtpPacket p;
  p.header.payload_type = 96;
  p.header.ssrc = 0xDEADBEEF;
  p.header.sequence = 100;
  p.header.timestamp = 9000;
  p.header.marker = true;
  p.payload = {0x65, 1, 2, 3, 4, 5};
  ASSERT_TRUE(video_track->write_rtp(p).ok());
  {
    std::unique_lock<std::mutex> lock(got_m);
    ASSERT_TRUE(got_cv.wait_for(lock, 5s, [&] { return !got.empty(); }));
    // SSRC and payload type are rewritten on the way out (96 becomes 102), while the sequence
    // number and payload arrive as written.
    EXPECT_EQ(got[0].header.ssrc, ssrc);
    EXPECT_EQ(got[0].header.payload_type, 102);
    EXPECT_EQ(got[0].header.sequence, 100);
    EXPECT_EQ(got[0].payload, p.payload);
  }

  // The far end's keyframe request comes back through the video sender's RTCP reads.
  auto batch = e.rt->block_on(
      [sender]() -> asio::awaitable<base::Result<RtcpBatch>> { co_return co_await sender->read_rtcp(); }());
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  // One packet in one batch: the far end asks once per SSRC, and on_rtcp gives a sender just the
  // packets that name its own SSRC.
  ASSERT_EQ(batch->size(), 1u);
  ASSERT_TRUE(std::holds_alternative<PictureLossIndication>((*batch)[0]));
  EXPECT_EQ(std::get<PictureLossIndication>((*batch)[0]).media_ssrc, ssrc);

  auto stats = pc->get_stats();
  ASSERT_FALSE(stats.candidate_pairs.empty());
  EXPECT_TRUE(stats.candidate_pairs.back().nominated);
  bool video_seen = false;
  for (const auto& o : stats.outbound_rtp)
    if (o.kind == "video") {
      video_seen = true;
      // Payload bytes alone are counted, here 6; the RTP header and the SRTP trailer are left out.
      EXPECT_EQ(o.bytes_sent, p.payload.size());
      EXPECT_EQ(o.packets_sent, 1u);
    }
  // Without this flag the loop would pass even if the stats had no video entry at all.
  EXPECT_TRUE(video_seen);

  // Close: a pending read ends with an error, the far end sees the close.
  std::promise<base::Result<RtcpBatch>> pending;
  // Queued before the close, with no RTCP left to satisfy it, so it is the close that must
  // complete it, with an error.
  sender->async_read_rtcp(RtpSender::ReadHandler([&](base::Result<RtcpBatch> r) { pending.set_value(std::move(r)); }));
  ASSERT_TRUE(pc->close().ok());
  auto f = pending.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get().ok());
  EXPECT_TRUE(e.offerer_states.wait_for(PeerConnectionState::closed, 5s));
  // The answerer is never closed by the test at this point. It learns of the close through DTLS:
  // on_dtls_state marks the remote as closed, and that is reported as closed.
  EXPECT_TRUE(e.answerer_states.wait_for(PeerConnectionState::closed, 5s));
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
  EXPECT_TRUE(video_track->write_rtp(p).ok());  // dropped quietly once closed

  std::lock_guard<std::mutex> lock(e.offerer_states.m);
  auto& seen = e.offerer_states.seen;
  // Connecting, connected and closed are the minimum; a passing disconnected would add more. The
  // starting state new_ is not in the list, because update_state reports changes only.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], PeerConnectionState::connecting);
  EXPECT_EQ(seen.back(), PeerConnectionState::closed);
}

TEST(PeerConnectionLoopback, AnswerWithAnotherFingerprintFails) {
  Endpoints e;
  ASSERT_TRUE(e.offerer->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  std::string answer = e.answer_for(e.complete_offer());
  // Someone on the path swapped the certificate's fingerprint.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(answer, m, std::regex("a=fingerprint:sha-256 ([0-9A-F]{2})")));
  std::string first = m[1].str();
  // The replacement has to differ from the real byte: AB becomes 00, but 00 becomes 01.
  std::string swapped = first == "00" ? "01" : "00";
  answer = std::regex_replace(answer, std::regex("a=fingerprint:sha-256 " + first), "a=fingerprint:sha-256 " + swapped);
  auto a = SessionDescription::answer(answer);
  ASSERT_TRUE(a.ok());
  // The altered fingerprint is still well formed, so the description is accepted here; the
  // mismatch shows when the DTLS handshake checks the certificate.
  ASSERT_TRUE(e.offerer->set_remote_description(*a).ok());
  EXPECT_TRUE(e.offerer_states.wait_for(PeerConnectionState::failed, 10s));
  EXPECT_EQ(e.offerer->connection_state(), PeerConnectionState::failed);
  std::lock_guard<std::mutex> lock(e.offerer_states.m);
  // Ending in failed is not enough: the history must show that the connection was never reported
  // as connected on the way.
  EXPECT_EQ(std::count(e.offerer_states.seen.begin(), e.offerer_states.seen.end(), PeerConnectionState::connected), 0);
}

TEST(PeerConnectionLoopback, RefusedDescriptionsLeaveTheConnectionAlone) {
  Endpoints e;
  auto* pc = e.offerer.get();
  // An answer before any offer.
  auto early = SessionDescription::answer(
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n");
  // The text parses, so the refusal that follows comes from the connection's own state and not
  // from the parser.
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(pc->set_remote_description(*early).error().message, "there is no local offer for this answer");
  EXPECT_FALSE(SessionDescription::answer("not sdp at all").ok());

  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  std::string offer = e.complete_offer();
  std::string answer = e.answer_for(offer);
  // `from` is used as a regular expression and `to` as its replacement format, so special
  // characters in either would need escaping.
  struct Case {
    std::string from, to, error;
  };
  // Each case spoils one thing in a valid answer. Prefixing an attribute with x- makes it unknown,
  // which hides it as if it were absent, and port 0 is how SDP marks a section as rejected.
  const Case cases[] = {
      {"a=mid:0", "a=mid:9", "the answer has no section for mid 0"},
      {"a=ice-ufrag:", "a=x-ice-ufrag:", "the remote description has no ICE credentials"},
      {"a=fingerprint:", "a=x-fingerprint:", "the remote description has no DTLS fingerprint"},
      {"m=audio 9", "m=audio 0", "the remote description rejects every section"},
      {"a=fingerprint:sha-256", "a=fingerprint:md5", "the remote description's fingerprint uses an unknown hash: md5"},
  };
  for (const auto& c : cases) {
    auto bad = std::regex_replace(answer, std::regex(c.from), c.to);
    auto d = SessionDescription::answer(bad);
    // The spoiled text must still parse, or the case would test the parser and not
    // set_remote_description.
    ASSERT_TRUE(d.ok()) << d.error().message;
    auto r = pc->set_remote_description(*d);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message, c.error);
    // Had the refused answer been taken as applied, the computed state would be connecting.
    EXPECT_EQ(pc->connection_state(), PeerConnectionState::new_);
  }
  auto good = SessionDescription::answer(answer);
  // The untouched answer to the same offer still works, so none of the refusals used up the
  // pending offer or left half of a description behind.
  ASSERT_TRUE(pc->set_remote_description(*good).ok());
  EXPECT_TRUE(e.offerer_states.wait_for(PeerConnectionState::connected, 10s));
}

TEST(PeerConnectionLoopback, GatheringSignalFiresAtOnceWhenDone) {
  Endpoints e;
  ASSERT_TRUE(e.offerer->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  e.complete_offer();
  // Taken after gathering has finished, so the signal must already be set; the wait below returns
  // true without needing another completion.
  auto again = e.offerer->gathering_complete_promise();
  EXPECT_TRUE(again.done());
  auto waited = e.rt->block_on(again.wait(10s));
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(*waited);
}

TEST(PeerConnectionLoopback, GatheringWaitOnTheRuntimeEndsSoonAfterCompletion) {
  Endpoints e;
  ASSERT_TRUE(e.offerer->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  auto offer = e.offerer->create_offer().value();
  auto gathered = e.offerer->gathering_complete_promise();
  // Creating an offer does not start gathering. It is set_local_description, called inside the
  // coroutine below, that does.
  EXPECT_FALSE(gathered.done());
  auto started = std::chrono::steady_clock::now();
  auto waited = e.rt->block_on([&]() -> asio::awaitable<bool> {
    EXPECT_TRUE(e.offerer->set_local_description(offer).ok());
    co_return co_await gathered.wait(10s);
  }());
  // Two separate answers: ok() says the coroutine ran to its end, the value says whether gathering
  // completed.
  ASSERT_TRUE(waited.ok());
  EXPECT_TRUE(*waited);
  // The wait allows 10 s, so finishing under 5 s shows that completion woke it and not the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A signal that never completes gives up at its limit.
  GatheringComplete never;
  // Nothing will ever complete this default-made signal. Running out of time is an ordinary false,
  // not an error.
  auto none = e.rt->block_on(never.wait(20ms));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
}

TEST(PeerConnectionLoopback, NoRemoteAnswerMeansNoConnectionAndTimeoutFails) {
  Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  // Short, so that the failure arrives well inside the 5 s the test waits for it.
  settings.connect_timeout = 300ms;
  auto rt = Runtime::create(2).value();
  Api api(engine(), InterceptorRegistry{}, settings);
  auto pc = api.new_peer_connection(Configuration{}, rt).value();
  States states;
  pc->on_connection_state_change([&](PeerConnectionState s) { states.push(s); });
  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  auto offer = pc->create_offer().value();
  ASSERT_TRUE(pc->set_local_description(offer).ok());
  // An answer from a peer that never shows up: ICE has nobody to talk to.
  auto parsed = sdp::parse(offer.sdp()).value();
  parsed.media[0].ice_ufrag = "nobody";
  parsed.media[0].setup = "active";
  // With no remote candidates ICE cannot form a pair, and the DTLS handshake is held back until it
  // has one.
  parsed.media[0].candidates.clear();
  auto answer = SessionDescription::answer(sdp::write(parsed)).value();
  ASSERT_TRUE(pc->set_remote_description(answer).ok());
  EXPECT_TRUE(states.wait_for(PeerConnectionState::failed, 5s));
  (void)pc->close();
  // Comes before `states` goes out of scope, because the state handler refers to it.
  rt->shutdown();
}

TEST(PeerConnectionApi, RegistrationsAndRefusals) {
  MediaEngine m;
  // Refused in turn: an audio type registered as video, a clock rate of 0, and payload type 128,
  // one above the 127 that fits RTP's 7 bits.
  EXPECT_FALSE(m.register_codec({{"audio/opus", 48000, 2, "", {}}, 111}, MediaKind::video).ok());
  EXPECT_FALSE(m.register_codec({{"video/H264", 0, 0, "", {}}, 102}, MediaKind::video).ok());
  EXPECT_FALSE(m.register_codec({{"video/H264", 90000, 0, "", {}}, 128}, MediaKind::video).ok());
  ASSERT_TRUE(m.register_codec({{"video/H264", 90000, 0, "", {}}, 102}, MediaKind::video).ok());
  // 102 already belongs to H264, and a payload type can name just one codec.
  EXPECT_FALSE(m.register_codec({{"video/VP8", 90000, 0, "", {}}, 102}, MediaKind::video).ok());
  m.register_feedback({"nack", ""}, MediaKind::video);
  ASSERT_TRUE(m.register_codec({{"audio/opus", 48000, 2, "", {}}, 111}, MediaKind::audio).ok());
  m.register_feedback({"transport-cc", ""}, MediaKind::audio);
  // Feedback goes to the codecs of its kind registered before it.
  EXPECT_EQ(m.codecs(MediaKind::video)[0].capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"nack", ""}}));
  EXPECT_EQ(m.codecs(MediaKind::audio)[0].capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
  ASSERT_TRUE(m.register_header_extension("urn:a", MediaKind::video).ok());
  ASSERT_TRUE(m.register_header_extension("urn:a", MediaKind::audio).ok());
  // The same URI may be registered once for each kind; it is the repeat for audio that is refused.
  EXPECT_FALSE(m.register_header_extension("urn:a", MediaKind::audio).ok());
  EXPECT_FALSE(m.register_header_extension("", MediaKind::audio).ok());
  ASSERT_TRUE(m.register_header_extension("urn:b", MediaKind::audio).ok());
  EXPECT_EQ(m.header_extensions()[0].id, 1);
  EXPECT_EQ(m.header_extensions()[1].id, 1);  // one id per URI
  // Ids are given out from 1 in order of first appearance: urn:a takes 1 for both kinds and urn:b
  // the next, 2.
  EXPECT_EQ(m.header_extensions()[2].id, 2);

  auto rt = Runtime::create(2).value();
  Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  Api api(m, InterceptorRegistry{}, settings);
  // The test thread is not on a runtime and none is passed, so there is nothing to carry the
  // connection.
  EXPECT_EQ(api.new_peer_connection(Configuration{}).error().message,
            "a peer connection must be made on the runtime that will carry it");
  Configuration with_stun;
  with_stun.ice_servers = {"stun:stun.invalid"};
  EXPECT_FALSE(api.new_peer_connection(with_stun, rt).ok());
  auto failing = platform::net::loopback_addresses();
  // The error must keep both the platform's text and its code; E_FAIL is 0x80004005.
  failing->fail_with(platform::Hr(platform::E_FAIL, "no adapters"));
  Settings bad = settings;
  bad.addresses = failing;
  EXPECT_EQ(Api(m, {}, bad).new_peer_connection(Configuration{}, rt).error().message,
            "could not list the local addresses: no adapters (0x80004005)");

  auto pc = api.new_peer_connection(Configuration{}, rt).value();
  EXPECT_FALSE(pc->create_offer().ok());  // nothing to offer
  EXPECT_FALSE(pc->add_transceiver_from_kind(MediaKind::video, {Direction::sendonly, {}}).ok());
  // VP8's registration was refused above, so the engine has no codec that this track could use.
  auto vp8 = std::make_shared<StaticRtpTrack>(CodecCapability{"video/VP8", 90000, 0, "", {}}, "v", "s");
  EXPECT_FALSE(pc->add_transceiver_from_track(vp8, {Direction::sendonly, {}}).ok());
  auto h264 = std::make_shared<StaticRtpTrack>(CodecCapability{"video/H264", 90000, 0, "", {}}, "v", "s");
  auto t = pc->add_transceiver_from_track(h264, {Direction::sendonly, {}});
  ASSERT_TRUE(t.ok());
  // A mid is assigned when an offer is created, not when the transceiver is added.
  EXPECT_FALSE((*t)->mid());
  // Before the answer a write is dropped, not an error.
  RtpPacket p;
  p.payload = {1};
  EXPECT_TRUE(h264->write_rtp(p).ok());
  auto offer = pc->create_offer();
  ASSERT_TRUE(offer.ok());
  // The first mid is 0: the refused additions above did not use up a number.
  EXPECT_EQ((*t)->mid(), "0");
  (void)pc->close();
  EXPECT_EQ(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).error().message,
            "the connection is closed");
  rt->shutdown();
}

}  // namespace
