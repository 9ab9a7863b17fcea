/*
 * Checks how the status is derived from two separate parts of the stream controller: the session
 * slot behind its lock and the snapshot cell. Each test sets up these parts, builds the status and
 * compares its fields or its JSON text. Where a session carries a thread, it is a real one that
 * spins until a shared flag is raised, so a test raises the flag and joins the thread before it
 * ends.
 */
#include "commands/stream_status.h"

#include <gtest/gtest.h>

#include <atomic>

#include "commands/testing/fixture.h"

namespace commands {
namespace {

using tamarin::Phase;
using testing::Fixture;

// A stream thread the test holds open, or lets finish.
struct TestThread {
  // Shared with the thread's lambda, which holds its own copy, so the flag outlives this struct if
  // the thread does.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  base::ThreadHandle handle;

  explicit TestThread(bool finished) {
    auto r = release;
    handle = std::move(base::spawn("brighttarn-stream", 0, [r] {
                         while (!r->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }).value());
    // Joining here means a "finished" thread has already ended when the test looks at it, so the
    // result depends on no timing.
    if (finished) finish();
  }
  // This can run after finish() has already joined, or after a test has moved the handle into the
  // slot, so join() has to accept both.
  ~TestThread() { finish(); }
  void finish() {
    release->store(true);
    handle.join();
  }
};

enum class ThreadKind { none, running, finished };

// The running flag is true in every session made here, so differing results come from the thread
// and the phase alone.
void put_session(StreamController& c, std::optional<base::ThreadHandle> thread) {
  StreamSession s;
  s.tarn_id = "tarn-1";
  s.source_id = "w:42:77";
  s.running = std::make_shared<std::atomic<bool>>(true);
  s.thread = std::move(thread);
  *c.session.lock() = std::move(s);
}

// A session is active only if its thread still runs and the phase is opening, live or stopping.
// For example, a finished thread with phase live gives false: the snapshot was left behind by a
// stream that has ended.
TEST(StreamStatus, ActiveRule) {
  struct Case {
    ThreadKind thread;
    Phase phase;
    bool want;
  };
  const Case cases[] = {
      {ThreadKind::running, Phase::idle, false},    {ThreadKind::running, Phase::opening, true},
      {ThreadKind::running, Phase::live, true},     {ThreadKind::running, Phase::stopping, true},
      {ThreadKind::running, Phase::stopped, false}, {ThreadKind::finished, Phase::opening, false},
      {ThreadKind::finished, Phase::live, false},   {ThreadKind::finished, Phase::stopping, false},
      {ThreadKind::none, Phase::live, false},
  };
  for (const auto& c : cases) {
    StreamController stream;
    std::unique_ptr<TestThread> t;
    if (c.thread == ThreadKind::none) {
      put_session(stream, std::nullopt);
    } else {
      // The flag stays reachable through t after the handle moves into the slot on the next line.
      t = std::make_unique<TestThread>(c.thread == ThreadKind::finished);
      put_session(stream, std::move(t->handle));
    }
    stream.status.write([&](tamarin::Snapshot& s) { s.phase = c.phase; });
    auto st = build_stream_status(stream);
    EXPECT_EQ(st.active, c.want) << static_cast<int>(c.thread) << " " << tamarin::phase_name(c.phase);
    // Both functions must give the same answer, since other commands decide by is_streaming alone.
    EXPECT_EQ(is_streaming(stream), c.want);
    if (c.want) {
      EXPECT_EQ(st.tarn_id, "tarn-1");
      EXPECT_EQ(st.source_id, "w:42:77");
    } else {
      // put_session stored both ids, so their absence shows that an inactive session hides them.
      EXPECT_FALSE(st.tarn_id);
      EXPECT_FALSE(st.source_id);
    }
    if (t) {
      // The handle moved into the slot; let the thread end before the slot goes.
      t->release->store(true);
      // Joining under the slot's lock cannot deadlock, because the thread's body only polls its
      // flag and never takes that lock.
      auto g = stream.session.lock();
      if ((*g)->thread) (*g)->thread->join();
    }
  }
}

TEST(StreamStatus, EmptySlotAndDefaultJson) {
  StreamController stream;
  auto st = build_stream_status(stream);
  EXPECT_FALSE(st.active);
  auto text = base::json::compact(to_json(st));
  // rfind with position 0 can match only at the start, so this is a prefix test that also fixes
  // the order of the first keys.
  EXPECT_EQ(text.rfind(R"({"active":false,"tarnId":null,"sourceId":null,"snapshot":{"phase":"idle",)", 0), 0u);
  EXPECT_NE(text.find(R"("healthLabel":"Starting","picture":null,"bitrateMbps":null})"), std::string::npos);
  auto j = base::json::Ordered::parse(text);
  // The exact count makes a field added to or dropped from the snapshot's JSON fail here.
  EXPECT_EQ(j["snapshot"].size(), 55u);
  EXPECT_EQ(j["healthLabel"], "Starting");
  EXPECT_TRUE(j["picture"].is_null());
  EXPECT_TRUE(j["bitrateMbps"].is_null());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps keys as they appear in the text, so this compares their order as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "tarnId", "sourceId", "snapshot", "healthLabel", "picture",
                                            "bitrateMbps"}));
}

