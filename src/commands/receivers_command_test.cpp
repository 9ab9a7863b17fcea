/*
 * Drives the receiver command through the fixture with a clock the tests move by hand, so that
 * each time limit is checked one millisecond either side. The Timeline tests read back the order
 * of held viewers, which shows both eviction and replacement. The remaining tests place readings
 * directly, check the viewer id rule or poison the lock.
 */
#include "commands/receivers_command.h"

#include <gtest/gtest.h>

#include "commands/testing/fixture.h"

namespace commands {
namespace {

using base::json::Json;
using testing::Fixture;

// GoogleTest builds a new Timeline for each test, so the window starts empty and the clock at its
// starting time.
struct Timeline : ::testing::Test {
  Fixture fx;
  // Folds success and failure into one string, so that a rejection shows up in the comparison with
  // its message.
  std::string report(const std::string& viewer) {
    Json j;
    j["reading"]["viewerId"] = viewer;
    auto c = fx.invoke("desktop_report_receiver", j);
    if (c.responder->resolved()) return c.responder->json().get<std::string>();
    return "rejected: " + c.responder->json().get<std::string>();
  }
  void advance_ms(int64_t ms) { fx.clock->advance(std::chrono::milliseconds(ms)); }
  std::vector<std::string> held() {
    std::vector<std::string> out;
    for (const auto& h : *fx.state->stream.receivers.lock()) out.push_back(h.reading.viewer_id);
    return out;
  }
};

TEST_F(Timeline, SpacingIs250MsPerViewer) {
  EXPECT_EQ(report("a"), "stored");
  EXPECT_EQ(report("b"), "stored");
  advance_ms(249);
  // 249 ms is one short of the spacing. The refused report must leave the order alone, so "a"
  // stays in front.
  EXPECT_EQ(report("a"), "too_soon");
  EXPECT_EQ(held(), (std::vector<std::string>{"a", "b"}));
  advance_ms(1);
  EXPECT_EQ(report("a"), "stored");
  EXPECT_EQ(held(), (std::vector<std::string>{"b", "a"}));  // moved to the back
  EXPECT_EQ(report("A"), "stored");                         // case matters
  EXPECT_EQ(held().size(), 3u);
}

TEST_F(Timeline, ASeventhViewerEvictsTheLeastRecentlyStored) {
  // Stores fall at 0, 300 and so on to 1,500 ms, and the clock ends at 1,800. That is past the
  // spacing for v1 but far from ten seconds, so age removes nobody and the size limit alone is
  // tested.
  for (const char* v : {"v1", "v2", "v3", "v4", "v5", "v6"}) {
    EXPECT_EQ(report(v), "stored");
    advance_ms(300);
  }
  EXPECT_EQ(report("v1"), "stored");  // one of the six: nobody leaves
  EXPECT_EQ(held(), (std::vector<std::string>{"v2", "v3", "v4", "v5", "v6", "v1"}));
  EXPECT_EQ(report("v7"), "stored");
  // Storing v1 again moved it to the back, which left v2 at the front to be dropped for v7.
  EXPECT_EQ(held(), (std::vector<std::string>{"v3", "v4", "v5", "v6", "v1", "v7"}));
}

TEST_F(Timeline, TenSecondsOldIsPrunedNineNineNineNineStays) {
  EXPECT_EQ(report("old"), "stored");
  advance_ms(1);
  EXPECT_EQ(report("older"), "stored");
  advance_ms(9'998);  // "old" is 9,999 ms old, "older" 9,998
  EXPECT_EQ(report("new"), "stored");
  EXPECT_EQ(held(), (std::vector<std::string>{"old", "older", "new"}));
  advance_ms(1);  // "old" is now 10,000 ms old
  // The limit itself counts as stale: "old" goes at exactly 10,000 ms, while "older" stays at
  // 9,999.
  EXPECT_EQ(report("newer"), "stored");
  EXPECT_EQ(held(), (std::vector<std::string>{"older", "new", "newer"}));
}

TEST_F(Timeline, AViewerWhoseReadingWentStaleIsNew) {
  EXPECT_EQ(report("a"), "stored");
  advance_ms(10'000);
  EXPECT_EQ(report("a"), "stored");
  // A single entry shows that the stale reading was removed and not kept beside the new one.
  EXPECT_EQ(held().size(), 1u);
}

TEST(ReportReceiver, FutureStampedReadingIsTooSoonUntilClockPassesIt) {
  Fixture fx;
  {
    tamarin::Held h;
    h.reading.viewer_id = "future";
    h.received_at_ms = static_cast<uint64_t>(testing::kTestEpochMs) + 5'000;
    fx.state->stream.receivers.lock()->push_back(h);
  }
  Json j;
  j["reading"]["viewerId"] = "future";
  // The stamp is 5,000 ms ahead of the start, so after 20,000 ms it is 15,000 ms old and is pruned
  // before the spacing check.
  fx.clock->advance(std::chrono::milliseconds(20'000));
  EXPECT_EQ(fx.resolved("desktop_report_receiver", j), "\"stored\"");

  Fixture fy;
  {
    tamarin::Held h;
    h.reading.viewer_id = "future";
    h.received_at_ms = static_cast<uint64_t>(testing::kTestEpochMs) + 5'000;
    fy.state->stream.receivers.lock()->push_back(h);
  }
  // The clock is still behind the stamp, so the age is taken as 0.
  EXPECT_EQ(fy.resolved("desktop_report_receiver", j), "\"too_soon\"");
  // The age is now 5,249 less 5,000, or 249 ms; one more millisecond reaches the spacing.
  fy.clock->advance(std::chrono::milliseconds(5'249));
  EXPECT_EQ(fy.resolved("desktop_report_receiver", j), "\"too_soon\"");
  fy.clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(fy.resolved("desktop_report_receiver", j), "\"stored\"");
}

TEST(ReportReceiver, ViewerIdRule) {
  const std::string ok64(64, 'a');
  EXPECT_TRUE(is_plain_id(ok64));
  EXPECT_TRUE(is_plain_id("Couch_viewer-12"));
  // One byte too long, empty, then a space, dot, slash, a two-byte UTF-8 letter and a newline.
  for (const std::string& bad : {std::string(65, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                                 std::string("a/b"), std::string("caf\xC3\xA9"), std::string("a\nb")})
    EXPECT_FALSE(is_plain_id(bad)) << bad;

  Fixture fx;
  Json j;
  j["reading"]["viewerId"] = "a.b";
  EXPECT_EQ(fx.rejected("desktop_report_receiver", j), "that viewer id is not one a page would send");
  EXPECT_TRUE(fx.state->stream.receivers.lock()->empty());
}

TEST(ReportReceiver, OnlyViewerIdIsStoredWithEverythingElseAbsent) {
  Fixture fx;
  EXPECT_EQ(fx.resolved("desktop_report_receiver", Json::parse(R"({"reading": {"viewerId": "v"}})")), "\"stored\"");
  auto g = fx.state->stream.receivers.lock();
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ(g->front().received_at_ms, static_cast<uint64_t>(testing::kTestEpochMs));
  // Fields missing from the JSON stay unset instead of becoming zero or false, so absent can be
  // told from measured.
  EXPECT_FALSE(g->front().reading.decoded_fps);
  EXPECT_FALSE(g->front().reading.hardware_decoder);
}

TEST(ReportReceiver, PoisonedWindowRefusesAndKeepsWhatItHeld) {
  Fixture fx;
  EXPECT_EQ(fx.resolved("desktop_report_receiver", Json::parse(R"({"reading": {"viewerId": "v"}})")), "\"stored\"");
  fx.state->stream.receivers.poison_for_test();
  fx.clock->advance(std::chrono::seconds(1));
  // "w" is a new, well-formed viewer, so neither spacing nor the id rule can cause this refusal.
  EXPECT_EQ(fx.rejected("desktop_report_receiver", Json::parse(R"({"reading": {"viewerId": "w"}})")),
            "that viewer id is not one a page would send");
  EXPECT_EQ(fx.state->stream.receivers.lock()->size(), 1u);
}

}  // namespace
}  // namespace commands
