// The stream watcher's events and tray item over scripted stream states.
#include "app/watcher.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/tray_stop_item.h"
#include "commands/testing/fixture.h"

namespace app {
namespace {

using tamarin::Phase;

// Drives StreamWatcher by hand over the fixture's application state, so most tests need no watcher
// thread. The stop item starts disabled, and hold keeps the fake stream thread running until the
// fixture goes.
struct WatchFixture : commands::testing::Fixture {
  StreamWatcher watcher;
  std::shared_ptr<TrayStopItem> tray = std::make_shared<TrayStopItem>();
  std::shared_ptr<shell::fake::FakeMenuItem> stop_item =
      std::make_shared<shell::fake::FakeMenuItem>("stop", "Stop stream", false);
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(true);

  WatchFixture() {
    *tray->item.lock() = stop_item;
    // Registered as build_tray would do it, because tick finds the item through the application
    // state.
    app->manage<TrayStopItem>(tray);
  }
  ~WatchFixture() {
    // Released before the join; the fake stream thread loops while hold is true, and joining it
    // first would block for good.
    hold->store(false);
    auto slot = state->stream.session.lock();
    if (slot->has_value() && (*slot)->thread) (*slot)->thread->join();
  }

  // A running stream thread in the slot, with the record as given.
  void run_stream(Phase phase, std::optional<tamarin::Point> op = tamarin::Point{1920, 1080, 60, 8'000'000}) {
    // The thread gets its own reference to the flag and touches nothing else of the fixture.
    auto h = hold;
    commands::StreamSession s;
    s.tarn_id = "t";
    s.source_id = "w:1:1";
    s.running = std::make_shared<std::atomic<bool>>(true);
    s.thread = std::move(*base::spawn("fake-stream", 0, [h] {
      while (h->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    *state->stream.session.lock() = std::move(s);
    set(phase, op);
  }
  // Writes a whole new state: the defaults clear an earlier reason and failure. The far-end and
  // pressure fields are left as they were.
  void set(Phase phase, std::optional<tamarin::Point> op, std::optional<std::string> reason = {}, bool failed = false) {
    state->stream.status.write([&](tamarin::Snapshot& s) {
      s.phase = phase;
      s.operating = op;
      s.ceiling = op;
      s.stopped_because = reason;
      s.failed = failed;
    });
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Leaves out performance_mode_changed, so that the counts and positions cover the stream's
    // events alone.
    for (const auto& e : app->emitted())
      if (e.event != "performance_mode_changed") out.push_back(e.event + " " + e.payload);
    return out;
  }
};

TEST(Watcher, NoStreamSetsTheTrayItemOnceAndEmitsNothing) {
  WatchFixture fx;
  // Enabled beforehand, so that the disabling by the first tick can be seen. Six ticks also take
  // in the periodic refresh at the fourth.
  ASSERT_TRUE(fx.stop_item->set_enabled(true).ok());
  for (int i = 0; i < 6; ++i) fx.watcher.tick(*fx.app);
  EXPECT_FALSE(fx.stop_item->is_enabled());
  EXPECT_TRUE(fx.events().empty());
}

TEST(Watcher, QualityEventsOnlyOnPictureOrLabelChanges) {
  WatchFixture fx;
  fx.run_stream(Phase::live);
  fx.watcher.tick(*fx.app);
  EXPECT_TRUE(fx.stop_item->is_enabled());
  ASSERT_EQ(fx.events().size(), 1u);
  // The point 1920 by 1080 at 60 gives "1080p60", and 8'000'000 becomes 8.0.
  EXPECT_EQ(fx.events()[0], R"(stream_quality_changed {"bitrateMbps":8.0,"health":"Starting","picture":"1080p60"})");

  // Picture and label are the same as before, so the drop from 8 to 6 Mbps goes unreported.
  fx.set(Phase::live, tamarin::Point{1920, 1080, 60, 6'000'000});  // bitrate alone
  fx.watcher.tick(*fx.app);
  EXPECT_EQ(fx.events().size(), 1u);

  fx.set(Phase::live, tamarin::Point{1280, 720, 60, 4'000'000});
  fx.watcher.tick(*fx.app);
  ASSERT_EQ(fx.events().size(), 2u);
  EXPECT_NE(fx.events()[1].find(R"("picture":"720p60")"), std::string::npos);

  // Going from a picture to none counts as a change, and both values are sent as null, not left
  // out.
  fx.set(Phase::live, std::nullopt);  // the operating point is gone
  fx.watcher.tick(*fx.app);
  ASSERT_EQ(fx.events().size(), 3u);
  EXPECT_NE(fx.events()[2].find(R"("bitrateMbps":null)"), std::string::npos);
  EXPECT_NE(fx.events()[2].find(R"("picture":null)"), std::string::npos);
}

// A far end gone silent under a live stream: the page hears "Disconnected" and,
// once the far end is heard again, the health it had; the stream stays active.
TEST(Watcher, ASilentFarEndIsAQualityChangeAndTheStreamStaysActive) {
  WatchFixture fx;
  fx.run_stream(Phase::live);
  // Changes only the two fields it names and then ticks once, so each call below stands for one
  // look at the stream.
  auto silent = [&](bool on) {
    fx.state->stream.status.write([&](tamarin::Snapshot& s) {
      s.pressure = "none";
      s.far_end_silent = on;
    });
    fx.watcher.tick(*fx.app);
  };
  silent(false);
  silent(true);
  // Still silent, so nothing new is said: four ticks give three events.
  silent(true);
  silent(false);
  const auto ev = fx.events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], R"(stream_quality_changed {"bitrateMbps":8.0,"health":"Excellent","picture":"1080p60"})");
  EXPECT_EQ(ev[1], R"(stream_quality_changed {"bitrateMbps":8.0,"health":"Disconnected","picture":"1080p60"})");
  // The payload returns to exactly what it was before the silence.
  EXPECT_EQ(ev[2], ev[0]);
  EXPECT_TRUE(fx.stop_item->is_enabled());
}

// Each case runs a live stream for one tick, then stops it with a reason. The two spellings of
// "your game closed" show that the phrase match minds upper and lower case, and that a stop which
// did not fail sends no stream_error.
TEST(Watcher, EndOfStreamEventsInOrder) {
  struct Case {
    const char* reason;
    bool failed;
    std::vector<std::string> expect;
  } cases[] = {
      {"your game closed",
       true,
       {R"(stream_source_lost {"reason":"your game closed"})", R"(stream_error {"reason":"your game closed"})",
        R"(stream_stopped {"failed":true,"reason":"your game closed"})"}},
      {"Your game closed", false, {R"(stream_stopped {"failed":false,"reason":"Your game closed"})"}},
      {"you stopped it", false, {R"(stream_stopped {"failed":false,"reason":"you stopped it"})"}},
  };
  for (const auto& c : cases) {
    WatchFixture fx;
    fx.run_stream(Phase::live);
    fx.watcher.tick(*fx.app);
    fx.set(Phase::stopped, std::nullopt, std::string(c.reason), c.failed);
    fx.watcher.tick(*fx.app);
    auto ev = fx.events();
    // The extra one is the quality event of the live tick. The first case therefore expects 1 + 3
    // = 4 events, the others 1 + 1 = 2.
    ASSERT_EQ(ev.size(), 1 + c.expect.size()) << c.reason;
    for (size_t i = 0; i < c.expect.size(); ++i) EXPECT_EQ(ev[1 + i], c.expect[i]);
    EXPECT_FALSE(fx.stop_item->is_enabled());
  }
}

TEST(Watcher, StoppingIsStillActiveAndANewStreamAlwaysGetsAQualityEvent) {
  WatchFixture fx;
  // The space after the name makes this match the whole event name and not just the start of a
  // longer one.
  auto count = [&](const std::string& name) {
    int n = 0;
    for (const auto& e : fx.events())
      if (e.rfind(name + " ", 0) == 0) ++n;
    return n;
  };
  fx.run_stream(Phase::live);
  fx.watcher.tick(*fx.app);
  // Stopping is not yet the end: stream_stopped must wait, and the item stays enabled.
  fx.set(Phase::stopping, tamarin::Point{1920, 1080, 60, 8'000'000});
  fx.watcher.tick(*fx.app);
  EXPECT_EQ(count("stream_stopped"), 0);
  EXPECT_TRUE(fx.stop_item->is_enabled());
  // With no reason recorded, the payload carries an empty string.
  fx.set(Phase::stopped, std::nullopt);
  fx.watcher.tick(*fx.app);
  EXPECT_EQ(fx.events().back(), R"(stream_stopped {"failed":false,"reason":""})");
  // The same picture and label as before the stop: reported anew.
  int before = count("stream_quality_changed");
  // The session in the slot is untouched; only the record goes back to live. The event comes
  // because the stop cleared the remembered quality.
  fx.set(Phase::live, tamarin::Point{1920, 1080, 60, 8'000'000});
  fx.watcher.tick(*fx.app);
  EXPECT_EQ(count("stream_quality_changed"), before + 1);
}

TEST(Watcher, AnEndAskedForWakesItsSleepAndStays) {
  using namespace std::chrono_literals;
  WatcherStop stop;
  // Nobody has asked yet, so the wait runs out and says false.
  EXPECT_FALSE(stop.wait_for(1ms));
  std::thread asker([&] {
    std::this_thread::sleep_for(20ms);
    stop.request();
  });
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));  // a missed wake-up would hang here
  asker.join();
  // No one signals this time; the flag stays set, so the wait returns at once instead of after an
  // hour.
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
}

TEST(Watcher, TheThreadTicksUntilItIsStoppedAndJoined) {
  using namespace std::chrono_literals;
  WatchFixture fx;
  // Enabled first, so that the thread's first tick has something visible to change.
  ASSERT_TRUE(fx.stop_item->set_enabled(true).ok());
  // The loop sleeps before it ticks, so the change takes at least 500 ms to appear; the 20 s limit
  // below is only for slow machines.
  ASSERT_TRUE(start_watcher(*fx.app, 0).ok());
  auto holder = fx.app->state<WatcherThread>();
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->thread.name(), "brighttarn-watch");
  // Its first tick sets the stop item for a program with no stream.
  ASSERT_TRUE(testsupport::eventually([&] { return !fx.stop_item->is_enabled(); }, 20s));
  stop_watcher(*fx.app);
  // Can be checked at once, since stop_watcher has joined the thread by the time it returns.
  EXPECT_TRUE(holder->thread.is_finished());
  EXPECT_EQ(holder->thread.failure(), std::nullopt);
  stop_watcher(*fx.app);  // a second time does nothing
}

}  // namespace
}  // namespace app
