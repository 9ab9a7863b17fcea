// Starting and stopping streams from the shell's side, on a fake engine.
#include "commands/stream_control_command.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "commands/testing/fixture.h"

namespace commands {
namespace {

using tamarin::Phase;

// Used both for the one listed window and for the source id in args(), so a default start finds
// its source.
constexpr uint32_t kPid = 4242;
constexpr int64_t kHwnd = 77;

tamarin::WindowInfo game() {
  tamarin::WindowInfo w;
  w.exe_path = "/opt/games/game.exe";
  w.title = "Game";
  w.hwnd = kHwnd;
  w.pid = kPid;
  w.width = 1920;
  w.height = 1080;
  return w;
}

// An engine whose session runs until the running flag is cleared (or `release` is set).
struct Engine {
  // Guards the three fields below, which the stream thread and the test thread share.
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  int sessions = 0;
  std::vector<tamarin::SessionRequest> requests;

  // The lambda keeps a pointer to this Engine, so the Engine must outlive any stream thread that
  // runs it.
  tamarin::StreamThreadServices services() {
    tamarin::StreamThreadServices s;
    s.run_session = [this](tamarin::SessionRequest req, tamarin::LastLineSink log, tamarin::RunningFlag running,
                           tamarin::StatusCell status, tamarin::StartedCallback started) {
      {
        // The request is recorded before the phase becomes live, so a test that has waited for
        // live can count on finding it.
        std::lock_guard<std::mutex> g(mutex);
        ++sessions;
        requests.push_back(req);
      }
      started();
      status.write([](tamarin::Snapshot& s) { s.phase = Phase::live; });
      std::unique_lock<std::mutex> g(mutex);
      // Clearing the running flag notifies nobody, so the wait wakes every 2 ms to look at it
      // again.
      while (!cv.wait_for(g, std::chrono::milliseconds(2), [&] { return release || !running->load(); })) {
      }
      log("\n  Stopped: you stopped it.\n");
      // The phase turns to stopped while this thread is still running, so seeing it does not mean
      // the thread can be joined yet.
      status.write([](tamarin::Snapshot& s) {
        s.phase = Phase::stopped;
        s.stopped_because = "you stopped it";
      });
      return false;
    };
    return s;
  }
  void wake() {
    {
      // Setting the flag under the lock means a waiter that has just checked it cannot miss the
      // notification. Sessions that wait without a timeout depend on this.
      std::lock_guard<std::mutex> g(mutex);
      release = true;
    }
    cv.notify_all();
  }
};

// A start against one listed window and a fake engine. Tests may replace parts of services before
// they call start, which passes them on.
struct StreamFixture : testing::Fixture {
  Engine engine;
  StreamStartServices services;
  StreamFixture() {
    services.sources.list_windows = [] { return std::vector<tamarin::WindowInfo>{game()}; };
    services.sources.list_devices = [] {
      return platform::Outcome<std::vector<tamarin::DeviceInfo>>{platform::Hr(), {}};
    };
    // Differs from kPid, so the game window is not taken for one of our own.
    services.sources.own_pid = [] { return 1u; };
    services.engine = engine.services();
  }
  ~StreamFixture() {
    // Comes first because some tests run sessions that ignore the running flag and end only on
    // release. The wait below then joins the thread while the engine it uses still exists.
    engine.wake();
    (void)request_stream_stop(state->stream);
    wait_for_stream_at_exit(state->stream, std::chrono::milliseconds(1), std::chrono::seconds(5));
  }
  // The defaults pass every check of a start: the pass has exactly 43 letters and the source id
  // names the listed window.
  StartArgs args(std::string tarn = "tarn_1", std::string pass = std::string(43, 'a')) {
    return StartArgs{std::move(tarn), window_source_id(kPid, kHwnd), std::move(pass)};
  }
  base::Result<StreamStatus> start(StartArgs a) { return desktop_start_stream(app, *state, std::move(a), services); }
  bool wait_phase(Phase p) {
    return testsupport::eventually([&] { return tamarin::status_snapshot(state->stream.status).phase == p; },
                                   std::chrono::seconds(10));
  }
  int stream_started_events() {
    int n = 0;
    for (const auto& e : app->emitted())
      if (e.event == "stream_started") ++n;
    return n;
  }
};

TEST(StreamShapes, TarnIdsAndPasses) {
  EXPECT_TRUE(is_tarn_id(std::string(64, 'x')));
  EXPECT_FALSE(is_tarn_id(std::string(65, 'x')));
  for (const char* bad : {"", "a b", "a.b", "caf\xC3\xA9"}) EXPECT_FALSE(is_tarn_id(bad)) << bad;
  EXPECT_TRUE(is_stream_pass(std::string(43, 'A')));
  // 21 + 22 = 43 bytes, made up only of the two punctuation marks the alphabet allows.
  EXPECT_TRUE(is_stream_pass(std::string(21, '_') + std::string(22, '-')));
  EXPECT_FALSE(is_stream_pass(std::string(42, 'A')));
  EXPECT_FALSE(is_stream_pass(std::string(44, 'A')));
  // The length is right at 42 + 1, so only the last character can be the cause of the refusal.
  EXPECT_FALSE(is_stream_pass(std::string(42, 'A') + "+"));
  EXPECT_FALSE(is_stream_pass(std::string(42, 'A') + "/"));
}

TEST(StartStream, ChecksComeInOrderAndChangeNothing) {
  StreamFixture fx;
  tamarin::push_log_line(fx.state->stream.log, "earlier line");
  // The first row has a bad Tarn and a bad pass, yet only the Tarn is reported, which fixes the
  // order. Each later row passes the checks before its own; the last has a well-formed id for a
  // window that is not listed.
  struct Case {
    StartArgs args;
    std::string error;
  } cases[] = {
      {{"bad tarn", "w:1", "short"}, kNotATarn},
      {{"tarn", "w:1", std::string(42, 'a')}, kBadPass},
      {{"tarn", std::string(513, 'w'), std::string(43, 'a')}, std::string(kNotOurSourceId)},
      {{"tarn", window_source_id(kPid, kHwnd + 1), std::string(43, 'a')}, std::string(kWindowGone)},
  };
  for (auto& c : cases) {
    auto r = fx.start(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_EQ(fx.engine.sessions, 0);
  // A start clears the log only after all these checks, so the earlier line must still be there.
  EXPECT_EQ(fx.state->stream.log.lines()->size(), 1u);
  EXPECT_EQ(tamarin::status_snapshot(fx.state->stream.status).phase, Phase::idle);
}

TEST(StartStream, StartsOnceAndRefusesASecondWhileRunning) {
  StreamFixture fx;
  tamarin::push_log_line(fx.state->stream.log, "from the last stream");
  auto r = fx.start(fx.args());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->active);
  EXPECT_EQ(r->tarn_id.value_or(""), "tarn_1");
  EXPECT_EQ(r->snapshot.phase, Phase::opening);
  // The new stream thread may already have logged something, so the test accepts either an empty
  // log or a different first line.
  EXPECT_TRUE(fx.state->stream.log.lines()->empty() || fx.state->stream.log.lines()->front() != "from the last stream");
  ASSERT_TRUE(fx.wait_phase(Phase::live));

  // Another Tarn makes no difference: there is one slot, and it is taken.
  auto again = fx.start(fx.args("other"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kAlreadyRunning);

  ASSERT_EQ(fx.engine.requests.size(), 1u);
  const auto& req = fx.engine.requests[0];
  EXPECT_EQ(req.tarn_id.value_or(""), "tarn_1");
  EXPECT_EQ(req.source_label, "game.exe");
  // rfind with position 0 tests for a prefix; the commit that follows varies from build to build.
  EXPECT_EQ(req.build.rfind("desktop-0.1.3-", 0), 0u);
  EXPECT_EQ(fx.stream_started_events(), 1);
}

TEST(StartStream, StopThenStartAfterTheThreadEnded) {
  StreamFixture fx;
  ASSERT_TRUE(fx.start(fx.args()).ok());
  ASSERT_TRUE(fx.wait_phase(Phase::live));
  auto stopped = desktop_stop_stream(*fx.state);
  ASSERT_TRUE(stopped.ok());
  auto lines = *fx.state->stream.log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), kStopAsked), lines.end());
  // The phase alone is not enough. Until the thread itself has finished, join_finished_stream
  // leaves it in the slot and a second start would get kAlreadyRunning.
  ASSERT_TRUE(fx.wait_phase(Phase::stopped));
  // The ended thread is joined by the next start, which then runs.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        auto slot = fx.state->stream.session.lock();
        return slot->has_value() && (*slot)->thread->is_finished();
      },
      std::chrono::seconds(5)));
  auto second = fx.start(fx.args());
  ASSERT_TRUE(second.ok()) << second.error().message;
  ASSERT_TRUE(fx.wait_phase(Phase::live));
  EXPECT_EQ(fx.engine.sessions, 2);
}

