/*
 * Gives a test what it needs to publish H.264 and Opus to a far end in another process and read
 * back what that process saw. A test stores the SDP from offer_with_candidates in a
 * BrowserExchange, the process started from browser_command or gst_command gets the exchange's
 * URL, and answer() polls until a reply is posted, the process ends or time runs out. The
 * exchange's maps, report and finished flag are shared between the test and the HTTP handlers, so
 * one mutex guards them all. The encoder and the tone yield bare payloads; packetizing them and
 * writing to the tracks is the caller's part.
 */
#pragma once
// Pieces the interop tests share: the publisher's codec and interceptor setup, an
// x264 encoder of a moving test picture, an Opus tone, and the HTTP exchange through
// which a far end (headless Chromium driven by chromium_peer.cjs, or GStreamer's
// webrtcbin in gst_peer.py) takes offers and hands back answers and statistics.

#include <gtest/gtest.h>
#include <httplib.h>
#include <opus.h>
#include <x264.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rtc/packetizer.h"
#include "rtc/peer_connection.h"
#include "testsupport/support.h"

namespace interop {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;
inline constexpr const char* kH264Fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr const char* kOpusFmtp = "minptime=10;useinbandfec=1;stereo=1";

// Payload types 102 and 111 are repeated by hand in publish_two_offers, in its packetizers and its
// packet-drop hook, so a change here must be made there too.
inline rtc::MediaEngine publisher_engine() {
  using rtc::MediaKind;
  rtc::MediaEngine m;
  (void)m.register_codec({{"video/H264", 90000, 0, kH264Fmtp, {}}, 102}, MediaKind::video);
  (void)m.register_codec({{"audio/opus", 48000, 2, kOpusFmtp, {}}, 111}, MediaKind::audio);
  // Plain "nack" lets the far end ask for lost packets again, which the dropped-packet test
  // depends on; "nack pli" lets it ask for a new key frame.
  m.register_feedback({"nack", ""}, MediaKind::video);
  m.register_feedback({"nack", "pli"}, MediaKind::video);
  // Transport-wide feedback takes both halves for each kind: the header extension numbers the
  // packets and the feedback type lets the receiver report on those numbers.
  m.register_feedback({"transport-cc", ""}, MediaKind::video);
  (void)m.register_header_extension(rtc::kTransportWideCcUri, MediaKind::video);
  m.register_feedback({"transport-cc", ""}, MediaKind::audio);
  (void)m.register_header_extension(rtc::kTransportWideCcUri, MediaKind::audio);
  return m;
}

// publish_two_offers waits for report blocks with a non-zero last-sender-report field. A receiver
// can fill that in only after it has had a sender report, so the registry must keep producing
// them.
inline rtc::InterceptorRegistry publisher_interceptors() {
  rtc::InterceptorRegistry r;
  r.add(rtc::nack_responder_factory());
  r.add(rtc::nack_generator_factory());
  r.add(rtc::receiver_report_factory());
  r.add(rtc::sender_report_factory());
  r.add(rtc::transport_feedback_factory());
  return r;
}

// Sets a fresh offer as the local description and returns it once ICE
// gathering is complete, so it carries every candidate.
inline std::string offer_with_candidates(rtc::PeerConnection& pc) {
  auto offer = pc.create_offer();
  EXPECT_TRUE(offer.ok());
  // Taken before the local description is set, because applying the description is what starts
  // gathering; the wait of up to ten seconds then covers all of it.
  auto gathered = pc.gathering_complete_promise();
  EXPECT_TRUE(pc.set_local_description(*offer).ok());
  EXPECT_TRUE(gathered.wait_for(std::chrono::seconds(10)));
  // Read back from the connection, since the text in `offer` was produced before the wait and
  // lacks candidates found during it.
  return pc.local_description()->sdp();
}

// Repeats the codec values registered in publisher_engine, fmtp string included, so that
// negotiation finds a matching entry. Change both together.
inline std::shared_ptr<rtc::StaticRtpTrack> video_track() {
  return std::make_shared<rtc::StaticRtpTrack>(rtc::CodecCapability{"video/H264", 90000, 0, kH264Fmtp, {}},
                                               "game-video", "tamarin");
}
inline std::shared_ptr<rtc::StaticRtpTrack> audio_track() {
  return std::make_shared<rtc::StaticRtpTrack>(rtc::CodecCapability{"audio/opus", 48000, 2, kOpusFmtp, {}},
                                               "game-audio", "tamarin");
}

// Owns the x264 handle and one input picture that is refilled for each frame. The constructor
// shows a failed open only through a null handle, so check ok() before calling encode().
class H264Encoder {
 public:
  H264Encoder() {
    // The preset fills the whole structure with defaults, so it has to come before the individual
    // settings; the profile comes last because it restricts whatever has been chosen by then.
    x264_param_default_preset(&param_, "ultrafast", "zerolatency");
    param_.i_width = kWidth;
    param_.i_height = kHeight;
    param_.i_csp = X264_CSP_I420;
    param_.i_fps_num = 30;
    param_.i_fps_den = 1;
    // At 30 frames a second this puts at most one second between key frames.
    param_.i_keyint_max = 30;
    param_.b_annexb = 1;
    // Sends SPS and PPS again with every key frame, so a decoder can start at any of them without
    // out-of-band parameters.
    param_.b_repeat_headers = 1;
    param_.i_threads = 1;
    // Level 3.1, matching the end of profile-level-id in kH264Fmtp: hexadecimal 1f is 31.
    param_.i_level_idc = 31;
    param_.i_log_level = X264_LOG_WARNING;
    param_.rc.i_rc_method = X264_RC_ABR;
    // In kbit/s: 600,000 bits over 30 frames is about 2,500 bytes a frame on average.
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
  std::vector<uint8_t> encode(int n, bool keyframe = false) {
    // A diagonal gradient that wraps at 256 and shifts by four pixels a frame: x=300, y=0, n=0
    // gives 300 - 256 = 44, and so does x=296 in frame 1. Rows are stepped by the stride, which
    // may be wider than the picture.
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        picture_.img.plane[0][y * picture_.img.i_stride[0] + x] = static_cast<uint8_t>(x + y + n * 4);
    // Chroma is half size in both directions for I420. Each plane is one flat value that drifts
    // with n: frame 10 has 138 in plane 1 and 148 in plane 2.
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < kHeight / 2; ++y)
        for (int x = 0; x < kWidth / 2; ++x)
          picture_.img.plane[p][y * picture_.img.i_stride[p] + x] = static_cast<uint8_t>(128 + p * n);
    // The frame number serves as the timestamp, so n has to rise from one call to the next.
    picture_.i_pts = n;
    picture_.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(encoder_, &nals, &count, &picture_, &out);
    std::vector<uint8_t> au;
    // x264 lays the payloads of one call end to end, so `size` bytes from the first NAL cover the
    // whole access unit. No output or an error leaves the vector empty, and publish_two_offers
    // then sends nothing for that frame.
    if (size > 0) au.assign(nals[0].p_payload, nals[0].p_payload + size);
    return au;
  }

