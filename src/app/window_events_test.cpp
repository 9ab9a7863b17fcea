/*
 * Drives the window, tray menu and tray icon handlers against the fake application in Fixture,
 * which records window calls, notifications, exit codes and emitted events. The close request is
 * covered twice by tables: as the pure decision of close_outcome, and end to end with settings, a
 * stream and a tray in place. Streaming and give_tray supply the stream and the tray, which a
 * fresh fixture lacks. Loops that need a fixture build a new one for each row, so nothing recorded
 * carries over to the next.
 */
#include "app/window_events.h"

#include <gtest/gtest.h>

#include <atomic>

#include "app/tray.h"
#include "commands/testing/fixture.h"

namespace app {
namespace {

using commands::testing::Fixture;
using Kind = shell::WindowEvent::Kind;

// A stream thread held open for the test: the session counts as streaming.
struct Streaming {
  // Shared with the thread, which may still read the flag after this object is gone, since the
  // destructor does not wait for it.
  std::shared_ptr<std::atomic<bool>> release = std::make_shared<std::atomic<bool>>(false);
  // Holds the thread only during construction; the constructor moves it on into the session.
  base::ThreadHandle handle;
  explicit Streaming(commands::StreamController& c) {
    auto r = release;
    handle = std::move(base::spawn("brighttarn-stream", 0, [r] {
                         while (!r->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       }).value());
    commands::StreamSession s;
    s.tarn_id = "tarn-1";
    s.source_id = "w:1:2";
    // Separate from release on purpose: the thread does not watch this flag, so a stop request can
    // clear it while the session stays in its slot for the test to inspect.
    s.running = std::make_shared<std::atomic<bool>>(true);
    s.thread = std::move(handle);
    *c.session.lock() = std::move(s);
    c.status.write([](tamarin::Snapshot& snap) { snap.phase = tamarin::Phase::live; });
  }
  // Only lets the loop end at its next check. There is nothing to join here, because the handle
  // has gone to the session.
  ~Streaming() { release->store(true); }
};

// An empty answer means that no mode change was emitted, which the table below expects of a close
// that proceeds or quits.
std::string last_mode(Fixture& f) {
  auto e = f.app->emitted("performance_mode_changed");
  if (e.empty()) return "";
  return base::json::Json::parse(e.back().payload)["mode"].get<std::string>();
}

// A tray whose host shows the icon or not, as the test says.
class TrayWithHost : public shell::plugins::Tray {
 public:
  explicit TrayWithHost(bool shown) : shown_(shown) {}
  bool shown_by_host() const override { return shown_; }
  void menu_changed() override {}

