/*
 * Checks the mode decision first as a pure function, then through the page commands against a
 * fixture with a fake app and window. The command tests count events, web view calls and memory
 * target calls, because a refresh should leave a trace when the mode changes and none when it does
 * not. Later tests cover failed window queries, a missing window, refused activity text, poisoned
 * locks and a running stream.
 */
#include "commands/performance.h"

#include <gtest/gtest.h>

#include "commands/testing/fixture.h"

namespace commands {
namespace {

using base::json::Json;
using M = PerformanceMode;
using testing::Fixture;

TEST(PerformanceMode, DecisionTable) {
  struct Case {
    bool hidden, minimized, streaming;
    Activity activity;
    M want;
  };
  // Columns are hidden, minimized, streaming, activity and the expected mode. The rows with two
  // conditions set pin the order of the tests in decide_mode: hidden and minimized while idle is
  // tray, while a hidden watch is background.
  const Case cases[] = {
      {false, false, true, Activity::idle, M::game_stream},
      {false, false, true, Activity::watch, M::game_stream},
      {true, false, true, Activity::social, M::background},
      {false, true, true, Activity::voice, M::background},
      {false, false, false, Activity::voice, M::voice},
      {false, false, false, Activity::watch, M::watch},
      {true, false, false, Activity::watch, M::background},
      {false, true, false, Activity::voice, M::background},
      {true, false, false, Activity::social, M::tray},
      {true, false, false, Activity::idle, M::tray},
      {true, true, false, Activity::idle, M::tray},
      {false, true, false, Activity::idle, M::background},
      {false, true, false, Activity::social, M::background},
      {false, false, false, Activity::idle, M::foreground_idle},
      {false, false, false, Activity::social, M::foreground_social},
  };
  for (const auto& c : cases) {
    // The streamed flags and activity number identify the failing row, since the loop gives each
    // row the same source location.
    EXPECT_EQ(decide_mode({c.hidden, c.minimized, c.streaming, c.activity}), c.want)
        << c.hidden << c.minimized << c.streaming << static_cast<int>(c.activity);
  }
}

TEST(PerformanceMode, BudgetsAndReportShape) {
  // Whole strings are compared, so key names, key order and values are all fixed. The position in
  // this array is the mode code, as in the table under test.
  const char* want[] = {
      R"({"mode":"foreground_idle","label":"FOREGROUND_IDLE","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":true,"engineAllowed":false,"attribute":"idle"}})",
      R"({"mode":"foreground_social","label":"FOREGROUND_SOCIAL","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":true,"engineAllowed":false,"attribute":"social"}})",
      R"({"mode":"voice","label":"VOICE","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":false,"engineAllowed":false,"attribute":"voice"}})",
      R"({"mode":"watch","label":"WATCH","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":false,"engineAllowed":false,"attribute":"watch"}})",
      R"({"mode":"game_stream","label":"GAME_STREAM","budget":{"webviewVisible":true,"memoryLow":false,"decorativeMotion":false,"engineAllowed":true,"attribute":"stream"}})",
      R"({"mode":"background","label":"BACKGROUND","budget":{"webviewVisible":false,"memoryLow":false,"decorativeMotion":false,"engineAllowed":true,"attribute":"background"}})",
      R"({"mode":"tray","label":"TRAY","budget":{"webviewVisible":false,"memoryLow":true,"decorativeMotion":false,"engineAllowed":false,"attribute":"tray"}})",
  };
  for (uint8_t code = 0; code < 7; ++code) EXPECT_EQ(base::json::compact(to_json(report_for_mode(code))), want[code]);
}

TEST(PerformanceMode, FirstEvaluationAppliesAndEmitsThenOnlyChangesDo) {
  Fixture fx;
  // The stored mode starts as never evaluated, so even foreground_idle counts as a change and is
  // applied and announced.
  auto first = fx.resolved("desktop_performance_mode");
  EXPECT_EQ(Json::parse(first)["mode"], "foreground_idle");
  ASSERT_EQ(fx.app->emitted("performance_mode_changed").size(), 1u);
  EXPECT_EQ(fx.app->emitted().back().payload, first);  // the event carries the same Report
  EXPECT_EQ(fx.main_window->webview_visibility_calls(), std::vector<bool>{true});
  EXPECT_EQ(fx.main_window->memory_target_calls(), std::vector<shell::MemoryTarget>{shell::MemoryTarget::normal});

  // Nothing changed: no second event, no second apply.
  EXPECT_EQ(fx.resolved("desktop_performance_mode"), first);
  // Setting idle again stores the same activity and decides the same mode, so the refresh returns
  // before touching the window.
  fx.resolved("desktop_set_activity", Json::parse(R"({"args": {"activity": "idle"}})"));
  EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 1u);
  EXPECT_EQ(fx.main_window->webview_visibility_calls().size(), 1u);

  // A change emits once.
  auto social = fx.resolved("desktop_set_activity", Json::parse(R"({"args": {"activity": "social"}})"));
  EXPECT_EQ(Json::parse(social)["mode"], "foreground_social");
  fx.resolved("desktop_set_activity", Json::parse(R"({"args": {"activity": "social"}})"));
  // One event from the first evaluation and one from the move to social; the repeated social adds
  // none.
  EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 2u);

