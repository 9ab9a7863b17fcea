/*
 * Checks the behaviour that other tests rely on when they use the shell's fakes. Most cases drive
 * a fake through the calls the program would make, inject a failure by operation name through
 * failures(), and then compare what was recorded with what took effect. The cases share no state,
 * as each one builds its own app or window.
 */
#include "shell/fake.h"

#include <gtest/gtest.h>

#include <thread>

namespace shell::fake {
namespace {

TEST(FakeApp, EmitReachesListenersAndIsRecorded) {
  auto app = FakeApp::create();
  std::vector<std::string> got;
  auto id = app->listen("stream_started", [&](const std::string& p) { got.push_back(p); });
  ASSERT_TRUE(app->emit("stream_started", "null").ok());
  ASSERT_TRUE(app->emit("other", "1").ok());
  app->unlisten(id);
  ASSERT_TRUE(app->emit("stream_started", "2").ok());
  EXPECT_EQ(got, (std::vector<std::string>{"null"}));
  // The emit after unlisten is still recorded: two of this event and one "other" make three,
  // though the listener was called once.
  ASSERT_EQ(app->emitted("stream_started").size(), 2u);
  EXPECT_EQ(app->emitted().size(), 3u);
  app->failures().fail("emit");
  EXPECT_FALSE(app->emit("x", "null").ok());
}

TEST(FakeApp, RunOnMainThreadFailsOnceTheLoopHasEnded) {
  auto app = FakeApp::create();
  int ran = 0;
  EXPECT_TRUE(app->run_on_main_thread([&] { ++ran; }).ok());
  app->end_loop();
  EXPECT_FALSE(app->run_on_main_thread([&] { ++ran; }).ok());
  EXPECT_EQ(ran, 1);
}

TEST(FakeApp, CreateWindowRefusesDuplicatesAndBadUrls) {
  auto app = FakeApp::create();
  WindowOptions o;
  o.label = "main";
  o.url = "https://brighttarn.app/";
  ASSERT_TRUE(app->create_window(o).ok());
  EXPECT_FALSE(app->create_window(o).ok());
  o.label = "other";
  o.url = "not a url";
  EXPECT_FALSE(app->create_window(o).ok());
  // One accepted request, one duplicate and one bad URL: refusals count too.
  EXPECT_EQ(app->window_requests().size(), 3u);
  EXPECT_EQ(app->fake_window("main")->options().url, "https://brighttarn.app/");
}

TEST(FakeWindow, RecordsCallsAndFailsOnRequest) {
  FakeWindow w("main");
  w.failures().fail("navigate", "the page went away");
  auto s = w.navigate("https://a/");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "the page went away");
  EXPECT_TRUE(w.navigations().empty());
  w.failures().heal("navigate");
  EXPECT_TRUE(w.navigate("https://b/").ok());
  EXPECT_EQ(w.navigations(), (std::vector<std::string>{"https://b/"}));
  EXPECT_TRUE(w.set_webview_visible(false).ok());
  EXPECT_TRUE(w.set_memory_target(MemoryTarget::low).ok());
  EXPECT_FALSE(w.webview_visible());
  EXPECT_EQ(w.memory_target(), MemoryTarget::low);
  // The failed call is counted along with the successful one, while navigations() held only the
  // latter.
  EXPECT_EQ(w.count("navigate"), 2u);
}

TEST(FakeWindow, GeometryFollowsTheFrameAndTheMonitorUnderTheCentre) {
  FakeWindow w("main");
  Monitor a{"a", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0};
  Monitor b{"b", {1920, 0}, {1280, 1024}, {1920, 0}, {1280, 1024}, 1.0};
  w.set_monitors({a, b});
  w.set_frame({10, 40});
  w.set_geometry({2000, 100}, {800, 600});
  // The inner size is the outer size less the frame: 800 - 10 = 790.
  EXPECT_EQ(w.inner_size()->width, 790);
  // The centre is at 2000 + 400 = 2400 across and 100 + 300 = 400 down. Monitor b starts at 1920
  // and is 1280 wide, so it contains that point.
  EXPECT_EQ(w.current_monitor().value()->name, "b");
  ASSERT_TRUE(w.set_inner_size({100, 100}).ok());
  // Setting the inner size adds the frame back: 100 + 10 by 100 + 40.
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{110, 140}));
  // An explicit empty value overrides the monitor worked out from the geometry, and the call still
  // succeeds.
  w.set_current_monitor(std::nullopt);
  EXPECT_FALSE(w.current_monitor().value().has_value());
}

TEST(FakeResponder, CountsEveryAnswerButKeepsTheFirst) {
  auto app = FakeApp::create();
  auto c = app->make_call("desktop_identity");
  c.call.responder->resolve("{\"a\":1}");
  c.call.responder->reject("\"late\"");
  EXPECT_EQ(c.responder->answers(), 2u);
  // The late reject is counted but does not change the outcome.
  EXPECT_TRUE(c.responder->resolved());
  EXPECT_EQ(c.responder->json()["a"], 1);
  EXPECT_EQ(c.call.app.get(), app.get());
}

TEST(FakePlugins, RecordAndFail) {
  auto app = FakeApp::create();
  app->fake_notification().failures().fail("show", "ServiceUnknown");
  EXPECT_FALSE(app->notification()->show("t", "b").ok());
  EXPECT_EQ(app->fake_notification().attempts(), 1u);
  // The key names a single scheme, so "other" registers normally just below.
  app->fake_deep_link().failures().fail("register_scheme:brighttarn");
  EXPECT_FALSE(app->deep_link()->register_scheme("brighttarn").ok());
  EXPECT_TRUE(app->deep_link()->register_scheme("other").ok());
  EXPECT_EQ(app->fake_deep_link().registered(), (std::vector<std::string>{"other"}));
  app->remove_plugin("opener");
  EXPECT_EQ(app->opener(), nullptr);
  EXPECT_TRUE(app->autostart()->enable().ok());
  EXPECT_TRUE(*app->autostart()->is_enabled());
}

TEST(FakeApp, IsSafeToUseFromSeveralThreads) {
  auto app = FakeApp::create();
  auto w = app->add_window("main");
  // Emits from a second thread while this one changes a window of the same app.
  std::thread t([&] {
    for (int i = 0; i < 200; ++i) (void)app->emit("tick", "null");
  });
  for (int i = 0; i < 200; ++i) (void)w->set_memory_target(MemoryTarget::normal);
  // Joined before counting, so all 200 emits have been made; a smaller number would mean a lost
  // record.
  t.join();
  EXPECT_EQ(app->emitted("tick").size(), 200u);
}

}  // namespace
}  // namespace shell::fake