 private:
  x264_param_t param_;
  x264_t* encoder_ = nullptr;
  x264_picture_t picture_;
};

// 20 ms of a 440 Hz tone per packet, Opus-encoded.
class OpusTone {
 public:
  OpusTone() {
    int error = 0;
    encoder_ = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (error != OPUS_OK) encoder_ = nullptr;
  }
  ~OpusTone() {
    if (encoder_) opus_encoder_destroy(encoder_);
  }
  bool ok() const { return encoder_ != nullptr; }
  std::vector<uint8_t> next() {
    std::vector<int16_t> pcm(960 * 2);
    // The sample index runs on across calls through frames_. One packet holds 440 * 960 / 48000 =
    // 8.8 cycles, so restarting at zero would put a jump in the wave at each packet boundary. Both
    // interleaved channels get the same sample.
    for (int i = 0; i < 960; ++i)
      pcm[2 * i] = pcm[2 * i + 1] = static_cast<int16_t>(8000 * std::sin((frames_ * 960 + i) * 2 * M_PI * 440 / 48000));
    ++frames_;
    std::vector<uint8_t> out(1500);
    int len = opus_encode(encoder_, pcm.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
    // opus_encode returns a negative code on failure, which becomes an empty packet here for the
    // caller to test.
    out.resize(len > 0 ? static_cast<size_t>(len) : 0);
    return out;
  }

 private:
  OpusEncoder* encoder_ = nullptr;
  int frames_ = 0;
};

// The HTTP side of the browser driver, on 127.0.0.1 with a port of its own.
class BrowserExchange {
 public:
  BrowserExchange() {
    server_.Get(R"(/offer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m_);
      auto it = offers_.find(std::stoi(req.matches[1]));
      // 204 tells the far end that this offer has not been stored yet, as distinct from a 200
      // carrying SDP.
      if (it == offers_.end()) {
        res.status = 204;
        return;
      }
      res.set_content(it->second, "application/sdp");
    });
    server_.Post(R"(/answer/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m_);
      answers_[std::stoi(req.matches[1])] = req.body;
      res.set_content("ok", "text/plain");
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m_);
      // Exceptions are off, so a malformed body becomes a discarded value, which decoded() rejects
      // because it is not an object. Each post replaces the report before it.
      report_ = nlohmann::json::parse(req.body, nullptr, false);
      res.set_content("ok", "text/plain");
    });
    server_.Get("/finished", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(m_);
      res.status = finished_ ? 200 : 204;
    });
    server_.set_tcp_nodelay(true);  // replies go out whole, not held by Nagle's algorithm
    // Binding happens here and not in the thread, so port() and url() are settled when the
    // constructor returns. If it fails, no thread is started.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~BrowserExchange() {
    // stop() makes listen_after_bind return; without it the join would wait forever. Joining here
    // also ends the thread before the members its handlers use are destroyed.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void offer(int n, std::string sdp) {
    std::lock_guard<std::mutex> lock(m_);
    offers_[n] = std::move(sdp);
  }
  // Waits for the answer to offer n while the browser runs.
  std::optional<std::string> answer(int n, testsupport::Child& browser, std::chrono::milliseconds limit) {
    std::optional<std::string> out;
    // Polls every 20 ms and also stops when the process has ended, so a crash gives an empty
    // result at once instead of using up the limit.
    testsupport::eventually(
        [&] {
          std::lock_guard<std::mutex> lock(m_);
          auto it = answers_.find(n);
          if (it != answers_.end()) out = it->second;
          return out.has_value() || !browser.running();
        },
        limit, std::chrono::milliseconds(20));
    return out;
  }
  // Returns a copy, so the caller can inspect it without the lock while new reports arrive. It is
  // JSON null until the first post.
  nlohmann::json report() {
    std::lock_guard<std::mutex> lock(m_);
    return report_;
  }
  void finish() {
    std::lock_guard<std::mutex> lock(m_);
    finished_ = true;
  }

  // True once the browser reports at least `frames` decoded video frames.
  static bool decoded(const nlohmann::json& r, int frames) {
    return r.is_object() && r["video"].is_object() && r["video"]["framesDecoded"].get<int>() >= frames;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;
  std::mutex m_;
  std::map<int, std::string> offers_, answers_;
  nlohmann::json report_;
  bool finished_ = false;
};

