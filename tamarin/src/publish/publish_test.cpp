// The publisher's connection, its two offers and the track writers, on a real
// connection of the stack bound to 127.0.0.1.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fake/net.h"
#include "platform/net.h"
#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"

namespace tamarin {
namespace {

// Splits at each newline and drops a trailing carriage return, so the CRLF line ends of an SDP do
// not spoil the whole-line comparisons made by has(). An empty line stays in the result as an
// empty string.
std::vector<std::string> lines_of(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The media sections of an SDP, each as its lines (the m= line first).
std::vector<std::vector<std::string>> sections_of(const std::string& sdp) {
  std::vector<std::vector<std::string>> out;
  for (const auto& l : lines_of(sdp)) {
    // Each m= line opens a new section. Lines before the first one belong to the session as a
    // whole and are dropped, since there is no section to hold them yet, so a session-level
    // attribute cannot satisfy a check on a media section.
    if (l.rfind("m=", 0) == 0) out.emplace_back();
    if (!out.empty()) out.back().push_back(l);
  }
  return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Searching backwards from position 0 can match at the start of the line and nowhere else, which
// makes rfind a prefix test. The matches keep their order, and callers compare that order too.
std::vector<std::string> starting_with(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  return out;
}

// Gives each test a runtime of its own with two workers and a fresh connection, so a test may
// close the connection or leave an offer pending without touching the next one.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = rtc::Runtime::create(2);
    ASSERT_TRUE(rt.ok()) << rt.error().message;
    runtime = *rt;
    settings.addresses = platform::net::loopback_addresses();
    auto built = build_publisher_step(*runtime, settings);
    ASSERT_TRUE(built.ok()) << built.error().message;
    publisher = std::move(*built);
  }
  void TearDown() override {
    // The connection is closed and its last references here are dropped while the runtime still
    // runs; the shutdown comes last. Both guards are needed because a failed assertion in SetUp
    // leaves these members empty, and TearDown runs all the same. The result of close() is
    // ignored, as one test has closed the connection already.
    if (publisher.pc) (void)publisher.pc->close();
    publisher = {};
    if (runtime) runtime->shutdown();
  }

  // The opus lines of one section.
  static void expect_opus(const std::vector<std::string>& s) {
    EXPECT_TRUE(has(s, "a=rtpmap:111 opus/48000/2"));
    EXPECT_TRUE(has(s, "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1"));
    // Compares the whole list, so a second feedback line, such as a nack meant for video, would
    // fail here as surely as a missing transport-cc.
    EXPECT_EQ(starting_with(s, "a=rtcp-fb:"), std::vector<std::string>{"a=rtcp-fb:111 transport-cc"});
    EXPECT_EQ(starting_with(s, "a=rtpmap:").size(), 1u);
    auto ext = starting_with(s, "a=extmap:");
    // A fatal assertion, because the next line reads ext[0]. The search starts at the space before
    // the URI, which leaves the extension's number open.
    ASSERT_EQ(ext.size(), 1u);
    EXPECT_NE(ext[0].find(" http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"),
              std::string::npos);
  }

  std::shared_ptr<rtc::Runtime> runtime;
  rtc::Settings settings;
  Publisher publisher;
};

TEST_F(PublishTest, TracksBelongToOneStream) {
  EXPECT_EQ(publisher.video_track->id(), "game-video");
  EXPECT_EQ(publisher.audio_track->id(), "game-audio");
  EXPECT_EQ(publisher.video_track->stream_id(), "tamarin");
  EXPECT_EQ(publisher.audio_track->stream_id(), "tamarin");
  EXPECT_EQ(publisher.video_track->codec(), h264_capability());
  EXPECT_EQ(publisher.audio_track->codec(), opus_capability());
}

// The session offer is made before either track is handed to the connection, so its one audio
// section can receive but not send.
TEST_F(PublishTest, FirstOfferIsOneReceiveOnlyOpusSectionWithItsCandidates) {
  auto offer = create_session_offer_step(*runtime, publisher.pc);
  ASSERT_TRUE(offer.ok()) << offer.error().message;
  auto sections = sections_of(*offer);
  ASSERT_EQ(sections.size(), 1u) << *offer;
  const auto& audio = sections[0];
  EXPECT_EQ(audio[0].rfind("m=audio ", 0), 0u);
  EXPECT_NE(audio[0].find(" UDP/TLS/RTP/SAVPF 111"), std::string::npos) << audio[0];
  // The format list is the tail of the m= line, so a further payload type after 111 would change
  // these last four characters.
  EXPECT_EQ(audio[0].substr(audio[0].size() - 4), " 111") << "only the Opus format";
  EXPECT_TRUE(has(audio, "a=recvonly"));
  expect_opus(audio);
  auto candidates = starting_with(audio, "a=candidate:");
  ASSERT_FALSE(candidates.empty()) << "the offer carries its candidates";
  for (const auto& c : candidates) EXPECT_NE(c.find(" 127.0.0.1 "), std::string::npos) << c;
  EXPECT_TRUE(has(audio, "a=end-of-candidates"));
}

TEST_F(PublishTest, SecondOfferAddsSendOnlyVideoAndAudioAndDoesNotWaitAgain) {
  auto first = create_session_offer_step(*runtime, publisher.pc);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Gathering is done: even a zero limit does not fail the second offer.
  auto second = create_tracks_offer_step(*runtime, publisher.pc, publisher.video_track, publisher.audio_track,
                                         std::chrono::milliseconds(0));
  ASSERT_TRUE(second.ok()) << second.error().message;
  auto sections = sections_of(second->sdp);
  // The receive-only section from the first offer keeps its place at index 0, and the two sending
  // sections follow it: video at 1, audio at 2.
  ASSERT_EQ(sections.size(), 3u) << second->sdp;
  EXPECT_TRUE(has(sections[0], "a=recvonly"));
  expect_opus(sections[0]);

  const auto& video = sections[1];
  EXPECT_EQ(video[0].rfind("m=video ", 0), 0u);
  EXPECT_EQ(video[0].substr(video[0].size() - 4), " 102") << video[0];
  EXPECT_TRUE(has(video, "a=sendonly"));
  EXPECT_TRUE(has(video, "a=rtpmap:102 H264/90000"));
  EXPECT_TRUE(has(video, "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"));
  // The order matters in this comparison. It is the order in which build_publisher registers the
  // video feedback: nack, nack pli, transport-cc.
  EXPECT_EQ(starting_with(video, "a=rtcp-fb:"),
            (std::vector<std::string>{"a=rtcp-fb:102 nack", "a=rtcp-fb:102 nack pli", "a=rtcp-fb:102 transport-cc"}));
  EXPECT_EQ(starting_with(video, "a=extmap:").size(), 1u);
  EXPECT_FALSE(starting_with(video, "a=msid:tamarin game-video").empty());

  const auto& audio = sections[2];
  EXPECT_TRUE(has(audio, "a=sendonly"));
  expect_opus(audio);
  EXPECT_FALSE(starting_with(audio, "a=msid:tamarin game-audio").empty());

  // Checked fatally before they are dereferenced. The returned mids must differ and must each name
  // the section of their own kind, otherwise a caller would mix up the two sending sections.
  ASSERT_TRUE(second->video_mid);
  ASSERT_TRUE(second->audio_mid);
  EXPECT_NE(*second->video_mid, *second->audio_mid);
  EXPECT_TRUE(has(video, "a=mid:" + *second->video_mid));
  EXPECT_TRUE(has(audio, "a=mid:" + *second->audio_mid));
  ASSERT_TRUE(second->video_sender);
  EXPECT_EQ(second->video_sender->track(), publisher.video_track);
  auto params = second->video_sender->get_parameters();
  ASSERT_FALSE(params.encodings.empty());
  // The first encoding's SSRC must be the one the SDP announces for video. sender_rtcp_task reads
  // the same field to pick out the report blocks that concern this stream.
  EXPECT_FALSE(starting_with(video, "a=ssrc:" + std::to_string(params.encodings[0].ssrc) + " cname:").empty());
}

// The first offer is applied beforehand, so the connection is waiting for an answer and the text
// itself is the reason for the failure. The missing remote description shows that nothing of the
// bad answer was kept.
TEST_F(PublishTest, AnAnswerThatIsNotSdpFailsBeforeTheConnectionIsTouched) {
  auto first = create_session_offer_step(*runtime, publisher.pc);
  ASSERT_TRUE(first.ok());
  auto s = apply_answer_step(*runtime, publisher.pc, "this is not a session description");
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(publisher.pc->remote_description());
}

// Both offer steps hand the error back as a value with its message unchanged, and neither leaves a
// local description behind.
TEST_F(PublishTest, StepsOnAClosedConnectionPassTheStacksErrorBack) {
  ASSERT_TRUE(publisher.pc->close().ok());
  auto first = create_session_offer_step(*runtime, publisher.pc);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "the connection is closed");
  auto second = create_tracks_offer_step(*runtime, publisher.pc, publisher.video_track, publisher.audio_track);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "the connection is closed");
  EXPECT_FALSE(publisher.pc->local_description()) << "no offer was made";
}

TEST_F(PublishTest, AStepFromARuntimeWorkerIsRefused) {
  auto pc = publisher.pc;
  auto rt = runtime;
  // The outer wait hands back the inner step's own result: the refusal.
  auto inner = runtime->block_on([rt, pc] { return create_session_offer_step(*rt, pc); });
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message, rtc::kBlockOnWorkerError);
  EXPECT_FALSE(pc->local_description());
}

TEST(GatheringTimeout, SaysHowLongItWaited) {
  // Covers both wordings: the default limit is told in seconds, and a limit of a quarter of a
  // second in milliseconds.
  EXPECT_EQ(gathering_timeout_text(kGatheringLimit), "ICE gathering did not finish within 10 seconds");
  EXPECT_EQ(gathering_timeout_text(std::chrono::milliseconds(250)), "ICE gathering did not finish within 250 ms");
}

}  // namespace
}  // namespace tamarin
