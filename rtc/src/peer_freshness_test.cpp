// The far end's freshness as a script of checks: at each step some packets may
// have arrived since the previous check, and the verdict at that moment is known.

#include "rtc/src/peer_freshness.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rtc::PeerFreshness;
using V = PeerFreshness::Verdict;

// One check of a script. The packets are counted first and judge() runs after them, so they are
// heard at at_ms itself.
struct Step {
  int at_ms;    // when the check runs, from start
  int packets;  // authenticated packets since the previous check
  V verdict;    // what the check finds
};

// The steps share one PeerFreshness, so silence and expiry carry over from each step to the next,
// and at_ms must not go back.
struct Script {
  const char* name;
  std::vector<Step> steps;
};

// Uses the default limits of 10 s and 30 s. In the second script the packet seen at 8000 makes
// 17999 a silence of 9999 ms, still fresh, and 18000 one of exactly 10000 ms, which is quiet.
TEST(PeerFreshness, VerdictsFollowTheSilence) {
  const std::vector<Script> scripts = {
      {"a silent peer is dropped at 10 s and gone at 30 s",
       {{0, 0, V::fresh}, {9999, 0, V::fresh}, {10000, 0, V::quiet}, {29999, 0, V::quiet}, {30000, 0, V::expired}}},
      {"each packet restarts the silence at the check that sees it",
       {{8000, 1, V::fresh}, {17999, 0, V::fresh}, {18000, 0, V::quiet}, {18500, 3, V::fresh}, {28400, 0, V::fresh}}},
      {"a dropped link that is heard again is fresh again",
       {{12000, 0, V::quiet},
        {12500, 1, V::fresh},
        {22499, 0, V::fresh},
        {22500, 0, V::quiet},
        {39000, 0, V::quiet},
        {39500, 5, V::fresh}}},
      {"expiry is final, whatever arrives afterwards",
       {{30000, 0, V::expired}, {30500, 100, V::expired}, {31000, 1, V::expired}}},
      {"a steady trickle never goes quiet",
       {{5000, 1, V::fresh}, {14000, 1, V::fresh}, {23000, 1, V::fresh}, {32000, 1, V::fresh}, {41000, 1, V::fresh}}},
  };
  for (const auto& script : scripts) {
    SCOPED_TRACE(script.name);
    PeerFreshness f({});
    // Time is passed in, so the scripts cover 41 s without sleeping.
    const auto t0 = PeerFreshness::Clock::time_point{} + 1h;
    f.start(t0);
    for (const auto& step : script.steps) {
      for (int i = 0; i < step.packets; ++i) f.heard();
      EXPECT_EQ(f.judge(t0 + std::chrono::milliseconds(step.at_ms)), step.verdict)
          << "at " << step.at_ms << " ms: " << rtc::freshness_verdict_name(step.verdict) << " expected";
    }
  }
}

TEST(PeerFreshness, NothingIsJudgedBeforeStartAndEarlierPacketsDoNotCount) {
  PeerFreshness f({.quiet_after = 1s, .expire_after = 3s});
  const auto t0 = PeerFreshness::Clock::time_point{} + 1h;
  // start() takes this packet into its baseline. If it counted as new, the check at 999 ms would
  // restart the silence and the one at 1 s would be fresh.
  f.heard();
  EXPECT_EQ(f.judge(t0), V::unstarted);
  EXPECT_EQ(f.silence(), 0ms);
  f.start(t0);
  // Had this moved the start to 10 s, the check at 1 s would not find a full second of silence.
  f.start(t0 + 10s);  // a second start changes nothing
  EXPECT_EQ(f.judge(t0 + 999ms), V::fresh);
  EXPECT_EQ(f.judge(t0 + 1s), V::quiet);
  EXPECT_EQ(f.silence(), 1s);
  EXPECT_EQ(f.judge(t0 + 3s), V::expired);
  EXPECT_EQ(f.silence(), 3s);
}

TEST(PeerFreshness, PacketsCountedOnOtherThreadsAreSeen) {
  PeerFreshness f({.quiet_after = 1s, .expire_after = 3s});
  const auto t0 = PeerFreshness::Clock::time_point{} + 1h;
  f.start(t0);
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i)
    senders.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) f.heard();
    });
  // The counter is relaxed and orders nothing by itself; joining makes all 4000 increments visible
  // to judge().
  for (auto& t : senders) t.join();
  // The packets are dated to this check at 2 s, so the link turns quiet at 3 s.
  EXPECT_EQ(f.judge(t0 + 2s), V::fresh);
  EXPECT_EQ(f.judge(t0 + 2s + 999ms), V::fresh);
  EXPECT_EQ(f.judge(t0 + 3s), V::quiet);
}

}  // namespace
