/*
 * Checks the health rules, the JSON form of the status record and the behaviour of StatusCell. The
 * health rules run as one table of snapshots against a fixed time, so each age is exact to the
 * millisecond. The cell tests use a manual clock, which shows that time and health are set when
 * the record is written and not when it is read.
 */
#include "tamarin/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "testsupport/support.h"

namespace tamarin {
namespace {

constexpr uint64_t kNow = 1'700'000'000'000;

// Leaves every other field at its default: not failed, no link loss, no ceiling and no downgrade.
// A case then adds just the field it is about.
Snapshot live_with(std::optional<Point> operating, std::optional<std::string> pressure) {
  Snapshot s;
  s.phase = Phase::live;
  s.operating = operating;
  s.pressure = std::move(pressure);
  return s;
}

struct HealthCase {
  const char* name;
  Snapshot snapshot;
  Health want;
};

// Many cases set two conditions that would give different answers, so they pin which rule is asked
// first as well as what each one returns.
TEST(ClassifyHealth, EveryRuleInOrder) {
  const Point p1080{1920, 1080, 60, 7'000'000};
  const Point top{1920, 1080, 60, 0};
  const Point p720{1280, 720, 60, 3'000'000};

  std::vector<HealthCase> cases;
  // Takes the snapshot by value, so a block can go on changing its own s and add it again without
  // touching the cases already stored.
  auto add = [&](const char* name, Snapshot s, Health want) { cases.push_back({name, std::move(s), want}); };

  {
    Snapshot s;
    add("idle", s, Health::starting);
    s.failed = true;
    // The phase is looked at before the failure mark, so a failed record that is still idle reads
    // as starting.
    add("idle even when failed", s, Health::starting);
  }
  {
    Snapshot s;
    s.phase = Phase::opening;
    s.link_lost = "gone";
    add("opening even with link lost", s, Health::starting);
  }
  // Both ending phases share one rule: the failure mark alone decides between stopped and
  // disconnected.
  for (Phase ph : {Phase::stopping, Phase::stopped}) {
    Snapshot s;
    s.phase = ph;
    add("stopping/stopped, not failed", s, Health::stopped);
    s.failed = true;
    add("stopping/stopped, failed", s, Health::disconnected);
  }
  {
    Snapshot s = live_with(p1080, "none");
    s.failed = true;
    add("live and failed", s, Health::disconnected);
  }
  {
    Snapshot s = live_with(p1080, "network");
    s.link_lost = "the SFU stopped answering";
    add("live, link lost beats pressure", s, Health::disconnected);
  }
  {
    Snapshot s = live_with(p1080, "none");
    s.ceiling = top;
    s.far_end_silent = true;
    add("live, a silent far end beats the ceiling", s, Health::disconnected);
    // With no operating point the answer would be starting if silence were checked later.
    s.operating.reset();
    add("live, a silent far end before the first point", s, Health::disconnected);
    s.phase = Phase::stopped;
    add("stopped, the silence no longer counts", s, Health::stopped);
  }
  add("live without operating point", live_with(std::nullopt, "network"), Health::starting);
  add("live without pressure", live_with(p1080, std::nullopt), Health::starting);
  {
    Snapshot s = live_with(p1080, "network");
    s.ceiling = top;
    add("network beats ceiling", s, Health::connection_limited);
  }
  add("latency", live_with(p1080, "latency"), Health::connection_limited);
  add("machine", live_with(p1080, "machine"), Health::encoder_limited);
  add("source", live_with(p1080, "source"), Health::game_limited);
  // The capital N matches no known pressure, so the case falls through to the ceiling check. With
  // no ceiling and no downgrade set, that ends in good.
  add("pressure compared exactly", live_with(p1080, "Network"), Health::good);
  // Neither word names a limit the classifier knows, so both reach the ceiling comparison.
  for (const char* pr : {"none", "viewer"}) {
    Snapshot s = live_with(p1080, pr);
    s.ceiling = top;
    // One millisecond old, this downgrade would give recovering if the ceiling were not compared
    // first. The ceiling's bit rate is 0 against 7,000,000 in force, and the match still holds.
    s.downgraded_at_ms = kNow - 1;
    add("at the ceiling (bit rate not compared)", s, Health::excellent);
  }
  {
    Snapshot s = live_with(p720, "none");
    s.ceiling = top;
    add("below ceiling, never downgraded", s, Health::good);
    // The two sides of the 60,000 ms limit: one millisecond short is still recovering, exactly on
    // it is good.
    s.downgraded_at_ms = kNow - 59'999;
    add("downgraded 59,999 ms ago", s, Health::recovering);
    s.downgraded_at_ms = kNow - 60'000;
    add("downgraded 60,000 ms ago", s, Health::good);
    // Five seconds ahead of now, the age is held at 0 instead of wrapping round.
    s.downgraded_at_ms = kNow + 5'000;
    add("downgraded in the future", s, Health::recovering);
  }
  {
    // 30 fps against the ceiling's 60 is enough to miss excellent, even at an equal size.
    Snapshot s = live_with(Point{1920, 1080, 30, 1}, "none");
    s.ceiling = top;
    add("same size, other frame rate", s, Health::good);
  }

  for (const auto& c : cases) {
    EXPECT_EQ(classify_health(c.snapshot, kNow), c.want) << c.name;
  }
}

TEST(Snapshot, DefaultMatchesGoldenJson) {
  // Line ends at the end of the file are stripped, since the compact JSON text has none.
  auto golden = testsupport::read_file(testsupport::source_dir() / "tamarin/src/status/testdata/snapshot_default.json");
  while (!golden.empty() && (golden.back() == '\n' || golden.back() == '\r')) golden.pop_back();
  auto j = to_json(Snapshot{});
  EXPECT_EQ(j.size(), 55u);
  EXPECT_EQ(base::json::compact(j), golden);
  // The whole text must equal the default's, so a new key for the silence would fail here.
  Snapshot silent;
  silent.far_end_silent = true;
  EXPECT_EQ(base::json::compact(to_json(silent)), golden) << "the far end's silence is no key of its own";
}

TEST(Snapshot, NonFiniteFloatsAreNull) {
  Snapshot s;
  s.capture_fps = std::nan("");
  s.rtt_ms = std::numeric_limits<double>::infinity();
  s.send_bps = 2.5;
  auto j = to_json(s);
  EXPECT_TRUE(j["captureFps"].is_null());
  EXPECT_TRUE(j["rttMs"].is_null());
  // A finite value beside the two nulls shows that the field itself is passed through.
  EXPECT_EQ(base::json::compact(j["sendBps"]), "2.5");
}

TEST(Snapshot, LabelsAndNames) {
  EXPECT_EQ(health_label(Health::connection_limited), "Connection limited");
  EXPECT_EQ(health_name(Health::connection_limited), "connection_limited");
  EXPECT_EQ(health_label(Health::stopped), "Stopped");
  EXPECT_EQ(phase_name(Phase::stopping), "stopping");
}

TEST(NowUnixMs, BeforeNineteenSeventyIsZero) {
  base::ManualClock before(-5);
  EXPECT_EQ(now_unix_ms(before), 0u);
  base::ManualClock after(1234);
  EXPECT_EQ(now_unix_ms(after), 1234u);
  // The real clock can only be checked against a floor, here a moment in 2020.
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

TEST(StatusCell, WriteStampsTimeAndHealth) {
  auto clock = std::make_shared<base::ManualClock>(kNow);
  StatusCell cell(clock);
  // Copied before the write, so finding the write through it proves that both use one record.
  StatusCell share = cell;
  // The updater sets neither time nor health; both checks below depend on write stamping the
  // record after the updater has run.
  EXPECT_TRUE(cell.write([](Snapshot& s) {
    s.phase = Phase::stopped;
    s.failed = true;
  }));
  auto copy = status_snapshot(share);
  EXPECT_EQ(copy.updated_ms, kNow);
  EXPECT_EQ(copy.health, Health::disconnected);
  EXPECT_TRUE(cell.same_cell(share));
}

TEST(StatusCell, PoisonedCellReadsAsDefaultAndSkipsWrites) {
  auto clock = std::make_shared<base::ManualClock>(kNow);
  StatusCell cell(clock);
  ASSERT_TRUE(cell.write([](Snapshot& s) {
    s.phase = Phase::live;
    s.source = "game.exe";
  }));
  // The record inside keeps its contents; only the way it is read and written changes.
  cell.guarded().poison_for_test();
  auto copy = status_snapshot(cell);
  EXPECT_EQ(copy.phase, Phase::idle);
  EXPECT_EQ(copy.source, "");
  EXPECT_EQ(copy.updated_ms, 0u);
  EXPECT_FALSE(cell.write([](Snapshot& s) { s.source = "other"; }));
  // Locking directly goes round the default that status_snapshot gives, and shows that the refused
  // write left the old source in place.
  auto g = cell.guarded().lock();
  EXPECT_EQ(g->source, "game.exe");
}

TEST(StatusCell, CopyCarriesStoredHealthWithoutRecomputing) {
  auto clock = std::make_shared<base::ManualClock>(kNow);
  StatusCell cell(clock);
  ASSERT_TRUE(cell.write([](Snapshot& s) {
    s.phase = Phase::live;
    s.operating = Point{1280, 720, 60, 1};
    s.ceiling = Point{1920, 1080, 60, 0};
    s.pressure = "none";
    s.downgraded_at_ms = kNow;
  }));
  // Five minutes is 300,000 ms, well past the 60,000 ms limit, so classifying again on reading
  // would give good. The stored recovering proves that it isn't done.
  clock->advance(std::chrono::minutes(5));
  EXPECT_EQ(status_snapshot(cell).health, Health::recovering);
}

}  // namespace
}  // namespace tamarin
