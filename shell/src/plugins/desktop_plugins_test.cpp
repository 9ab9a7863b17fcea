/*
 * Tests for the desktop plugins and the single-instance plugin. The autostart and window-state
 * tests point a plugin at a temporary folder and look at the file it leaves or reads; the link and
 * launch tests pass argument lists in directly and look at what is emitted or called back. Each
 * test builds its own plugin and fakes, so the order in which they run does not matter.
 */
#include <gtest/gtest.h>

#include "shell/fake.h"
#include "shell/plugins/desktop.h"
#include "shell/plugins/single_instance.h"
#include "testsupport/support.h"

namespace shell::plugins {
namespace {

namespace fs = std::filesystem;

TEST(DesktopExecLine, QuotesEveryArgumentAsTheEntryRulesAsk) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string code;
    // The text as it stands after Exec= in the file, with both escaping layers applied; a program
    // path holding one backslash therefore needs four here.
    std::string want;
  } cases[] = {
      {"/opt/bt/brighttarn", {}, "", R"("/opt/bt/brighttarn")"},
      {"/opt/bt/brighttarn", {}, "%u", R"("/opt/bt/brighttarn" %u)"},
      {"/home/a b/bt", {"x y"}, "", R"("/home/a b/bt" "x y")"},
      {"/p/100%/bt", {}, "", R"("/p/100%%/bt")"},
      // `"`, backquote and `$` get one backslash; a backslash gets one, and the
      // value's own escaping then doubles every backslash.
      {"/p/\"q\"/bt", {}, "", R"("/p/\\"q\\"/bt")"},
      {"/p/$HOME/`x`", {}, "", R"("/p/\\$HOME/\\`x\\`")"},
      {"/p/a\\b", {}, "", R"("/p/a\\\\b")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_line(c.program, c.args, c.code), c.want) << c.program;
}

TEST(Autostart, TheEntryAppearsAndGoes) {
  testsupport::TempDir dir;
  AutostartLinuxPlugin::Options o;
  o.app_id = "app.test.one";
  o.product_name = "Test";
  o.program = "/opt/test program/run";
  o.autostart_dir = dir / "autostart";
  AutostartLinuxPlugin p(o);
  EXPECT_EQ(*p.is_enabled(), false);
  ASSERT_TRUE(p.disable().ok()) << "no entry is already disabled";
  ASSERT_TRUE(p.enable().ok());
  EXPECT_EQ(*p.is_enabled(), true);
  std::string text = testsupport::read_file(dir / "autostart" / "app.test.one.desktop");
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The line breaks on both sides pin the whole line, so an argument or field code after the
  // program would fail the test.
  EXPECT_NE(text.find("\nExec=\"/opt/test program/run\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  ASSERT_TRUE(p.enable().ok()) << "enabling twice is fine";
  ASSERT_TRUE(p.disable().ok());
  EXPECT_EQ(*p.is_enabled(), false);
  EXPECT_FALSE(fs::exists(dir / "autostart" / "app.test.one.desktop"));
}

TEST(Autostart, AFolderThatCannotBeMadeFailsWithTheSystemsText) {
  testsupport::TempDir dir;
  // The entry's parent path is itself a plain file, so create_directories() fails inside
  // write_whole() and its system message has to come through enable() unchanged.
  testsupport::write_file(dir / "autostart", "a file where the folder should be");
  AutostartLinuxPlugin::Options o;
  o.app_id = "app.test.two";
  o.program = "/bin/true";
  o.autostart_dir = dir / "autostart";
  AutostartLinuxPlugin p(o);
  auto s = p.enable();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().message.empty());
  EXPECT_EQ(s.error().message, std::make_error_code(std::errc::not_a_directory).message()) << s.error().message;
}

TEST(DeepLinkPlugin, ALinkIsExactlyOneArgumentWithAConfiguredScheme) {
  DeepLinkLinuxPlugin::Options o;
  o.schemes = {"brighttarn"};
  o.app_id = "app.test";
  o.program = "/bin/true";
  DeepLinkLinuxPlugin p(o);
  EXPECT_EQ(p.link_in({"/bin/bt", "brighttarn://tarn/abc"}), "brighttarn://tarn/abc");
  // Upper case in the scheme still matches, and the link comes back as typed.
  EXPECT_EQ(p.link_in({"/bin/bt", "BrightTarn://tarn/abc"}), "BrightTarn://tarn/abc");
  EXPECT_FALSE(p.link_in({"/bin/bt"}));
  EXPECT_FALSE(p.link_in({"/bin/bt", "brighttarn://tarn/abc", "more"}));
  EXPECT_FALSE(p.link_in({"/bin/bt", "https://tarn/abc"}));
  EXPECT_FALSE(p.link_in({"/bin/bt", "--verbose"}));

  auto app = fake::FakeApp::create();
  EXPECT_TRUE(p.handle_arguments(*app, {"/bin/bt", "brighttarn://tarn/abc"}));
  EXPECT_FALSE(p.handle_arguments(*app, {"/bin/bt", "other"}));
  auto e = app->emitted(kNewUrlEvent);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload, R"(["brighttarn://tarn/abc"])");
}

TEST(SingleInstance, LaunchesBeforeTheLoopIsReadyWaitForIt) {
  std::vector<std::vector<std::string>> seen;
  SingleInstancePlugin p([&](AppHandle&, const std::vector<std::string>& argv, const std::string& cwd) {
    // The folder is appended to the arguments so that one comparison covers both.
    auto v = argv;
    v.push_back(cwd);
    seen.push_back(v);
  });
  EXPECT_TRUE(p.wants_unique_instance());
  // No app is attached yet, so this launch waits in the queue; attach() has to deliver it ahead of
  // the later one.
  p.on_second_instance({"bt", "one"}, "/a");
  EXPECT_TRUE(seen.empty());
  auto app = fake::FakeApp::create();
  ASSERT_TRUE(p.attach(app).ok());
  p.on_second_instance({"bt", "two"}, "/b");
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"bt", "one", "/a"}, {"bt", "two", "/b"}}));
}

