// GStreamer's webrtcbin (Debian's packages, driven by rtc/tests/gst_peer.py) answers
// our two offers as the SFU would, a third far end written apart from Chromium and
// Janus, and decodes what we send with libav's H.264 decoder and libopus.

#include <gtest/gtest.h>

#include "rtc/tests/two_offer_publish.h"

namespace {

using namespace interop;

TEST(GstreamerInterop, AnswersBothOffersAndDecodesOurVideoAndSound) {
  if (auto missing = gst_missing()) GTEST_SKIP() << *missing;
  BrowserExchange ex;
  ASSERT_GT(ex.port(), 0);
  testsupport::Child far_end(gst_command(ex.url(), 2));

  PublishOutcome out;
  publish_two_offers(ex, far_end, out);
  if (HasFatalFailure()) return;
  const auto& video = out.report["video"];
  const auto& audio = out.report["audio"];

  // ICE and DTLS came up and the decoder's pictures have the size we sent.
  EXPECT_EQ(out.report["state"], "connected");
  EXPECT_EQ(video["frameWidth"].get<int>(), kWidth);
  EXPECT_EQ(video["frameHeight"].get<int>(), kHeight);
  EXPECT_EQ(video["ssrc"].get<uint32_t>(), out.video_ssrc);
  EXPECT_TRUE(out.report["errors"].empty()) << out.report.dump();

  // The dropped packet was asked for (webrtcbin's NACK) and our resend filled the
  // gap before the jitter buffer gave up on it.
  EXPECT_TRUE(out.dropped);
  EXPECT_GE(out.nacks + video["nackCount"].get<int>(), 1) << out.report.dump();
  EXPECT_GE(video["retransmissionsAsked"].get<int>(), 1) << out.report.dump();
  EXPECT_EQ(video["packetsLost"].get<int>(), 0) << out.report.dump();

  // Opus decoded to sound: 20 ms packets of the 440 Hz tone, far above 1 kHz.
  EXPECT_GT(audio["buffersDecoded"].get<int>(), 50) << out.report.dump();
  EXPECT_GT(audio["samplesDecoded"].get<int>(), 50 * 960) << out.report.dump();
  EXPECT_EQ(audio["packetsLost"].get<int>(), 0) << out.report.dump();
  ASSERT_TRUE(out.report["spectrum"].is_object()) << out.report.dump();
  EXPECT_GT(out.report["spectrum"]["hz440"].get<double>(), -30.0) << out.report.dump();
  EXPECT_GT(out.report["spectrum"]["hz440"].get<double>(), out.report["spectrum"]["hz1000"].get<double>() + 20)
      << out.report.dump();

  // webrtcbin's receiver reports about our video, computed against our sender reports.
  EXPECT_GT(out.receiver_reports_with_lsr, 0) << out.receiver_reports;
  EXPECT_TRUE(out.video_bytes_sent);
  EXPECT_TRUE(out.far_end_exited) << far_end.stderr_text();
  EXPECT_EQ(far_end.wait(std::chrono::seconds(1)), 0) << far_end.stderr_text();
}

}  // namespace
