// The page's update check answers once, later, from the updater's own thread.
#include "commands/updates_command.h"

#include <gtest/gtest.h>

#include "commands/testing/fixture.h"

namespace commands {
namespace {

// Refusal needs both a live phase and a thread that still runs, so the test keeps one spinning
// until hold is cleared.
TEST(UpdatesCommand, RefusedWhileStreamingAnsweredLaterThroughTheCall) {
  testing::Fixture fx;
  auto hold = std::make_shared<std::atomic<bool>>(true);
  {
    StreamSession s;
    s.running = std::make_shared<std::atomic<bool>>(true);
    s.thread = std::move(*base::spawn("fake-stream", 0, [hold] {
      while (hold->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    *fx.state->stream.session.lock() = std::move(s);
    fx.state->stream.status.write([](tamarin::Snapshot& snap) { snap.phase = tamarin::Phase::live; });
  }
  auto call = fx.invoke("desktop_check_for_updates");
  // The call counts as handled at once, before its answer exists; the wait below covers the
  // updater's own thread.
  EXPECT_TRUE(call.handled);
  ASSERT_TRUE(testsupport::eventually([&] { return call.responder->answers() > 0; }, std::chrono::seconds(10)));
  EXPECT_FALSE(call.responder->resolved());
  EXPECT_EQ(call.responder->value().value_or(""), "\"not while a stream is running\"");
  EXPECT_EQ(call.responder->answers(), 1u);
  // A refused check must leave no trace in the settings folder, not even a log.
  EXPECT_FALSE(std::filesystem::exists(fx.state->settings_dir / "update.log"));
  // Must come before the join, which would otherwise wait forever on the spinning thread.
  hold->store(false);
  (*fx.state->stream.session.lock())->thread->join();
}

}  // namespace
}  // namespace commands
