// Headless Chromium answers our two offers as the SFU would and decodes what we
// send: H.264 encoded here with x264 and Opus from libopus, through the stack's
// own packetizers, interceptors, SRTP and ICE on 127.0.0.1.

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opus.h>
#include <x264.h>

#include <cmath>
#include <condition_variable>

#include "rtc/packetizer.h"
#include "rtc/peer_connection.h"
#include "testsupport/support.h"

namespace {

using namespace rtc;
using namespace std::chrono_literals;

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1;stereo=1";

// What the test serves the browser and what the browser sends back.
struct Exchange {
  std::mutex m;
  std::map<int, std::string> offers, answers;
  nlohmann::json report;
  bool finished = false;
};

class H264Encoder {
 public:
  H264Encoder() {
    x264_param_default_preset(&param_, "ultrafast", "zerolatency");
    param_.i_width = kWidth;
    param_.i_height = kHeight;
    param_.i_csp = X264_CSP_I420;
    param_.i_fps_num = 30;
    param_.i_fps_den = 1;
    param_.i_keyint_max = 30;
    param_.b_annexb = 1;
    param_.b_repeat_headers = 1;
    param_.i_threads = 1;
    param_.i_level_idc = 31;
    param_.rc.i_rc_method = X264_RC_ABR;
    param_.rc.i_bitrate = 600;
    x264_param_apply_profile(&param_, "baseline");
    encoder_ = x264_encoder_open(&param_);
    x264_picture_alloc(&picture_, X264_CSP_I420, kWidth, kHeight);
  }
  ~H264Encoder() {
    x264_picture_clean(&picture_);
    if (encoder_) x264_encoder_close(encoder_);
  }
  bool ok() const { return encoder_ != nullptr; }

  // One access unit in Annex B form for frame n (a moving pattern).
  std::vector<uint8_t> encode(int n) {
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) picture_.img.plane[0][y * picture_.img.i_stride[0] + x] = static_cast<uint8_t>(x + y + n * 4);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x) picture_.img.plane[p][y * picture_.img.i_stride[p] + x] = static_cast<uint8_t>(128 + p * n);
    picture_.i_pts = n;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    std::vector<uint8_t> au;
    if (size > 0) au.assign(nals[0].p_payload, nals[0].p_payload + size);
    return au;
  }

 private:
  x264_param_t param_;
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_;
};

MediaEngine publisher_engine() {
  MediaEngine m;
  EXPECT_TRUE(m.register_codec({{"video/H264", 90000, 0, kH264Fmtp, {}}, 102}, MediaKind::video).ok());
  EXPECT_TRUE(m.register_codec({{"audio/opus", 48000, 2, kOpusFmtp, {}}, 111}, MediaKind::audio).ok());
  m.register_feedback({"nack", ""}, MediaKind::video);
  m.register_feedback({"nack", "pli"}, MediaKind::video);
  m.register_feedback({"transport-cc", ""}, MediaKind::video);
  EXPECT_TRUE(m.register_header_extension(kTransportWideCcUri, MediaKind::video).ok());
  m.register_feedback({"transport-cc", ""}, MediaKind::audio);
  EXPECT_TRUE(m.register_header_extension(kTransportWideCcUri, MediaKind::audio).ok());
  return m;
}

InterceptorRegistry publisher_interceptors() {
  InterceptorRegistry r;
  r.add(nack_responder_factory());
  r.add(nack_generator_factory());
  r.add(receiver_report_factory());
  r.add(sender_report_factory());
  r.add(transport_feedback_factory());
  return r;
}

