/*
 * Tests the source ids, the listing and the resolving of a choice against a scripted desktop and
 * scripted capture devices. The id tests need no services. The others fill the scripts, build
 * services over them and run the same code the page command uses. Expected texts are written out
 * in full, so a changed message or key order fails here.
 */
#include "commands/sources_command.h"

#include <gtest/gtest.h>

#include "platform/fake/mf_devices.h"
#include "platform/fake/windows.h"

namespace commands {
namespace {

using platform::fake::DesktopScript;
using platform::fake::DeviceScript;
using platform::fake::FakeDesktop;
using platform::fake::FakeDevice;
using platform::fake::FakeProcess;
using platform::fake::FakeWindow;

// Covers both number limits and the values just past them, single, doubled and missing signs, and
// device links with control characters or broken UTF-8.
TEST(ParseSourceId, Table) {
  struct Case {
    std::string id;
    std::optional<SourceChoice> want;  // nothing: refused
  };
  // 510 characters, which together with "d:" make an id of exactly 512 bytes, the longest one
  // accepted. The last row adds one more and must be refused.
  const std::string link512 = std::string(510, 'a');
  const Case cases[] = {
      {"w:42:77", WindowChoice{42, 77}},
      {"w:+42:-7", WindowChoice{42, -7}},
      {"w:4294967295:9223372036854775807", WindowChoice{4294967295u, INT64_MAX}},
      {"w:1:-9223372036854775808", WindowChoice{1, INT64_MIN}},
      {"w:4294967296:1", std::nullopt},
      {"w:1:9223372036854775808", std::nullopt},
      {"w:1:-9223372036854775809", std::nullopt},
      {"w:42:0", std::nullopt},
      {"w:0:7", std::nullopt},
      {"w:42:-0", std::nullopt},
      {"w:42", std::nullopt},
      {"w:42:7:1", std::nullopt},
      {"w::7", std::nullopt},
      {"w:42:", std::nullopt},
      {"w:42: 7", std::nullopt},
      {"w:-42:7", std::nullopt},
      {"w:++42:7", std::nullopt},
      {"w:+:7", std::nullopt},
      {"w:42:+-7", std::nullopt},
      {"w:0x2a:7", std::nullopt},
      {"w:\xd9\xa4\xd9\xa2:7", std::nullopt},  // Arabic-Indic digits are not ASCII digits
      {"W:42:7", std::nullopt},
      {" w:42:7", std::nullopt},
      {"d:", std::nullopt},
      {"d:\\\\?\\usb#vid_1&pid_2", DeviceChoice{"\\\\?\\usb#vid_1&pid_2"}},
      {"d:/dev/v4l/by-id/usb-Cam_Link-video-index0", DeviceChoice{"/dev/v4l/by-id/usb-Cam_Link-video-index0"}},
      {"d:Kamera \xC3\xBC\xE2\x82\xAC\xF0\x9F\x8E\xAE", DeviceChoice{"Kamera \xC3\xBC\xE2\x82\xAC\xF0\x9F\x8E\xAE"}},
      {"d:+", DeviceChoice{"+"}},
      {"d: ", DeviceChoice{" "}},
      {std::string("d:a\0b", 5), std::nullopt},
      {"d:a\tb", std::nullopt},
      {"d:a\x1f", std::nullopt},
      {"d:a\x7f", std::nullopt},
      {"d:a\xC2\x80", std::nullopt},
      {"d:a\xC2\x9F", std::nullopt},
      {"d:a\xC2\xA0", DeviceChoice{"a\xC2\xA0"}},  // no-break space is not a control
      {"d:a\xff", std::nullopt},
      {"D:x", std::nullopt},
      {"x:1", std::nullopt},
      {"", std::nullopt},
      {"d:" + link512, DeviceChoice{link512}},
      {"d:" + link512 + "a", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_source_id(c.id);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.id;
      // All refusals give the same sentence, so the page is not told which rule an id broke.
      EXPECT_EQ(got.error().message, "that source id is not one this app made") << c.id;
    } else {
      // An assertion that stops the test, because the next line reads the value and there is none
      // after a refusal.
      ASSERT_TRUE(got.ok()) << c.id;
      EXPECT_EQ(*got, *c.want) << c.id;
    }
  }
  EXPECT_EQ(("d:" + link512).size(), 512u);
}

// What the builders write must be readable by the parser, tried at the extremes: the largest pid
// with the lowest handle.
TEST(SourceIds, FormsRoundTrip) {
  EXPECT_EQ(window_source_id(42, 77), "w:42:77");
  EXPECT_EQ(window_source_id(42, -7), "w:42:-7");
  EXPECT_EQ(device_source_id("x"), "d:x");
  auto back = parse_source_id(window_source_id(4294967295u, INT64_MIN));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, SourceChoice(WindowChoice{4294967295u, INT64_MIN}));
}

// Holds the scripts that stand for the desktop and the devices. The fakes are built inside each
// service call, so a test can change a script between two calls and the next scan sees it.
struct Sources : ::testing::Test {
  std::shared_ptr<DesktopScript> desk = std::make_shared<DesktopScript>();
  std::shared_ptr<DeviceScript> devs = std::make_shared<DeviceScript>();