 private:
  bool shown_;
};

// Registers the holder under the type that tray_shown looks up. A test that leaves this call out
// has no tray at all, which is a different case from a tray that no host shows.
void give_tray(Fixture& f, bool shown) {
  f.app->manage(std::make_shared<TrayIconHolder>(TrayIconHolder{std::make_shared<TrayWithHost>(shown)}));
}

// The eight rows are all the combinations of the three inputs. A failure prints them as digits, so
// 101 means close to tray, no stream, tray shown.
TEST(WindowEvents, WhatACloseComesTo) {
  using O = CloseOutcome;
  struct Case {
    bool close_to_tray, streaming, tray_shown;
    O want;
  } cases[] = {
      {false, false, true, O::proceed},       {false, false, false, O::proceed},       {true, false, true, O::hide},
      {true, true, true, O::hide_and_notify}, {false, true, true, O::hide_and_notify}, {true, false, false, O::quit},
      {true, true, false, O::quit},           {false, true, false, O::quit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(close_outcome(c.close_to_tray, c.streaming, c.tray_shown), c.want)
        << c.close_to_tray << c.streaming << c.tray_shown;
}

TEST(WindowEvents, CloseRequestDecisions) {
  struct Case {
    bool close_to_tray;
    bool streaming;
    bool poisoned;
    std::optional<bool> tray;  // none: no tray registered
    // True for each outcome but proceed, quitting included.
    bool prevented;
    bool hidden;
    bool notified;
    bool quit;
    // Hiding gives "tray" without a stream and "background" with one; it is empty where the close
    // proceeds or quits, since neither refreshes the mode.
    const char* mode;  // after the close
  } cases[] = {
      {true, false, false, true, true, true, false, false, "tray"},
      {false, true, false, true, true, true, true, false, "background"},
      {true, true, false, true, true, true, true, false, "background"},
      {false, false, false, true, false, false, false, false, ""},
      {false, false, true, true, true, true, false, false, "tray"},  // a poisoned settings lock keeps it in the tray
      // No host shows the icon, or there is no icon: the close quits, stopping the stream.
      {true, false, false, false, true, false, false, true, ""},
      {true, true, false, false, true, false, false, true, ""},
      {false, true, false, std::nullopt, true, false, false, true, ""},
      {false, false, true, false, true, false, false, true, ""},
      {false, false, false, false, false, false, false, false, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Written before the lock is poisoned, so the poisoned rows with false show that the stored
    // value is overruled.
    f.state->settings.lock()->close_to_tray = c.close_to_tray;
    if (c.poisoned) f.state->settings.lock().poison();
    if (c.tray) give_tray(f, *c.tray);
    // Declared after the fixture and so destroyed before it: the thread is released before the
    // session holding its handle goes away.
    std::unique_ptr<Streaming> s;
    if (c.streaming) s = std::make_unique<Streaming>(f.state->stream);
    bool prevented = false;
    shell::WindowEvent e;
    e.kind = Kind::close_requested;
    e.prevent_close = [&] { prevented = true; };
    on_window_event(*f.app, *f.main_window, e);
    // Names the row in failure messages: 010- is a stream without close to tray, an unpoisoned
    // lock and no tray registered.
    SCOPED_TRACE(std::to_string(c.close_to_tray) + std::to_string(c.streaming) + std::to_string(c.poisoned) +
                 (c.tray ? std::to_string(*c.tray) : "-"));
    EXPECT_EQ(prevented, c.prevented);
    EXPECT_EQ(f.main_window->count("hide"), c.hidden ? 1u : 0u);
    auto shown = f.app->fake_notification().shown();
    if (c.notified) {
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, "Still streaming");
      EXPECT_EQ(shown[0].body, "BrightTarn is in the tray. Stop the stream there, or open the window.");
    } else {
      EXPECT_TRUE(shown.empty());
    }
    // Comparing the whole list also catches a second exit request, not just a wrong code.
    EXPECT_EQ(f.app->exit_codes(), c.quit ? std::vector<int>{0} : std::vector<int>{});
    if (c.streaming) {
      // The quit asked the stream to stop, as the tray's "quit" does; a hide leaves it running.
      auto slot = f.state->stream.session.lock();
      // Stopping is only a request, so the session must still be in its slot after a quit; the
      // ASSERT also guards the dereference that follows.
      ASSERT_TRUE(slot->has_value());
      EXPECT_EQ((*slot)->running->load(), !c.quit);
    }
    EXPECT_EQ(last_mode(f), c.mode);
  }
}

// No stream runs here, so by the table above the mode would be "tray"; the voice activity alone
// makes it "background". The test relies on the fixture's settings closing to the tray.
TEST(WindowEvents, ClosingToTrayWithVoiceActivityGivesBackground) {
  Fixture f;
  give_tray(f, true);
  *f.state->activity.lock() = static_cast<uint8_t>(commands::Activity::voice);
  shell::WindowEvent e;
  e.kind = Kind::close_requested;
  e.prevent_close = [] {};
  on_window_event(*f.app, *f.main_window, e);
  EXPECT_EQ(last_mode(f), "background");
}

TEST(WindowEvents, AFailedNotificationStillHidesTheWindow) {
  Fixture f;
  give_tray(f, true);
  Streaming s(f.state->stream);
  // Makes show report an error. The handler hides the window before it notifies and drops the
  // result, so the outcome for the window must be the same.
  f.app->fake_notification().failures().fail("show", "no service");
  bool prevented = false;
  shell::WindowEvent e;
  e.kind = Kind::close_requested;
  e.prevent_close = [&] { prevented = true; };
  on_window_event(*f.app, *f.main_window, e);
  EXPECT_TRUE(prevented);
  EXPECT_FALSE(*f.main_window->is_visible());
}

TEST(WindowEvents, ResizeAndFocusReevaluateTheModeAndAMoveDoesNot) {
  for (Kind k : {Kind::resized, Kind::focused, Kind::moved, Kind::destroyed, Kind::theme_changed}) {
    Fixture f;
    shell::WindowEvent e;
    e.kind = k;
    on_window_event(*f.app, *f.main_window, e);
    // The state starts with a code that no mode has, so any other value proves that the refresh
    // ran, whatever mode it arrived at.
    bool evaluated = *f.state->performance_mode.lock() != commands::kModeNeverEvaluated;
    EXPECT_EQ(evaluated, k == Kind::resized || k == Kind::focused) << static_cast<int>(k);
  }
}

// The test does not run the main loop, so a save left to the timeout would not appear; the
// recorded label shows that the save was made directly.
TEST(WindowEvents, ACloseRequestSavesTheWindowStateAtOnce) {
  Fixture f;
  give_tray(f, true);
  shell::WindowEvent e;
  e.kind = Kind::close_requested;
  e.prevent_close = [] {};
  on_shell_window_event(*f.app, *f.main_window, e);
  EXPECT_EQ(f.app->fake_window_state().saved_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(f.main_window->count("hide"), 1u) << "and the close is handled as ever";
}

// Starting from the one row that shows the window, the others change the button, the state or the
// kind, so each condition is tested by itself.
TEST(TrayIcon, OnlyALeftClickReleasedShowsTheWindow) {
  using E = shell::TrayIconEvent;
  struct Case {
    E e;
    bool shows;
  } cases[] = {
      {{E::Kind::click, E::Button::left, E::State::up}, true},
      {{E::Kind::click, E::Button::left, E::State::down}, false},
      {{E::Kind::click, E::Button::right, E::State::up}, false},
      {{E::Kind::click, E::Button::middle, E::State::up}, false},
      {{E::Kind::double_click, E::Button::left, E::State::up}, false},
      {{E::Kind::enter, E::Button::left, E::State::up}, false},
      {{E::Kind::move, E::Button::left, E::State::up}, false},
      {{E::Kind::leave, E::Button::left, E::State::up}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Hidden and minimized first, so that showing has something to undo. This setup is not
    // recorded as calls, which is why the list can be expected empty for the other rows.
    f.main_window->set_visible(false);
    f.main_window->set_minimized(true);
    on_tray_icon_event(*f.app, c.e);
    EXPECT_EQ(f.main_window->calls().empty(), !c.shows);
    if (c.shows) {
      // The order is part of the check. The first pair comes from apply_budget, before the window
      // shows; from is_visible on, the calls belong to refresh_performance_mode, which looks at
      // the window and sets the pair again.
      EXPECT_EQ(f.main_window->calls(),
                (std::vector<std::string>{"set_webview_visible", "set_memory_target", "show", "unminimize", "set_focus",
                                          "is_visible", "is_minimized", "set_webview_visible", "set_memory_target"}));
      EXPECT_EQ(last_mode(f), "foreground_idle");
    }
  }
}

TEST(TrayMenu, ItemsDoWhatTheySay) {
  struct Record {
    std::vector<std::string> log;
  };
  // The id "other" stands for any id that the menu handler does not know; it must cause no action,
  // no exit and no show.
  for (std::string id : {"open", "update", "stop", "quit", "other"}) {
    Fixture f;
    auto rec = std::make_shared<Record>();
    TrayActions a;
    a.stop_stream = [rec](shell::AppHandle&) { rec->log.push_back("stop"); };
    a.start_update_check = [rec](shell::AppHandle&) { rec->log.push_back("update"); };
    f.main_window->set_visible(false);
    on_tray_menu(*f.app, id, a);
    std::vector<std::string> want;
    if (id == "update") want = {"update"};
    // "quit" logs the same word as "stop"; the two are told apart by the exit codes below.
    if (id == "stop" || id == "quit") want = {"stop"};
    EXPECT_EQ(rec->log, want) << id;
    EXPECT_EQ(f.app->exit_codes(), id == "quit" ? std::vector<int>{0} : std::vector<int>{}) << id;
    EXPECT_EQ(f.main_window->count("show"), id == "open" ? 1u : 0u) << id;
  }
}

// The test above records stops and exits in separate places and so cannot show their order. Here
// the stop action itself looks whether an exit has been asked for yet.
TEST(TrayMenu, QuitStopsTheStreamBeforeAskingToExit) {
  Fixture f;
  std::vector<std::string> order;
  TrayActions a;
  a.stop_stream = [&](shell::AppHandle& app) {
    auto* fake = static_cast<shell::fake::FakeApp*>(&app);
    order.push_back(fake->exit_codes().empty() ? "stop before exit" : "stop after exit");
  };
  on_tray_menu(*f.app, "quit", a);
  EXPECT_EQ(order, std::vector<std::string>{"stop before exit"});
  EXPECT_EQ(f.app->exit_codes(), std::vector<int>{0});
}

TEST(ShowMainWindow, WithoutAWindowOnlyTheModeIsEvaluated) {
  Fixture f;
  // With the window gone the show calls are skipped, yet the refresh must still run and emit a
  // mode.
  f.app->remove_window("main");
  show_main_window(*f.app);
  EXPECT_EQ(last_mode(f), "tray");  // no window counts as hidden
}

}  // namespace
}  // namespace app