TEST(ChromiumInterop, AnswersBothOffersAndDecodesOurVideo) {
  if (!testsupport::have_program("node") || !std::filesystem::exists("/usr/bin/chromium"))
    GTEST_SKIP() << "node or chromium is missing";
  auto script = testsupport::source_dir() / "rtc" / "tests" / "chromium_peer.cjs";
  auto modules = testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core";
  if (!std::filesystem::exists(modules)) GTEST_SKIP() << "run npm ci in tests/node first";

  Exchange ex;
  httplib::Server server;
  server.Get(R"(/offer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ex.m);
    auto it = ex.offers.find(std::stoi(req.matches[1]));
    if (it == ex.offers.end()) {
      res.status = 204;
      return;
    }
    res.set_content(it->second, "application/sdp");
  });
  server.Post(R"(/answer/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ex.m);
    ex.answers[std::stoi(req.matches[1])] = req.body;
    res.set_content("ok", "text/plain");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ex.m);
    ex.report = nlohmann::json::parse(req.body, nullptr, false);
    res.set_content("ok", "text/plain");
  });
  server.Get("/finished", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(ex.m);
    res.status = ex.finished ? 200 : 204;
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread server_thread([&] { server.listen_after_bind(); });
  struct StopServer {
    httplib::Server& s;
    std::thread& t;
    ~StopServer() {
      s.stop();
      if (t.joinable()) t.join();
    }
  } stop_server{server, server_thread};

  testsupport::TempDir profile;
  testsupport::Child browser({"node", script.string(), "http://127.0.0.1:" + std::to_string(port), profile.path().string()});

  auto wait_answer = [&](int n) -> std::optional<std::string> {
    std::optional<std::string> out;
    testsupport::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(ex.m);
          auto it = ex.answers.find(n);
          if (it != ex.answers.end()) out = it->second;
          return out.has_value() || !browser.running();
        },
        60s, 20ms);
    return out;
  };

  // Drop one video packet on the wire now and then, so the browser asks for it again.
  std::atomic<int> video_packets{0};
  std::atomic<uint16_t> dropped_sequence{0};
  std::atomic<bool> dropped{false};
  Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 20s;
  settings.drop_outgoing_rtp = [&](const RtpHeaderView& h) {
    if (h.payload_type != 102) return false;
    if (++video_packets == 40 && !dropped.exchange(true)) {
      dropped_sequence = h.sequence;
      return true;
    }
    return false;
  };

  auto rt = Runtime::create(2).value();
  Api api(publisher_engine(), publisher_interceptors(), settings);
  auto pc_result = rt->block_on([&] { return api.new_peer_connection(Configuration{}); });
  ASSERT_TRUE(pc_result.ok()) << pc_result.error().message;
  auto pc = *pc_result;
  std::mutex state_m;
  std::vector<PeerConnectionState> states;
  pc->on_connection_state_change([&](PeerConnectionState s) {
    std::lock_guard<std::mutex> lock(state_m);
    states.push_back(s);
  });
  auto connected = [&] {
    std::lock_guard<std::mutex> lock(state_m);
    return std::find(states.begin(), states.end(), PeerConnectionState::connected) != states.end();
  };

  auto offer_now = [&]() -> std::string {
    auto offer = pc->create_offer();
    EXPECT_TRUE(offer.ok());
    auto gathered = pc->gathering_complete_promise();
    EXPECT_TRUE(pc->set_local_description(*offer).ok());
    EXPECT_TRUE(gathered.wait_for(10s));
    return pc->local_description()->sdp();
  };

  // First exchange: the receive-only audio section opens the session.
  ASSERT_TRUE(pc->add_transceiver_from_kind(MediaKind::audio, {Direction::recvonly, {}}).ok());
  {
    std::lock_guard<std::mutex> lock(ex.m);
    ex.offers[1] = offer_now();
  }
  auto answer1 = wait_answer(1);
  ASSERT_TRUE(answer1) << browser.stderr_text();
  auto a1 = SessionDescription::answer(*answer1);
  ASSERT_TRUE(a1.ok()) << a1.error().message;
  ASSERT_TRUE(pc->set_remote_description(*a1).ok());
  ASSERT_TRUE(testsupport::eventually(connected, 20s)) << browser.stderr_text();

  // Second exchange: video and audio tracks in the same BUNDLE.
  auto video_track = std::make_shared<StaticRtpTrack>(CodecCapability{"video/H264", 90000, 0, kH264Fmtp, {}}, "game-video", "tamarin");
  auto audio_track = std::make_shared<StaticRtpTrack>(CodecCapability{"audio/opus", 48000, 2, kOpusFmtp, {}}, "game-audio", "tamarin");
  auto vt = pc->add_transceiver_from_track(video_track, {Direction::sendonly, {}});
  auto at = pc->add_transceiver_from_track(audio_track, {Direction::sendonly, {}});
  ASSERT_TRUE(vt.ok() && at.ok());
  {
    std::lock_guard<std::mutex> lock(ex.m);
    ex.offers[2] = offer_now();
  }
  auto answer2 = wait_answer(2);
  ASSERT_TRUE(answer2) << browser.stderr_text();
  auto a2 = SessionDescription::answer(*answer2);
  ASSERT_TRUE(a2.ok()) << a2.error().message;
  ASSERT_TRUE(pc->set_remote_description(*a2).ok());

  // Collect the RTCP the browser sends about our video.
  auto sender = (*vt)->sender();
  uint32_t video_ssrc = sender->get_parameters().encodings.at(0).ssrc;
  std::atomic<int> reports{0}, reports_with_lsr{0}, keyframe_requests{0}, nacks{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) {
      auto batch = sender->read_rtcp_for(200ms);
      if (!batch) continue;
      for (const auto& p : *batch) {
        const std::vector<ReportBlock>* blocks = nullptr;
        if (auto* rr = std::get_if<ReceiverReport>(&p)) blocks = &rr->reports;
        if (auto* sr = std::get_if<SenderReport>(&p)) blocks = &sr->reports;
        if (blocks)
          for (const auto& b : *blocks)
            if (b.ssrc == video_ssrc) {
              ++reports;
              if (b.last_sender_report != 0) ++reports_with_lsr;
            }
        if (std::holds_alternative<PictureLossIndication>(p) || std::holds_alternative<FullIntraRequest>(p)) ++keyframe_requests;
        if (std::holds_alternative<GenericNack>(p)) ++nacks;
      }
    }
  });
  struct JoinReader {
    std::atomic<bool>& flag;
    std::thread& t;
    ~JoinReader() {
      flag = false;
      if (t.joinable()) t.join();
    }
  } join_reader{reading, reader};

  // Three seconds of 30 fps video and 50 packets a second of Opus.
  H264Encoder encoder;
  ASSERT_TRUE(encoder.ok());
  Packetizer video(kDefaultMtu, 102, 1, std::make_unique<H264Payloader>(), 90000);
  Packetizer audio(kDefaultMtu, 111, 2, std::make_unique<OpusPayloader>(), 48000);
  int opus_error = 0;
  OpusEncoder* opus = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &opus_error);
  ASSERT_EQ(opus_error, OPUS_OK);
  std::vector<int16_t> pcm(960 * 2);
  std::vector<uint8_t> opus_packet(1500);
  auto start = std::chrono::steady_clock::now();
  int audio_frames = 0;
  for (int n = 0; n < 90; ++n) {
    auto au = encoder.encode(n);
    if (!au.empty()) {
      auto packets = video.packetize(au, 0);
      ASSERT_TRUE(packets.ok()) << packets.error().message;
      for (const auto& p : *packets) ASSERT_TRUE(video_track->write_rtp(p).ok());
    }
    video.skip(3000);
    auto due = start + std::chrono::milliseconds(33 * (n + 1));
    while (audio_frames * 20 < 33 * (n + 1)) {
      for (int i = 0; i < 960; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin((audio_frames * 960 + i) * 2 * M_PI * 440 / 48000));
      int len = opus_encode(opus, pcm.data(), 960, opus_packet.data(), static_cast<opus_int32>(opus_packet.size()));
      ASSERT_GT(len, 0);
      auto packets = audio.packetize(std::span<const uint8_t>(opus_packet.data(), static_cast<size_t>(len)), 960);
      ASSERT_TRUE(packets.ok());
      for (const auto& p : *packets) ASSERT_TRUE(audio_track->write_rtp(p).ok());
      ++audio_frames;
    }
    std::this_thread::sleep_until(due);
  }
  opus_encoder_destroy(opus);

  // The browser decoded frames at the size we sent and received our audio.
  nlohmann::json report;
  bool decoded = testsupport::eventually(
      [&] {
        std::lock_guard<std::mutex> lock(ex.m);
        report = ex.report;
        return report.is_object() && report["video"].is_object() && report["video"]["framesDecoded"].get<int>() >= 60 &&
               report["audio"].is_object() && report["audio"]["packetsReceived"].get<int>() > 50;
      },
      10s, 100ms);
  ASSERT_TRUE(decoded) << report.dump() << "\n" << browser.stderr_text();
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), kWidth);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), kHeight);
  EXPECT_EQ(report["state"], "connected");
  EXPECT_EQ(report["video"]["ssrc"].get<uint32_t>(), video_ssrc);

  // Receiver reports about our video came back, at least one computed against our
  // sender report (LSR set), and the dropped packet was asked for and sent again.
  EXPECT_TRUE(testsupport::eventually([&] { return reports_with_lsr > 0; }, 5s)) << reports;
  EXPECT_TRUE(dropped);
  EXPECT_GE(nacks.load() + report["video"]["nackCount"].get<int>(), 1);
  EXPECT_EQ(report["video"]["packetsLost"].get<int>(), 0) << "the resent packet should have filled the gap";

  auto stats = pc->get_stats();
  bool video_bytes = false;
  for (const auto& o : stats.outbound_rtp)
    if (o.kind == "video" && o.bytes_sent > 10000) video_bytes = true;
  EXPECT_TRUE(video_bytes);

  {
    std::lock_guard<std::mutex> lock(ex.m);
    ex.finished = true;
  }
  EXPECT_TRUE(browser.wait(20s).has_value());
  reading = false;
  reader.join();
  ASSERT_TRUE(pc->close().ok());
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::closed);
  rt->shutdown();
}

}  // namespace