  SourceServices services() {
    SourceServices s;
    // Local copies of the shared pointers are captured, so the functions keep the scripts alive
    // and do not depend on the fixture object.
    auto d = desk;
    auto v = devs;
    s.list_windows = [d] {
      FakeDesktop desktop(d);
      return tamarin::list_windows(desktop);
    };
    s.list_devices = [v] {
      auto system = platform::fake::make_fake_device_system(v);
      return tamarin::list_capture_devices(*system);
    };
    s.own_pid = [d] { return d->own_pid; };
    return s;
  }
  // The program path is stored per pid, so a second window with the same pid overwrites it; tests
  // that reuse a pid pass the same path again.
  void window(int64_t hwnd, uint32_t pid, std::string exe, std::string title, platform::windows::Rect r) {
    desk->windows.push_back(FakeWindow{.hwnd = hwnd, .pid = pid, .title = std::move(title), .rect = r});
    desk->processes[pid] = FakeProcess{std::move(exe)};
  }
};

// Expected order is by score: 75 for the window covering the monitor, 50 for the foreground one,
// then three at 20. Among those, pid 20 comes before pid 30 although the pid 30 window was scanned
// first. The browser and the 639-pixel-wide window are absent.
TEST_F(Sources, ListingFiltersSortsAndFills) {
  desk->own_pid = 500;
  window(1, 500, "/opt/brighttarn/brighttarn", "BrightTarn", {0, 0, 1920, 1080});  // our own: never listed
  window(2, 30, "/games/b/Game.x86_64", "  B  ", {0, 0, 1280, 720});
  window(3, 20, "/games/a/a.bin", "A", {0, 0, 1280, 720});
  window(4, 20, "/games/a/a.bin", "A second", {0, 0, 1280, 720});  // same pid, score, area: scan order
  window(5, 40, "/usr/bin/firefox", "Browser", {0, 0, 1920, 1080});
  window(6, 50, "/games/c/c", " \t", {0, 0, 1920, 1080});  // blank title
  window(7, 60, "/games/small", "tiny", {0, 0, 639, 480});
  window(8, 70, "/games/big", "big", {0, 0, 1600, 900});
  desk->foreground = 8;
  // The second device has neither name nor link. It is listed as "camera 2", after its place in
  // the list, and its id is a bare "d:".
  devs->devices = {FakeDevice{"Cam Link 4K", "/dev/v4l/by-id/camlink"}, FakeDevice{{}, {}}};

  // The raw strings need the delimiter j because the labels contain a bracket followed by a quote,
  // which would end a plain raw string.
  const std::string want =
      R"j({"windows":[)j"
      R"j({"id":"w:50:6","title":"c","exe":"c","pid":50,"width":1920,"height":1080,"foreground":false,"coversMonitor":true,"score":75},)j"
      R"j({"id":"w:70:8","title":"big","exe":"big","pid":70,"width":1600,"height":900,"foreground":true,"coversMonitor":false,"score":50},)j"
      R"j({"id":"w:20:3","title":"A","exe":"a.bin","pid":20,"width":1280,"height":720,"foreground":false,"coversMonitor":false,"score":20},)j"
      R"j({"id":"w:20:4","title":"A second","exe":"a.bin","pid":20,"width":1280,"height":720,"foreground":false,"coversMonitor":false,"score":20},)j"
      R"j({"id":"w:30:2","title":"  B  ","exe":"Game.x86_64","pid":30,"width":1280,"height":720,"foreground":false,"coversMonitor":false,"score":20}],)j"
      R"j("devices":[{"id":"d:/dev/v4l/by-id/camlink","name":"Cam Link 4K","label":"Cam Link 4K  (capture card or camera)"},)j"
      R"j({"id":"d:","name":"camera 2","label":"camera 2  (capture card or camera)"}],)j"
      R"j("displays":[],"validation":{"windows":"proven: real streams on the AMD path, WGC window capture",)j"
      R"j("devices":"partly proven: the upload path with a drawn pattern on prod; no real capture card has run on this machine",)j"
      R"j("displays":"not available: the engine has no monitor capture path"},"deviceError":null})j";
  EXPECT_EQ(base::json::compact(to_json(list_sources(services()))), want);
  // The device without a link got an id the parser refuses.
  EXPECT_FALSE(parse_source_id("d:").ok());
}

// The device is scripted but the enumeration fails, so the list must stay empty and carry the
// error while the window is still listed.
TEST_F(Sources, DeviceListFailureStillListsWindows) {
  window(1, 10, "/games/a", "A", {0, 0, 1280, 720});
  devs->devices = {FakeDevice{"Cam", "l"}};
  devs->enum_error = static_cast<platform::HRESULT>(0xC00D3E85u);
  devs->enum_error_message = "The object is shut down.";
  auto list = list_sources(services());
  ASSERT_EQ(list.windows.size(), 1u);
  EXPECT_TRUE(list.devices.empty());
  EXPECT_EQ(list.device_error, "The object is shut down. (0xC00D3E85)");
  // A failure without a message is its code alone.
  devs->enum_error_message = "";
  // With the message gone, the text is the bare code without brackets.
  EXPECT_EQ(list_sources(services()).device_error, "0xC00D3E85");
  // No devices at all: an empty list and no error.
  devs->enum_error = platform::S_OK;
  // Success with no devices must look different from failure: the array is empty in both cases, so
  // only deviceError tells them apart.
  devs->devices.clear();
  auto json = to_json(list_sources(services()));
  EXPECT_EQ(json["devices"], base::json::Ordered::array());
  EXPECT_TRUE(json["deviceError"].is_null());
}

TEST_F(Sources, NothingToListWithoutWindows) {
  // The first 41 characters end just after the empty displays array, which leaves the validation
  // texts out of this check.
  EXPECT_EQ(base::json::compact(to_json(list_sources(services()))).substr(0, 41),
            R"j({"windows":[],"devices":[],"displays":[],)j");
}

// Resolving is looser than listing about size but just as strict about ownership: the program's
// own and excluded windows are refused even though the scan finds them.
TEST_F(Sources, ResolveWindow) {
  desk->own_pid = 500;
  window(1, 10, "/games/a", "A", {0, 0, 1280, 720});
  window(2, 10, "/games/a", "A shrunk", {0, 0, 300, 200});
  window(3, 500, "/opt/brighttarn/brighttarn", "own", {0, 0, 1280, 720});
  // The same excluded program under a Windows path with .exe and mixed case, and below under a
  // lower-case Unix path; both forms must be recognised.
  window(4, 11, "C:\\Program Files\\KeePassXC\\KeePassXC.exe", "vault", {0, 0, 1280, 720});
  window(5, 12, "/usr/bin/keepassxc", "vault", {0, 0, 1280, 720});

  auto got = resolve_source(WindowChoice{10, 1}, services());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<tamarin::WindowInfo>(*got).title, "A");
  // A window below the listing's minimum size still resolves.
  got = resolve_source(WindowChoice{10, 2}, services());
  // Must stop on failure, since the next line reads the resolved window.
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::get<tamarin::WindowInfo>(*got).width, 300);
  // Handle and pid must both match.
  EXPECT_EQ(resolve_source(WindowChoice{11, 1}, services()).error().message, "that window is no longer open");
  EXPECT_EQ(resolve_source(WindowChoice{10, 9}, services()).error().message, "that window is no longer open");
  // Our own windows and excluded programs are never sources.
  for (auto c : {WindowChoice{500, 3}, WindowChoice{11, 4}, WindowChoice{12, 5}})
    EXPECT_EQ(resolve_source(c, services()).error().message, "that source id is not one this app made") << c.hwnd;
}