TEST(StartStream, RefusedWhileTheStoppedStreamStillTearsDown) {
  StreamFixture fx;
  // A teardown that takes its time: the session ends only when released.
  fx.services.engine.run_session = [&](tamarin::SessionRequest, tamarin::LastLineSink, tamarin::RunningFlag,
                                       tamarin::StatusCell, tamarin::StartedCallback) {
    std::unique_lock<std::mutex> g(fx.engine.mutex);
    fx.engine.cv.wait(g, [&] { return fx.engine.release; });
    return false;
  };
  ASSERT_TRUE(fx.start(fx.args()).ok());
  ASSERT_TRUE(desktop_stop_stream(*fx.state).ok());
  // The stop cleared the running flag, but the unfinished thread still holds the slot.
  auto again = fx.start(fx.args());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, kAlreadyRunning);
}

TEST(StopStream, WithNoStreamTouchesNothing) {
  StreamFixture fx;
  auto before = tamarin::status_snapshot(fx.state->stream.status);
  // With the clock moved on, any write to the status would show as a later updated_ms.
  fx.clock->advance(std::chrono::seconds(3));
  ASSERT_TRUE(desktop_stop_stream(*fx.state).ok());
  auto after = tamarin::status_snapshot(fx.state->stream.status);
  EXPECT_EQ(after.updated_ms, before.updated_ms);
  EXPECT_TRUE(fx.state->stream.log.lines()->empty());
}