TEST(WindowState, SizePositionAndMaximisedStateComeBack) {
  testsupport::TempDir dir;
  {
    // The first plugin lives only in this block, so the one below starts without cached records
    // and must read the file.
    WindowStateFilePlugin p(dir.path());
    fake::FakeWindow w("main");
    w.set_geometry({40, 30}, {900, 600});
    ASSERT_TRUE(p.save(w).ok());
    // Maximised: the size and place to go back to stay as they were.
    w.set_maximized(true);
    // 1280 by 800 is the maximised geometry; save() must store only the flag and keep 900 by 600
    // at 40, 30.
    w.set_geometry({0, 0}, {1280, 800});
    ASSERT_TRUE(p.save(w).ok());
  }
  // Reading the file separately tells a bad save from a bad restore.
  auto saved = WindowStateFilePlugin::parse(testsupport::read_file(dir / ".window-state.json"));
  ASSERT_EQ(saved.count("main"), 1u);
  EXPECT_EQ(saved["main"], (WindowStateFilePlugin::Saved{40, 30, 900, 600, true}));

  WindowStateFilePlugin p(dir.path());
  fake::FakeWindow w("main");
  ASSERT_TRUE(p.restore(w).ok());
  EXPECT_EQ(w.inner_size_calls(), (std::vector<PhysicalSize>{{900, 600}}));
  EXPECT_EQ(w.position_calls(), (std::vector<PhysicalPosition>{{40, 30}}));
  // The new window is not maximised yet, so restoring takes one toggle.
  EXPECT_EQ(w.count("toggle_maximize"), 1u);

  fake::FakeWindow other("other");
  ASSERT_TRUE(p.restore(other).ok());
  EXPECT_TRUE(other.position_calls().empty()) << "a window never saved keeps its place";
}

TEST(WindowState, ABrokenFileRestoresNothing) {
  // In order: no text, no JSON, no object, a record lacking fields, a width of zero, and a
  // coordinate given as a string. parse() gives an empty map for each, so restore() succeeds
  // without moving or sizing the window.
  for (std::string text :
       {"", "not json", "[]", R"({"main": {"x": 1}})", R"({"main": {"x":1,"y":2,"width":0,"height":5}})",
        R"({"main": {"x":"1","y":2,"width":3,"height":5}})"}) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / ".window-state.json", text);
    WindowStateFilePlugin p(dir.path());
    fake::FakeWindow w("main");
    EXPECT_TRUE(p.restore(w).ok()) << text;
    EXPECT_TRUE(w.position_calls().empty()) << text;
    EXPECT_TRUE(w.inner_size_calls().empty()) << text;
  }
}

}  // namespace
}  // namespace shell::plugins