  // Hidden window with social activity: tray, web view hidden, memory low.
  fx.main_window->set_visible(false);
  // Called directly, so the window's visibility is the one input that differs from the last
  // evaluation.
  refresh_performance_mode(*fx.app);
  EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 3u);
  EXPECT_EQ(fx.main_window->webview_visibility_calls().back(), false);
  EXPECT_EQ(fx.main_window->memory_target_calls().back(), shell::MemoryTarget::low);
  EXPECT_EQ(Json::parse(fx.app->emitted().back().payload)["label"], "TRAY");

  // Watch while hidden: background, memory normal.
  fx.resolved("desktop_set_activity", Json::parse(R"({"args": {"activity": "watch"}})"));
  // The command's own refresh moves tray to background. Both budgets hide the web view, so the
  // memory target is what tells them apart: it goes from low back to normal.
  EXPECT_EQ(Json::parse(fx.app->emitted().back().payload)["mode"], "background");
  EXPECT_EQ(fx.main_window->webview_visibility_calls().back(), false);
  EXPECT_EQ(fx.main_window->memory_target_calls().back(), shell::MemoryTarget::normal);
}

// The window really is hidden and minimized, which would give tray if the queries worked. Getting
// foreground_idle shows that the failed results are replaced by false rather than used.
TEST(PerformanceMode, FailedWindowQueriesCountAsVisibleAndNotMinimised) {
  Fixture fx;
  fx.main_window->set_visible(false);
  fx.main_window->set_minimized(true);
  fx.main_window->failures().fail("is_visible");
  fx.main_window->failures().fail("is_minimized");
  EXPECT_EQ(Json::parse(fx.resolved("desktop_performance_mode"))["mode"], "foreground_idle");
}

TEST(PerformanceMode, NoMainWindowEmitsWithoutApplying) {
  Fixture fx;
  fx.app->remove_window("main");
  // A missing window counts as hidden, so the idle activity gives tray.
  EXPECT_EQ(Json::parse(fx.resolved("desktop_performance_mode"))["mode"], "tray");
  EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 1u);
  // Arguments may also come as an array in field order, so "voice" fills activity. Voice with no
  // window in view gives background.
  EXPECT_EQ(Json::parse(fx.resolved("desktop_set_activity", Json::parse(R"({"args": ["voice"]})")))["mode"],
            "background");
  // The fixture still holds the removed window, which lets the test see that no budget reached it.
  EXPECT_TRUE(fx.main_window->webview_visibility_calls().empty());
}

TEST(PerformanceMode, ActivityTextIsExact) {
  Fixture fx;
  fx.resolved("desktop_set_activity", Json::parse(R"({"args": {"activity": "voice"}})"));
  // Covers wrong case, a leading space, a word that is a budget attribute but not an activity, and
  // empty text.
  for (const char* bad : {"Voice", "WATCH", " idle", "stream", ""}) {
    Json j;
    j["args"]["activity"] = bad;
    EXPECT_EQ(fx.rejected("desktop_set_activity", j), "that is not an activity (idle, social, voice, watch)");
  }
  // The refusals happen before the store, so voice from the first call survives, and the single
  // event is that call's.
  EXPECT_EQ(*fx.state->activity.lock(), static_cast<uint8_t>(Activity::voice));
  EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 1u);
}

TEST(PerformanceMode, PoisonedLocks) {
  {
    // A poisoned activity lock reads as idle and the store is skipped.
    Fixture fx;
    *fx.state->activity.lock() = static_cast<uint8_t>(Activity::watch);
    // Poisoned after the write, so watch stays underneath. A reply of foreground_idle then shows
    // that neither the held watch nor the requested social was used.
    fx.state->activity.poison_for_test();
    EXPECT_EQ(Json::parse(fx.resolved("desktop_set_activity", Json::parse(R"({"args": ["social"]})")))["mode"],
              "foreground_idle");
    // The value can still be read through a poisoned guard, which proves that the store was
    // skipped.
    EXPECT_EQ(fx.state->activity.lock().get(), static_cast<uint8_t>(Activity::watch));
  }
  {
    // A poisoned mode lock ends every refresh without effect; replies say foreground_idle.
    Fixture fx;
    // Hidden and idle would normally give tray with an event, so the results below can come only
    // from the poisoned lock.
    fx.main_window->set_visible(false);
    fx.state->performance_mode.poison_for_test();
    EXPECT_EQ(Json::parse(fx.resolved("desktop_performance_mode"))["mode"], "foreground_idle");
    EXPECT_EQ(fx.app->emitted("performance_mode_changed").size(), 0u);
    EXPECT_TRUE(fx.main_window->webview_visibility_calls().empty());
  }
}

TEST(PerformanceMode, RunningStreamGivesGameStreamOrBackground) {
  Fixture fx;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::spawn("brighttarn-stream", 0, [release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(thread.ok());
  {
    // The session gets a running flag and a live thread, and the status a live phase, so that the
    // stream counts as running without any real streaming.
    StreamSession s;
    s.tarn_id = "t";
    s.source_id = "w:1:2";
    s.running = std::make_shared<std::atomic<bool>>(true);
    s.thread = std::move(*thread);
    *fx.state->stream.session.lock() = std::move(s);
  }
  fx.state->stream.status.write([](tamarin::Snapshot& s) { s.phase = tamarin::Phase::live; });
  fx.resolved("desktop_set_activity", Json::parse(R"({"args": ["watch"]})"));
  // The activity is watch, so this also shows the stream taking precedence over it.
  EXPECT_EQ(Json::parse(fx.app->emitted().back().payload)["mode"], "game_stream");
  fx.main_window->set_minimized(true);
  refresh_performance_mode(*fx.app);
  EXPECT_EQ(Json::parse(fx.app->emitted().back().payload)["mode"], "background");
  EXPECT_EQ(fx.main_window->webview_visibility_calls().back(), false);
  // The flag must be set before the join, or the thread would loop and the join never return. The
  // checks after the session is stored are EXPECT, so a failed one still gets here.
  release->store(true);
  (*fx.state->stream.session.lock())->thread->join();
}

}  // namespace
}  // namespace commands