TEST(StopStream, PoisonedEngineLock) {
  StreamFixture fx;
  fx.state->stream.session.poison_for_test();
  auto stop = desktop_stop_stream(*fx.state);
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().message, kEnginePoisoned);
  // These arguments are valid, so the start gets past its shape and source checks and fails only
  // at the lock.
  auto start = fx.start(fx.args());
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().message, kEnginePoisoned);
}

TEST(ExitWait, GivesUpOnAStuckStreamAfterTheLimit) {
  StreamFixture fx;
  // A session that ignores the running flag until released.
  std::atomic<bool> entered{false};
  fx.services.engine.run_session = [&](tamarin::SessionRequest, tamarin::LastLineSink, tamarin::RunningFlag,
                                       tamarin::StatusCell, tamarin::StartedCallback) {
    entered = true;
    std::unique_lock<std::mutex> g(fx.engine.mutex);
    fx.engine.cv.wait(g, [&] { return fx.engine.release; });
    return false;
  };
  ASSERT_TRUE(fx.start(fx.args()).ok());
  // Ensures the wait below is measured against a session that is really stuck, not one still
  // starting.
  ASSERT_TRUE(testsupport::eventually([&] { return entered.load(); }, std::chrono::seconds(5)));
  auto t0 = std::chrono::steady_clock::now();
  // Elapsed time is cut to whole seconds and must exceed the limit: 0.9 s counts as 0, which is
  // not above 0, so it gives up at about 1 s.
  wait_for_stream_at_exit(fx.state->stream, std::chrono::milliseconds(5), std::chrono::seconds(0));
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::seconds(1));  // "more than 0 whole seconds"
  EXPECT_EQ(tamarin::status_snapshot(fx.state->stream.status).phase, Phase::stopping);
  // The thread is still in the slot.
  EXPECT_TRUE(fx.state->stream.session.lock()->has_value());
}

}  // namespace
}  // namespace commands