// Also counts live activation objects, to show that resolving one device does not hold on to the
// others.
TEST_F(Sources, ResolveDevice) {
  devs->devices = {FakeDevice{"Cam", "/dev/v4l/by-id/Cam"}, FakeDevice{"Other", "/dev/v4l/by-id/other"}};
  {
    // The inner block limits the life of the result: one object is alive while it exists, and none
    // once the block ends.
    auto got = resolve_source(DeviceChoice{"/dev/v4l/by-id/other"}, services());
    ASSERT_TRUE(got.ok());
    const auto& d = std::get<tamarin::DeviceInfo>(*got);
    EXPECT_EQ(d.name, "Other");
    ASSERT_TRUE(d.activate);
    // The records not returned were dropped with their activation objects.
    EXPECT_EQ(devs->live_objects, 1);
  }
  EXPECT_EQ(devs->live_objects, 0);
  // Links are compared exactly: the device is listed as "Cam", so "cam" does not match and counts
  // as unplugged.
  EXPECT_EQ(resolve_source(DeviceChoice{"/dev/v4l/by-id/cam"}, services()).error().message,
            "that capture card or camera is no longer plugged in");
  // Only the code is scripted here, and the expected sentence contains its message as well. A
  // failed scan must not be reported as an unplugged device.
  devs->enum_error = static_cast<platform::HRESULT>(0x80070015u);
  EXPECT_EQ(resolve_source(DeviceChoice{"/dev/v4l/by-id/Cam"}, services()).error().message,
            "could not list capture cards or cameras (The device is not ready. (0x80070015))");
}

}  // namespace
}  // namespace commands
