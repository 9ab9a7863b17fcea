/*
 * Tests the device listing against a scripted device system and against V4L2 folders holding no
 * real device. The script sets the devices and the errors, and its object count shows whether the
 * records let go of what they own.
 */
#include <gtest/gtest.h>

#include "platform/fake/mf_devices.h"
#include "tamarin/devices.h"
#include "testsupport/support.h"

namespace tamarin {
namespace {

using platform::fake::DeviceScript;
using platform::fake::FakeDevice;

TEST(ListCaptureDevices, NamesLinksAndNumbering) {
  auto script = std::make_shared<DeviceScript>();
  // Four entries: one complete, one null, one with only a link and one with an empty name, so
  // three records are expected.
  script->devices = {
      FakeDevice{"Cam Link 4K", "\\\\?\\usb#vid_0fd9&pid_0066#a"},
      FakeDevice{{}, {}, true},
      FakeDevice{{}, "link-3"},
      FakeDevice{"", {}},
  };
  auto system = platform::fake::make_fake_device_system(script);
  {
    auto list = list_capture_devices(*system);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list.value.size(), 3u);
    EXPECT_EQ(list.value[0].name, "Cam Link 4K");
    EXPECT_EQ(list.value[0].symbolic_link, "\\\\?\\usb#vid_0fd9&pid_0066#a");
    // The null entry keeps its place in the numbering.
    EXPECT_EQ(list.value[1].name, "camera 3");
    EXPECT_EQ(list.value[1].symbolic_link, "link-3");
    EXPECT_EQ(list.value[2].name, "camera 4");
    EXPECT_EQ(list.value[2].symbolic_link, "");
    // One activation object for each record; the null entry made none.
    EXPECT_EQ(script->live_objects, 3);
  }
  // Dropping the records releases every activation object.
  EXPECT_EQ(script->live_objects, 0);
}

TEST(ListCaptureDevices, FailuresAndNone) {
  auto script = std::make_shared<DeviceScript>();
  auto system = platform::fake::make_fake_device_system(script);
  auto none = list_capture_devices(*system);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());

  script->enum_error = static_cast<platform::HRESULT>(0x80070015u);
  auto failed = list_capture_devices(*system);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status.text(), "The device is not ready. (0x80070015)");

  // Enumeration works again, so the next status can only come from creating the attributes.
  script->enum_error = platform::S_OK;
  script->create_attributes_error = platform::E_OUTOFMEMORY;
  EXPECT_EQ(list_capture_devices(*system).status.code, platform::E_OUTOFMEMORY);
}

TEST(ListCaptureDevices, V4l2FolderWithoutDevicesIsEmpty) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "video-not-a-node", "x");
  testsupport::write_file(dir / "null", "");
  auto system = platform::mf::open_v4l2_devices(dir.path().string());
  auto list = list_capture_devices(*system);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value.empty());
  // A regular file named like a node is not a device either.
  testsupport::write_file(dir / "video0", "x");
  // Uses the system opened before video0 was written.
  list = list_capture_devices(*system);
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list.value.empty());

  // A folder that is not there is an error, unlike one without devices.
  auto missing = platform::mf::open_v4l2_devices((dir / "missing").string());
  EXPECT_FALSE(list_capture_devices(*missing).ok());
}

}  // namespace
}  // namespace tamarin
