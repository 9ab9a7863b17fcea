// Headless Chromium answers our two offers as the SFU would and decodes what we
// send: H.264 encoded here with x264 and Opus from libopus, through the stack's
// own packetizers, interceptors, SRTP and ICE on 127.0.0.1.

#include <gtest/gtest.h>

#include "rtc/tests/two_offer_publish.h"

namespace {

using namespace interop;

TEST(ChromiumInterop, AnswersBothOffersAndDecodesOurVideo) {
  if (auto missing = browser_missing()) GTEST_SKIP() << *missing;
  BrowserExchange ex;
  ASSERT_GT(ex.port(), 0);
  testsupport::TempDir profile;
  testsupport::Child browser(browser_command(ex.url(), profile, 2));

  PublishOutcome out;
  publish_two_offers(ex, browser, out);
  if (HasFatalFailure()) return;

  // The browser decoded frames at the size we sent, from our stream.
  EXPECT_EQ(out.report["video"]["frameWidth"].get<int>(), kWidth);
  EXPECT_EQ(out.report["video"]["frameHeight"].get<int>(), kHeight);
  EXPECT_EQ(out.report["state"], "connected");
  EXPECT_EQ(out.report["video"]["ssrc"].get<uint32_t>(), out.video_ssrc);

  // Receiver reports about our video came back, at least one computed against our
  // sender report, and the dropped packet was asked for and sent again.
  EXPECT_GT(out.receiver_reports_with_lsr, 0) << out.receiver_reports;
  EXPECT_TRUE(out.dropped);
  EXPECT_GE(out.nacks + out.report["video"]["nackCount"].get<int>(), 1);
  EXPECT_EQ(out.report["video"]["packetsLost"].get<int>(), 0) << "the resent packet should have filled the gap";
  EXPECT_TRUE(out.video_bytes_sent);
  // Chromium sends its ClientHello as soon as its side of ICE works, often before
  // ours has a pair: our flight must wait for the pair, not go out into nothing.
  EXPECT_EQ(out.dtls_datagrams_unsent, 0u);
  EXPECT_TRUE(out.far_end_exited) << browser.stderr_text();
}

}  // namespace