inline std::vector<std::string> browser_command(const std::string& url, const testsupport::TempDir& profile,
                                                int offers) {
  auto script = testsupport::source_dir() / "rtc" / "tests" / "chromium_peer.cjs";
  return {"node", script.string(), url, profile.path().string(), std::to_string(offers)};
}

// Why an interop test cannot run here, or nothing.
inline std::optional<std::string> browser_missing() {
  if (!testsupport::have_program("node")) return "node is missing";
  if (!std::filesystem::exists("/usr/bin/chromium")) return "/usr/bin/chromium is missing";
  if (!std::filesystem::exists(testsupport::source_dir() / "tests" / "node" / "node_modules" / "playwright-core"))
    return "run npm ci in tests/node first";
  return std::nullopt;
}

// An absolute path, so another python3 found earlier on PATH is not used: Debian installs the
// GStreamer bindings for the system interpreter.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// GStreamer's webrtcbin as the far end (Debian's python3-gst-1.0 and plugins).
inline std::vector<std::string> gst_command(const std::string& url, int offers) {
  auto script = testsupport::source_dir() / "rtc" / "tests" / "gst_peer.py";
  return {kSystemPython, script.string(), url, std::to_string(offers)};
}

// Why the GStreamer far end cannot run here, or nothing.
inline std::optional<std::string> gst_missing() {
  if (!std::filesystem::exists(kSystemPython)) return std::string(kSystemPython) + " is missing";
  auto script = testsupport::source_dir() / "rtc" / "tests" / "gst_peer.py";
  // Runs the peer script itself with --check, as the presence of files would not show that the
  // plugins load. A failure with empty stderr is described by its status, such as "exit 1".
  auto r = testsupport::run({kSystemPython, script.string(), "--check"}, std::chrono::seconds(60));
  if (r.status != 0)
    return "GStreamer's webrtcbin is not usable: " + (r.err.empty() ? "exit " + std::to_string(r.status) : r.err);
  return std::nullopt;
}

}  // namespace interop
