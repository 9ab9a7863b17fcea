// The publishing road against headless Chromium answering as the SFU would: the
// publisher's own connection, both offers and answers, x264 video and Opus through
// the track writers with capture-time timestamps, and the video sender's RTCP task
// turning the browser's receiver reports into a round-trip time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rtc/tests/interop_support.h"
#include "platform/fake/net.h"
#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/src/publish/sender_task.h"
#include "tamarin/publish/track_writer.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

// Drives one session from start to end: connect with a first offer, add the tracks with a second,
// stream about three seconds, then check both the browser's report and the local counters. The
// ASSERTs stop the test where later steps would dereference or depend on the failed result.
TEST(PublishChromiumInterop, BrowserDecodesWhatTheWritersSendAndReportsComeBack) {
  if (auto missing = interop::browser_missing()) GTEST_SKIP() << *missing;
  interop::BrowserExchange ex;
  ASSERT_GT(ex.port(), 0);
  testsupport::TempDir profile;
  // Declared after profile, so it is destroyed before it and the directory object outlasts the
  // child object.
  testsupport::Child browser(interop::browser_command(ex.url(), profile, 2));

  auto rt = *rtc::Runtime::create(2);
  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 20s;
  auto built = build_publisher_step(*rt, settings);
  ASSERT_TRUE(built.ok()) << built.error().message;
  Publisher publisher = std::move(*built);
  // Set in the state callback and polled by the test below, hence atomic.
  std::atomic<bool> connected{false};
  publisher.pc->on_connection_state_change([&](rtc::PeerConnectionState s) {
    if (s == rtc::PeerConnectionState::connected) connected = true;
  });

  auto first = create_session_offer_step(*rt, publisher.pc);
  ASSERT_TRUE(first.ok()) << first.error().message;
  ex.offer(1, *first);
  auto answer1 = ex.answer(1, browser, 60s);
  ASSERT_TRUE(answer1) << browser.stderr_text();
  auto applied = apply_answer_step(*rt, publisher.pc, *answer1);
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  ASSERT_TRUE(testsupport::eventually([&] { return connected.load(); }, 20s)) << browser.stderr_text();

  // The tracks are offered only once the connection is up, so this exchange renegotiates a live
  // connection. The numbers 1 and 2 pair each offer with its answer.
  auto second = create_tracks_offer_step(*rt, publisher.pc, publisher.video_track, publisher.audio_track);
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_TRUE(second->video_mid && second->audio_mid);
  ex.offer(2, second->sdp);
  auto answer2 = ex.answer(2, browser, 60s);
  ASSERT_TRUE(answer2) << browser.stderr_text();
  applied = apply_tracks_answer_step(*rt, publisher.pc, *answer2);
  ASSERT_TRUE(applied.ok()) << applied.error().message;

  auto counters = make_publish_counters();
  auto flag = make_keyframe_flag();
  // Both writers and the RTCP task share one counters object, which the checks at the end read;
  // the keyframe flag is shared by the video writer and the task alone.
  auto video = make_video_writer(publisher.video_track, 0x0BADF00D, flag, counters);
  auto audio = make_audio_writer(publisher.audio_track, 0x0BADF00E, counters);
  ASSERT_TRUE(spawn_sender_task(*rt, second->video_sender, counters, flag).ok());

  // Three seconds at 30 fps, audio every 20 ms, timestamps from capture time.
  interop::H264Encoder encoder;
  interop::OpusTone tone;
  ASSERT_TRUE(encoder.ok() && tone.ok());
  auto start = std::chrono::steady_clock::now();
  int64_t next_audio_us = 0;
  for (int n = 0; n < 90; ++n) {
    // Computed from n each time, so the rounding doesn't add up: 33,333, 66,666, then exactly
    // 100,000.
    int64_t us = n * 1'000'000LL / 30;
    auto au = encoder.encode(n);
    // The encoder may hand back nothing for a frame; that frame is skipped while audio and pacing
    // go on.
    if (!au.empty()) {
      auto s = rt->block_on(write_video_frame(video, au, us));
      ASSERT_TRUE(s.ok()) << s.error().message;
    }
    // Audio catches up to the video's time: frame 0 sends the packet at 0, frame 1 the one at
    // 20,000, frame 2 those at 40,000 and 60,000.
    for (; next_audio_us <= us; next_audio_us += 20'000) {
      auto opus = tone.next();
      ASSERT_TRUE(rt->block_on(write_audio_frame(audio, opus, next_audio_us)).ok());
    }
    // Sleeping until a time counted from start, not for a fixed length, keeps encoding and writing
    // time from stretching the stream.
    std::this_thread::sleep_until(start + std::chrono::microseconds(us + 33'333));
  }

  nlohmann::json report;
  bool decoded = testsupport::eventually(
      [&] {
        // Kept outside the lambda so that the last report polled is the one printed on failure and
        // checked for its frame size.
        report = ex.report();
        // The is_object test comes before the packet count is read, as an early report may have no
        // audio entry yet.
        return interop::BrowserExchange::decoded(report, 60) && report["audio"].is_object() &&
               report["audio"]["packetsReceived"].get<int>() > 50;
      },
      10s, 100ms);
  ASSERT_TRUE(decoded) << report.dump() << "\n" << browser.stderr_text();
  EXPECT_EQ(report["video"]["frameWidth"].get<int>(), interop::kWidth);
  EXPECT_EQ(report["video"]["frameHeight"].get<int>(), interop::kHeight);

  // The browser's receiver reports reached the RTCP task, one with a round trip.
  EXPECT_TRUE(testsupport::eventually(
      [&] {
        auto snap = receiver_report_snapshot(*counters);
        return snap.reports > 0 && snap.rtt_ms.has_value();
      },
      5s));
  // Taken afresh because the wait above only EXPECTs: after a timeout the test goes on, and rtt_ms
  // may still be empty.
  auto snap = receiver_report_snapshot(*counters);
  if (snap.rtt_ms) {
    EXPECT_LT(*snap.rtt_ms, 1000.0);
  }
  EXPECT_GT(snap.last_sequence, 0u);
  EXPECT_GT(counters->video_bytes.load(), 10'000u);
  // The last frame is at 2,966,666 us, so audio runs from 0 to 2,960,000 in steps of 20,000: 149
  // packets.
  EXPECT_GT(counters->audio_packets.load(), 140u);

  // The exchange is finished before waiting for the browser to exit; the connection is closed
  // while the runtime still runs, and the runtime shuts down last.
  ex.finish();
  EXPECT_TRUE(browser.wait(20s).has_value());
  ASSERT_TRUE(publisher.pc->close().ok());
  rt->shutdown();
}

}  // namespace
}  // namespace tamarin
