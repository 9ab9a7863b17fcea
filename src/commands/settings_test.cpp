/*
 * Checks how settings are parsed, located, loaded and saved, and how notifications are limited,
 * mostly by sending page commands through a fixture with fake folders and a fake app. In the
 * command tests resolved() yields the reply as JSON text and rejected() yields the error sentence,
 * so both are compared as strings. The pure functions are checked first, then the loading of
 * state, then the save command with a failure injected at its successive steps. Those failure
 * tests pin the order of a save: folder, file, stored state, launch at login.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/settings_commands.h"
#include "commands/testing/fixture.h"

namespace commands {
namespace {

namespace fs = std::filesystem;
using base::json::Json;
using testing::Fixture;

// One row of the parser table. The name is printed when the row fails, since the table shares a
// single assertion.
struct FileCase {
  const char* name;
  std::string bytes;
  Settings want;
};

// Positional: closeToTray is true and launchAtLogin is false.
const Settings kDefaults{true, false};

// A file is taken whole or not at all: one bad value also discards the good ones beside it. With
// closeToTray null and launchAtLogin true the result is {true, false}, not {true, true}. A missing
// key differs from a null one, because it simply takes its default.
TEST(ParseSettingsFile, ValidAndInvalidFiles) {
  // The array form is positional and may be short: [false] sets closeToTray and leaves
  // launchAtLogin at its default. Many rejected rows carry a non-default value on purpose, so that
  // accepting them by mistake would give a result different from the defaults.
  const FileCase cases[] = {
      {"empty object", "{}", kDefaults},
      {"empty array", "[]", kDefaults},
      {"null", "null", kDefaults},
      {"a number", "5", kDefaults},
      {"a string", "\"closeToTray\"", kDefaults},
      {"empty file", "", kDefaults},
      {"both keys", R"({"closeToTray": false, "launchAtLogin": true})", {false, true}},
      {"keys in the other order", R"({"launchAtLogin": true, "closeToTray": false})", {false, true}},
      {"only launchAtLogin", R"({"launchAtLogin": true})", {true, true}},
      {"white space around", " \n\t{\"closeToTray\": false}\r\n ", {false, false}},
      {"array of one false", "[false]", {false, false}},
      {"array of two", "[false, true]", {false, true}},
      {"third key nested object skipped", R"({"closeToTray": false, "theme": {"a": [1, 2]}})", {false, false}},
      {"third key number skipped", R"({"zoom": 1.5, "launchAtLogin": true})", {true, true}},
      {"third key null skipped", R"({"zoom": null, "launchAtLogin": true})", {true, true}},
      {"text instead of boolean", R"({"closeToTray": "false", "launchAtLogin": true})", kDefaults},
      {"null instead of boolean", R"({"closeToTray": null, "launchAtLogin": true})", kDefaults},
      {"number instead of boolean", R"({"launchAtLogin": 1})", kDefaults},
      {"key given twice", R"({"closeToTray": false, "closeToTray": false, "launchAtLogin": true})", kDefaults},
      {"trailing comma", R"({"closeToTray": false, "launchAtLogin": true,})", kDefaults},
      {"second value after the first", R"({"closeToTray": false} {"launchAtLogin": true})", kDefaults},
      {"trailing garbage", R"({"closeToTray": false}x)", kDefaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"closeToTray\": false}", kDefaults},
      {"not UTF-8", "{\"closeToTray\": false, \"x\": \"\xFF\"}", kDefaults},
      {"array of three", "[false, true, false]", kDefaults},
      {"array with a non-boolean", "[false, \"true\"]", kDefaults},
      {"array with null", "[null]", kDefaults},
      {"truncated", R"({"closeToTray": fal)", kDefaults},
      {"comment", "// hi\n{\"closeToTray\": false}", kDefaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_settings_file(c.bytes), c.want) << c.name;
  }
}

// Pins key order, two-space indentation and the lack of a final newline, then writes and rereads
// all four combinations of the two flags.
TEST(SettingsFileText, ExactBytes) {
  EXPECT_EQ(settings_file_text({true, false}), "{\n  \"closeToTray\": true,\n  \"launchAtLogin\": false\n}");
  EXPECT_EQ(settings_file_text({false, true}), "{\n  \"closeToTray\": false,\n  \"launchAtLogin\": true\n}");
  // What is written reads back as itself.
  for (bool a : {false, true})
    for (bool b : {false, true}) EXPECT_EQ(parse_settings_file(settings_file_text({a, b})), (Settings{a, b}));
}

// The per-user configuration folder wins when there is one. Otherwise the temporary folder is used
// and private_folder is set, which tells later code to check who owns it.
TEST(SettingsFolder, ConfigFolderThenPerUserFallback) {
  platform::fake::FakeFolders f;
  f.roaming = "/home/u/.config";
  f.temporary = "/tmp";
  f.uid = 1234;
  auto s = settings_folder(f);
  EXPECT_EQ(s.path, fs::path("/home/u/.config/app.brighttarn.desktop"));
  EXPECT_FALSE(s.private_folder);

  // Without a configuration folder the path falls back to /tmp, which users share, so the user id
  // 1234 becomes part of the folder name.
  f.roaming.reset();
  s = settings_folder(f);
  EXPECT_EQ(s.path, fs::path("/tmp/brighttarn-desktop-1234"));
  EXPECT_TRUE(s.private_folder);

  // A temporary folder that already belongs to one user needs no id in the name, so the path ends
  // in brighttarn-desktop although uid is still 1234.
  f.temporary = "/run/user/1234";
  f.temporary_per_user = true;
  s = settings_folder(f);
  EXPECT_EQ(s.path, fs::path("/run/user/1234/brighttarn-desktop"));
  EXPECT_TRUE(s.private_folder);
}

// Reading reports no errors to its caller: whatever goes wrong, the result is the defaults.
TEST(ReadSettings, MissingFileFolderOrForeignFallbackGiveDefaults) {
  Fixture fx;
  platform::fake::FakeFolders& f = *fx.folders;
  SettingsFolder folder{fx.dir / "nowhere", false};
  EXPECT_EQ(read_settings(f, folder), kDefaults);

  fs::create_directories(fx.dir / "mine");
  testsupport::write_file(fx.dir / "mine" / "settings.json", R"({"closeToTray": false})");
  // The flag is on but no private_failure is set yet, so the file is read normally. This is the
  // baseline for the refusal below.
  folder = {fx.dir / "mine", true};
  EXPECT_EQ(read_settings(f, folder), (Settings{false, false}));

  // A fallback folder that another user made is not trusted.
  f.private_failure = platform::Hr(platform::E_ACCESSDENIED, "belongs to another user");
  // The file still says closeToTray is false, so getting true back shows that its content was not
  // used.
  EXPECT_EQ(read_settings(f, folder), kDefaults);
  // The failure stays set and only the flag changes. The file counts again, which shows that the
  // ownership check applies to fallback folders alone.
  folder.private_folder = false;
  EXPECT_EQ(read_settings(f, folder), (Settings{false, false}));

  // A folder where the file should be.
  fs::create_directories(fx.dir / "odd" / "settings.json");
  EXPECT_EQ(read_settings(f, {fx.dir / "odd", false}), kDefaults);
}

// The file must be in place before make_state, because building the state is what loads it. The
// array form also proves that loading goes through the same parser as the table above.
TEST(AppStateLoad, ReadsTheSettingsOnceAtStart) {
  Fixture fx;
  fs::create_directories(fx.dir / "config" / "app.brighttarn.desktop");
  testsupport::write_file(fx.dir / "config" / "app.brighttarn.desktop" / "settings.json", "[false, true]");
  auto state = fx.make_state();
  EXPECT_EQ(state->settings_dir, fx.dir / "config" / "app.brighttarn.desktop");
  EXPECT_EQ(*state->settings.lock(), (Settings{false, true}));
  EXPECT_EQ(*state->performance_mode.lock(), kModeNeverEvaluated);
  EXPECT_EQ(*state->activity.lock(), 0);
}

// The command replaces the whole record rather than patching it, so a key left out of next returns
// to its default instead of keeping its saved value.
TEST(SetSettings, WritesFileStoresStateAndAppliesLaunchAtLogin) {
  Fixture fx;
  EXPECT_EQ(fx.resolved("desktop_set_settings", Json::parse(R"({"next": {"launchAtLogin": true}})")),
            R"({"closeToTray":true,"launchAtLogin":true})");
  EXPECT_EQ(testsupport::read_file(fx.state->settings_file()),
            "{\n  \"closeToTray\": true,\n  \"launchAtLogin\": true\n}");
  EXPECT_EQ(fx.app->fake_autostart().calls(), std::vector<std::string>{"enable"});
  EXPECT_EQ(fx.resolved("desktop_get_settings"), R"({"closeToTray":true,"launchAtLogin":true})");
  // launchAtLogin was true after the first call. It is absent here, so it drops to false and the
  // system entry is disabled too.
  EXPECT_EQ(fx.resolved("desktop_set_settings", Json::parse(R"({"next": {"closeToTray": false}})")),
            R"({"closeToTray":false,"launchAtLogin":false})");
  EXPECT_FALSE(close_to_tray(*fx.state));

  // An empty object saves the defaults and disables launch at login.
  EXPECT_EQ(fx.resolved("desktop_set_settings", Json::parse(R"({"next": {}})")),
            R"({"closeToTray":true,"launchAtLogin":false})");
  // The last disable comes when launch at login was already off: the command applies the value on
  // each save and does not compare it with the previous one.
  EXPECT_EQ(fx.app->fake_autostart().calls(), (std::vector<std::string>{"enable", "disable", "disable"}));
  // The array form, and no temporary file is left behind.
  EXPECT_EQ(fx.resolved("desktop_set_settings", Json::parse(R"({"next": [false]})")),
            R"({"closeToTray":false,"launchAtLogin":false})");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fx.state->settings_dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}

// Bad arguments are refused before the folder, file, state or launch entry is touched. The message
// must name both the argument and the command.
TEST(SetSettings, ArgumentErrorsChangeNothing) {
  Fixture fx;
  for (const char* payload : {R"({})", R"({"next": {"closeToTray": "no"}})", R"({"next": [true, false, true]})",
                              R"({"next": {"launchAtLogin": null}})", R"({"next": 5})"}) {
    auto msg = fx.rejected("desktop_set_settings", Json::parse(payload));
    EXPECT_NE(msg.find("next"), std::string::npos) << payload << " -> " << msg;
    EXPECT_NE(msg.find("desktop_set_settings"), std::string::npos) << msg;
  }
  // No save has succeeded in this test, so a file here would mean that a refused call still wrote
  // one.
  EXPECT_FALSE(fs::exists(fx.state->settings_file()));
  EXPECT_TRUE(fx.app->fake_autostart().calls().empty());
}

// Launch at login is applied last, so its failure does not roll back the file or the stored state.
// The user gets an error while both already hold the new value.
TEST(SetSettings, LaunchAtLoginFailureKeepsTheSavedSettings) {
  Fixture fx;
  fx.app->fake_autostart().failures().fail("enable", "no autostart folder");
  EXPECT_EQ(fx.rejected("desktop_set_settings", Json::parse(R"({"next": {"launchAtLogin": true}})")),
            "the setting was saved but the system would not apply launch at login: no autostart folder");
  EXPECT_EQ(fx.resolved("desktop_get_settings"), R"({"closeToTray":true,"launchAtLogin":true})");
  EXPECT_EQ(parse_settings_file(testsupport::read_file(fx.state->settings_file())), (Settings{true, true}));
}

// The folder and file steps come before the store, so a failure in either one must leave the old
// settings in memory and launch at login uncalled.
TEST(SetSettings, FolderAndWriteFailuresLeaveStateAndLaunchAtLoginAlone) {
  Fixture fx;
  fx.folders->create_failure = platform::Hr(platform::E_ACCESSDENIED, "Permission denied");
  EXPECT_EQ(fx.rejected("desktop_set_settings", Json::parse(R"({"next": [false, true]})")),
            "could not create the settings folder: Permission denied");
  // Must be cleared, or the next call would stop at the folder step again and never reach the
  // rename.
  fx.folders->create_failure.reset();

  // A folder standing where the file goes makes the rename fail.
  fs::create_directories(fx.state->settings_file() / "inside");
  auto msg = fx.rejected("desktop_set_settings", Json::parse(R"({"next": [false, true]})"));
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(msg.rfind("could not write settings: ", 0), 0u) << msg;
  // The refused call asked for {false, true}; the defaults still being reported shows that the
  // store was not reached.
  EXPECT_EQ(fx.resolved("desktop_get_settings"), R"({"closeToTray":true,"launchAtLogin":false})");
  EXPECT_TRUE(fx.app->fake_autostart().calls().empty());
  // Nothing half-written is left beside it.
  size_t entries = 0;
  // The single entry allowed is the settings.json folder made above; a second one would be a
  // leftover temporary file.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fx.state->settings_dir)) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The folder is chosen when the state is built, so roaming is cleared first and a new state made
// afterwards. A new app then manages that state, and fx.app and fx.state are replaced together so
// that commands and assertions look at the same one.
TEST(SetSettings, FallbackFolderIsMadePrivate) {
  Fixture fx;
  fx.folders->roaming.reset();
  fs::create_directories(fx.dir / "tmp");
  auto state = fx.make_state();
  fx.app = shell::fake::FakeApp::create();
  fx.app->manage<AppState>(state);
  fx.state = state;
  EXPECT_TRUE(state->settings_dir_private);
  EXPECT_EQ(fx.resolved("desktop_set_settings", Json::parse(R"({"next": [false]})")),
            R"({"closeToTray":false,"launchAtLogin":false})");
  struct stat st {};
  ASSERT_EQ(::stat(state->settings_dir.c_str(), &st), 0);
  // The mask 077 covers the group and other permission bits; all of them must be off.
  EXPECT_EQ(st.st_mode & 077, 0u);

  // The folder already exists from the save above, yet the next save is refused, so privacy is
  // checked again and not only on creation.
  fx.folders->private_failure = platform::Hr(platform::E_ACCESSDENIED, "belongs to another user");
  EXPECT_EQ(fx.rejected("desktop_set_settings", Json::parse(R"({"next": [true]})")),
            "could not create the settings folder: belongs to another user");
}

// A poisoned lock must not break the commands: reads answer with defaults, and a save still
// succeeds but leaves the value in memory alone.
TEST(Settings, PoisonedLockReadsAsDefaultsAndSkipsTheStore) {
  Fixture fx;
  // Differs from the defaults in both fields, so a reply of defaults cannot be confused with the
  // stored value.
  fx.state->settings.lock().get() = Settings{false, true};
  fx.state->settings.poison_for_test();
  EXPECT_EQ(fx.resolved("desktop_get_settings"), R"({"closeToTray":true,"launchAtLogin":false})");
  EXPECT_TRUE(close_to_tray(*fx.state));
  EXPECT_EQ(fx.resolved("desktop_set_settings", Json::parse(R"({"next": [false, false]})")),
            R"({"closeToTray":false,"launchAtLogin":false})");
  // get() reaches the value despite the poisoning. It is still {false, true} although {false,
  // false} was just saved, so the store was skipped.
  EXPECT_EQ(fx.state->settings.lock().get(), (Settings{false, true}));
}

// The title is cut to 80 code points before it is tested for blankness, and what is shown is the
// cut text, not a trimmed one.
TEST(Notify, TitleAndBodyRules) {
  Fixture fx;
  EXPECT_EQ(fx.resolved("desktop_notify", Json::parse(R"({"args": {"title": " Live ", "body": ""}})")), "null");
  ASSERT_EQ(fx.app->fake_notification().shown().size(), 1u);
  EXPECT_EQ(fx.app->fake_notification().shown()[0].title, " Live ");  // untrimmed

  EXPECT_EQ(fx.rejected("desktop_notify", Json::parse(R"({"args": {"title": "   ", "body": "x"}})")),
            "a notification needs a title");
  Json j;
  // The first 80 code points are all spaces, so after the cut nothing visible is left and the
  // title is refused despite the text behind it.
  j["args"]["title"] = std::string(80, ' ') + "late text";
  j["args"]["body"] = "b";
  EXPECT_EQ(fx.rejected("desktop_notify", j), "a notification needs a title");
  // An ideographic space, a no-break space and a tab: blankness follows Unicode white space, not
  // just ASCII.
  j["args"]["title"] = "\u3000\u00a0\t";
  EXPECT_EQ(fx.rejected("desktop_notify", j), "a notification needs a title");

  std::string body;
  // Alternates one-byte and two-byte characters, which separates counting code points from
  // counting bytes.
  for (int i = 0; i < 300; ++i) body += (i % 2 ? "é" : "a");
  j["args"]["title"] = std::string(100, 'T');
  j["args"]["body"] = body;
  EXPECT_EQ(fx.resolved("desktop_notify", j), "null");
  const auto last = fx.app->fake_notification().shown().back();
  const std::string& title = last.title;
  const std::string& shown_body = last.body;
  EXPECT_EQ(title, std::string(80, 'T'));
  EXPECT_EQ(shown_body, first_code_points(body, 240));
  // 240 code points are 120 of one byte and 120 of two, so 360 bytes. A cut at 240 bytes would
  // fail here.
  EXPECT_EQ(shown_body.size(), 120u + 120u * 2u);

  fx.app->fake_notification().failures().fail("show", "no notification service");
  EXPECT_EQ(fx.rejected("desktop_notify", Json::parse(R"({"args": {"title": "t", "body": "b"}})")),
            "the system would not show it: no notification service");
  // An empty body was accepted above, but a missing one is an argument error, raised before the
  // failing show call is reached.
  auto msg = fx.rejected("desktop_notify", Json::parse(R"({"args": {"title": "t"}})"));
  EXPECT_NE(msg.find("struct NotifyArgs"), std::string::npos) << msg;
}

}  // namespace
}  // namespace commands