// The picture joins height and frame rate, 1080 and 60 giving "1080p60", and the bitrate is
// divided by a million, 6'000'000 giving 6.0.
TEST(StreamStatus, PictureAndBitrateFromTheOperatingPoint) {
  StreamController stream;
  stream.status.write([](tamarin::Snapshot& s) {
    s.phase = Phase::live;
    s.operating = tamarin::Point{1920, 1080, 60, 6'000'000};
    s.pressure = "network";
  });
  auto st = build_stream_status(stream);
  EXPECT_EQ(st.picture, "1080p60");
  EXPECT_EQ(st.bitrate_mbps, 6.0);
  EXPECT_EQ(st.health_label, "Connection limited");
  auto j = to_json(st);
  // A whole number of megabits keeps its decimal part in the JSON text.
  EXPECT_EQ(base::json::compact(j["bitrateMbps"]), "6.0");

  stream.status.write([](tamarin::Snapshot& s) { s.operating = tamarin::Point{1280, 720, 30, 2'500'000}; });
  EXPECT_EQ(build_stream_status(stream).bitrate_mbps, 2.5);
  // A bitrate of zero is reported as 0.0; null is kept for a snapshot without an operating point.
  stream.status.write([](tamarin::Snapshot& s) { s.operating = tamarin::Point{1280, 720, 30, 0}; });
  st = build_stream_status(stream);
  EXPECT_EQ(st.picture, "720p30");
  EXPECT_EQ(st.bitrate_mbps, 0.0);
}

TEST(StreamStatus, PoisonedSlotReadsAsEmptyAndPoisonedCellAsDefault) {
  StreamController stream;
  TestThread t(false);
  put_session(stream, std::move(t.handle));
  stream.status.write([](tamarin::Snapshot& s) {
    s.phase = Phase::live;
    s.operating = tamarin::Point{1920, 1080, 60, 6'000'000};
  });
  // Proves the session counted as active before the poison, so the false below can only come from
  // the poison.
  ASSERT_TRUE(build_stream_status(stream).active);

  stream.session.poison_for_test();
  auto st = build_stream_status(stream);
  EXPECT_FALSE(st.active);
  EXPECT_FALSE(st.tarn_id);
  EXPECT_EQ(st.snapshot.phase, Phase::live);  // the snapshot is still reported

  // A second controller, because here the snapshot cell is poisoned instead of the slot. The
  // values written first must not show through: phase, picture and bitrate fall back to their
  // defaults.
  StreamController other;
  other.status.write([](tamarin::Snapshot& s) {
    s.phase = Phase::live;
    s.operating = tamarin::Point{1920, 1080, 60, 6'000'000};
  });
  other.status.guarded().poison_for_test();
  st = build_stream_status(other);
  EXPECT_EQ(st.snapshot.phase, Phase::idle);
  EXPECT_EQ(st.health_label, "Starting");
  EXPECT_FALSE(st.picture);
  EXPECT_FALSE(st.bitrate_mbps);

  t.release->store(true);
  // The poisoned slot still hands out its session through lock(), which lets the test join the
  // thread.
  auto g = stream.session.lock();
  (*g)->thread->join();
}

TEST(StreamStatus, CommandAnswersCompactJson) {
  Fixture fx;
  auto text = fx.resolved("desktop_stream_status");
  // This holds for the default status, whose label is "Starting"; a label such as "Connection
  // limited" would bring a space of its own.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text, base::json::compact(to_json(build_stream_status(fx.state->stream))));
}

}  // namespace
}  // namespace commands
