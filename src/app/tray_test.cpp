/*
 * Runs build_tray against the fake shell with a factory that records its options instead of making
 * a real icon. The captured handlers are then called directly, as a host would call them. The
 * failure cases check which error comes back and what was registered before it.
 */
#include "app/tray.h"

#include <gtest/gtest.h>

#include "commands/testing/fixture.h"

namespace app {
namespace {

using commands::testing::Fixture;

// Counts the menu_changed calls, the one signal a tray gets when an item's state changes.
class RecordingTray : public shell::plugins::Tray {
 public:
  bool shown_by_host() const override { return false; }
  void menu_changed() override { ++changes; }
  int changes = 0;
};

// Both sides are above zero, which build_tray requires before it calls the factory.
shell::Icon an_icon() { return shell::Icon{2, 2, std::string(16, '\x7f')}; }

TEST(Tray, TheMenuTheStopItemAndTheHandlers) {
  Fixture f;
  shell::plugins::TrayOptions got;
  auto tray = std::make_shared<RecordingTray>();
  auto s = build_tray(*f.app, an_icon(), [&](shell::plugins::TrayOptions o) {
    // Kept beyond the factory call so that the test can inspect the menu and fire the handlers
    // later.
    got = std::move(o);
    return base::Result<std::shared_ptr<shell::plugins::Tray>>(std::shared_ptr<shell::plugins::Tray>(tray));
  });
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(got.id, "brighttarn");
  EXPECT_EQ(got.tooltip, "BrightTarn");
  ASSERT_EQ(got.menu.size(), 4u);
  const char* ids[] = {"open", "update", "stop", "quit"};
  const char* texts[] = {"Open BrightTarn", "Check for updates", "Stop stream", "Quit BrightTarn"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got.menu[i].item->id(), ids[i]);
    EXPECT_EQ(got.menu[i].text, texts[i]);
    // Only index 2, "stop", starts disabled, since no stream is running yet.
    EXPECT_EQ(got.menu[i].item->is_enabled(), i != 2);
  }
  auto holder = f.app->state<TrayStopItem>();
  ASSERT_TRUE(holder);
  // Must be the same object, not an equal one: a change made through the holder has to reach the
  // item in the menu.
  EXPECT_EQ(holder->item.lock()->get(), got.menu[2].item.get());
  ASSERT_TRUE(f.app->state<TrayIconHolder>());

  // A left click shows the window; "quit" asks to exit with 0.
  f.main_window->set_visible(false);
  got.on_icon(shell::TrayIconEvent{shell::TrayIconEvent::Kind::click, shell::TrayIconEvent::Button::left,
                                   shell::TrayIconEvent::State::up});
  EXPECT_TRUE(*f.main_window->is_visible());
  got.on_menu("quit");
  EXPECT_EQ(f.app->exit_codes(), std::vector<int>{0});
}

TEST(Tray, NoIconFailsSetupButTheStopItemIsRegistered) {
  Fixture f;
  bool built = false;
  auto s = build_tray(*f.app, std::nullopt, [&](shell::plugins::TrayOptions) {
    built = true;
    return base::Result<std::shared_ptr<shell::plugins::Tray>>(std::make_shared<RecordingTray>());
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "no icon");
  // The missing icon is noticed before the factory is called.
  EXPECT_FALSE(built);
  EXPECT_TRUE(f.app->state<TrayStopItem>());
}

TEST(Tray, AnItemThatCannotBeMadeFailsWithTheShellsError) {
  Fixture f;
  // The factory below would succeed, so the error can only come from making the items.
  f.app->failures().fail("create_menu_item", "no menus here");
  auto s = build_tray(*f.app, an_icon(), [&](shell::plugins::TrayOptions) {
    return base::Result<std::shared_ptr<shell::plugins::Tray>>(std::make_shared<RecordingTray>());
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "no menus here");
}

TEST(Tray, ChangesOfABasicItemReachTheHost) {
  // The real shell's items tell the tray when the watcher flips them.
  auto item = std::make_shared<shell::BasicMenuItem>("stop", "Stop stream", false);
  auto tray = std::make_shared<RecordingTray>();
  std::weak_ptr<RecordingTray> weak = tray;
  item->on_change([weak](bool) {
    if (auto t = weak.lock()) t->menu_changed();
  });
  ASSERT_TRUE(item->set_enabled(true).ok());
  // Setting the value it already has must not notify: two calls, one change.
  ASSERT_TRUE(item->set_enabled(true).ok());
  EXPECT_EQ(tray->changes, 1);
}

}  // namespace
}  // namespace app
