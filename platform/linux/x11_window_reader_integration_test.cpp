#include "platform/linux/x11_window_reader.h"

#include <gtest/gtest.h>

#include "platform/fake/x11_client.h"
#include "testsupport/support.h"

namespace platform::x11 {
namespace {

fake::X11TestWindow::Options options(int x, int y, int w, int h, uint32_t rgb) {
  fake::X11TestWindow::Options o;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.title = "solid";
  o.pid = 1;
  o.rgb = rgb;
  return o;
}

TEST(WindowReader, ReadsASolidWindowEvenWhenCovered) {
  testsupport::Xvfb xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.ok());
  fake::X11TestWindow w(xvfb.display(), options(10, 20, 64, 48, 0x3366CC));
  ASSERT_TRUE(w.ok());
  auto r = WindowReader::open(xvfb.display(), static_cast<uint64_t>(w.id()));
  ASSERT_TRUE(r.ok()) << r.status.text();
  auto& reader = *r.value;
  EXPECT_EQ(reader.width(), 64);
  EXPECT_EQ(reader.height(), 48);
  // A window drawn on top does not change what is read.
  fake::X11TestWindow cover(xvfb.display(), options(0, 0, 200, 200, 0xFF0000));
  w.fill(0x3366CC);
  std::vector<uint8_t> px(64 * 4 * 48);
  ASSERT_TRUE(reader.read_bgra(px.data(), 64 * 4).is_ok());
  // A local server shares memory with us; pictures do not cross the socket.
  EXPECT_TRUE(reader.uses_shared_memory());
  for (size_t i = 0; i < px.size(); i += 4) {
    ASSERT_EQ(px[i + 0], 0xCC) << i;
    ASSERT_EQ(px[i + 1], 0x66) << i;
    ASSERT_EQ(px[i + 2], 0x33) << i;
    ASSERT_EQ(px[i + 3], 0xFF) << i;
  }
  // A change is reported as damage.
  reader.wait(0);
  w.fill_rect(0, 0, 8, 8, 0x00FF00);
  bool damaged = testsupport::eventually([&] { return reader.wait(20).damaged; }, std::chrono::seconds(5));
  EXPECT_TRUE(damaged);
  ASSERT_TRUE(reader.read_bgra(px.data(), 64 * 4).is_ok());
  EXPECT_EQ(px[1], 0xFF);
  EXPECT_EQ(px[2], 0x00);

  // A resize is reported with the new size.
  w.resize(100, 30);
  bool resized = testsupport::eventually([&] { return reader.wait(20).resized; }, std::chrono::seconds(5));
  EXPECT_TRUE(resized);
  EXPECT_EQ(reader.width(), 100);
  EXPECT_EQ(reader.height(), 30);
  px.assign(100 * 4 * 30, 0);
  EXPECT_TRUE(reader.read_bgra(px.data(), 100 * 4).is_ok());

  // The window closing ends the reading without harm.
  w.destroy();
  bool closed = testsupport::eventually([&] { return reader.wait(20).closed; }, std::chrono::seconds(5));
  EXPECT_TRUE(closed);
  EXPECT_FALSE(reader.read_bgra(px.data(), 100 * 4).is_ok());
}

// A picture drawn in bands from the top: a read between two bands holds the
// bands drawn so far, and the bands after it still count as the same picture
// arriving, up to the bottom band that completes it.
TEST(WindowReader, BandsAfterAReadCarryOnThePicture) {
  testsupport::Xvfb xvfb("1280x800x24");
  ASSERT_TRUE(xvfb.ok());
  fake::X11TestWindow w(xvfb.display(), options(0, 0, 64, 60, 0));
  ASSERT_TRUE(w.ok());
  auto r = WindowReader::open(xvfb.display(), static_cast<uint64_t>(w.id()));
  ASSERT_TRUE(r.ok()) << r.status.text();
  auto& reader = *r.value;
  std::vector<uint8_t> px(64 * 4 * 60);
  ASSERT_TRUE(reader.read_bgra(px.data(), 64 * 4).is_ok());
  while (reader.wait(50).damaged) {
  }
  auto next = [&] {
    WindowReader::Events ev;
    testsupport::eventually([&] { return (ev = reader.wait(20)).damaged; }, std::chrono::seconds(5));
    return ev;
  };
  w.fill_rect(0, 0, 64, 20, 0x101010);
  auto ev = next();
  EXPECT_TRUE(ev.drawing);
  EXPECT_EQ(ev.drawn_rows, 20);
  EXPECT_FALSE(ev.completed);
  // The second band is drawn before the read (the read holds it, so it is
  // not reported), the third after it.
  w.fill_rect(0, 20, 64, 20, 0x202020);
  ASSERT_TRUE(reader.read_bgra(px.data(), 64 * 4).is_ok());
  EXPECT_EQ(px[size_t(30 * 64 * 4)], 0x20);
  w.fill_rect(0, 40, 64, 10, 0x303030);
  ev = next();
  EXPECT_TRUE(ev.drawing);
  EXPECT_EQ(ev.drawn_rows, 50);
  w.fill_rect(0, 50, 64, 10, 0x404040);
  ev = next();
  EXPECT_FALSE(ev.drawing);
  EXPECT_TRUE(ev.completed);
}

TEST(WindowReader, RefusesWhatIsNoWindow) {
  testsupport::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  EXPECT_FALSE(WindowReader::open(xvfb.display(), 0).ok());
  EXPECT_FALSE(WindowReader::open(xvfb.display(), 0x7fffff0).ok());
  EXPECT_FALSE(WindowReader::open(":65000", 1).ok());
}

}  // namespace
}  // namespace platform::x11
