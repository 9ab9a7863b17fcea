// The V4L2 capture reader on a machine without cameras: listing finds nothing
// where there is nothing, activation fails cleanly on what is not a device, and
// the picture conversions give the colours they should.

#include <linux/videodev2.h>

#include <gtest/gtest.h>

#include "platform/linux/v4l2_convert.h"
#include "platform/mf_reader.h"
#include "testsupport/support.h"

namespace platform::mf {
namespace {

// The names look like video nodes but are regular files, one of them empty, and the last has no
// number after the prefix. None may be listed, and meeting them must leave the enumeration
// successful with an empty list rather than turn it into an error.
TEST(V4l2Devices, AFolderOfPlainFilesListsNothing) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "video0", "not a device");
  testsupport::write_file(dir / "video1", "");
  testsupport::write_file(dir / "videox", "");
  auto system = open_v4l2_devices(dir.path().string());
  auto attributes = system->create_attributes(1);
  ASSERT_TRUE(attributes.ok());
  EXPECT_TRUE(attributes.value->set_string(DeviceAttribute::SourceType, kSourceTypeVideoCapture));
  auto found = system->enum_device_sources(*attributes.value);
  ASSERT_TRUE(found.ok()) << found.status.text();
  EXPECT_TRUE(found.value.empty());
}

// Runs against the host's real devices, so only the status can be checked; the length of the list
// depends on the machine.
TEST(V4l2Devices, TheMachinesOwnListAnswers) {
  auto system = open_v4l2_devices();
  auto attributes = system->create_attributes(1);
  EXPECT_TRUE(attributes.value->set_string(DeviceAttribute::SourceType, kSourceTypeVideoCapture));
  auto found = system->enum_device_sources(*attributes.value);
  EXPECT_TRUE(found.ok()) << found.status.text();  // however many cameras it has
}

// Creating the activation object must work for any path, since it is used here without a check;
// the failure has to come from activate_object, with both a code and a readable message.
TEST(V4l2Activate, WhatIsNotACaptureDeviceDoesNotActivate) {
  testsupport::TempDir dir;
  testsupport::write_file(dir / "video0", "plain file");
  struct Case {
    const char* name;
    std::string path;
    HRESULT want;
    const char* want_text;
  };
  // The first two paths exist but are the wrong kind of thing and share one code and text. The
  // third is never created in the temporary folder, so it must be reported as missing instead.
  const Case cases[] = {
      {"a character device that is not video", "/dev/null", static_cast<HRESULT>(0x80070019u), "is not a video device"},
      {"a plain file", (dir / "video0").string(), static_cast<HRESULT>(0x80070019u), "is not a video device"},
      {"nothing there", (dir / "video9").string(), static_cast<HRESULT>(0x80070002u), "No such file"},
  };
  for (const Case& c : cases) {
    auto activate = v4l2_activate(c.path, "Nothing", c.path);
    auto source = activate->activate_object();
    EXPECT_FALSE(source.ok()) << c.name;
    EXPECT_FALSE(source.value) << c.name;
    EXPECT_EQ(source.status.code, c.want) << c.name << ": " << source.status.text();
    EXPECT_NE(source.status.message.find(c.want_text), std::string::npos) << c.name << ": " << source.status.text();
    // A failed activation must leave the object usable: shutting it down still succeeds, and the
    // friendly name given at creation can still be read afterwards.
    EXPECT_TRUE(activate->shutdown_object().is_ok());
    auto name = activate->get_allocated_string(DeviceAttribute::FriendlyName);
    EXPECT_EQ(name.value, "Nothing");
  }
}

TEST(ReaderApi, AReaderNeedsASource) {
  auto reader = reader_api().create_source_reader_from_media_source(nullptr, nullptr);
  EXPECT_EQ(reader.status.code, E_POINTER);
}

// Values keep the type they were stored with. Reading a 32-bit entry as 64-bit is a type error,
// not a widening, and that error is distinct from the one for a key never set.
TEST(MediaType, TypedAttributes) {
  MediaType t;
  EXPECT_TRUE(t.set_uint32(MediaKey::Subtype, MFVideoFormat_NV12));
  EXPECT_TRUE(t.set_uint64(MediaKey::FrameSize, pack_2x32(1920, 1080)));
  EXPECT_EQ(t.get_uint32(MediaKey::Subtype).value, MFVideoFormat_NV12);
  // Width sits in the high half and height in the low half, so 1920 by 1080 packs to
  // 8246337209400. The cast comes before the shift because shifting a 32-bit value by 32 is
  // undefined.
  EXPECT_EQ(t.get_uint64(MediaKey::FrameSize).value, (uint64_t(1920) << 32) | 1080);
  EXPECT_EQ(t.get_uint64(MediaKey::Subtype).status.code, MF_E_INVALIDTYPE);
  EXPECT_EQ(t.get_uint32(MediaKey::FrameRate).status.code, MF_E_ATTRIBUTENOTFOUND);
}

// ---------------------------------------------------------------------------
// Conversions

struct Bgr {
  // Members follow the byte order in memory, so a braced colour lists blue first: {20, 10, 250} is
  // a red.
  int b, g, r;
};

// Expects rows with no padding between them and x and y inside the picture. With width 4, pixel
// (1, 1) starts at byte (1 * 4 + 1) * 4 = 20; the fourth byte of the pixel is ignored.
Bgr at(const std::vector<uint8_t>& bgrx, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = &bgrx[(size_t(y) * width + x) * 4];
  return {p[0], p[1], p[2]};
}

void expect_near(Bgr got, Bgr want, int tolerance, const char* name) {
  EXPECT_NEAR(got.b, want.b, tolerance) << name << " blue";
  EXPECT_NEAR(got.g, want.g, tolerance) << name << " green";
  EXPECT_NEAR(got.r, want.r, tolerance) << name << " red";
}

TEST(V4l2Convert, PackedAndPlanarFormats) {
  constexpr uint32_t w = 4, h = 2;
  struct Case {
    const char* name;
    uint32_t format;
    std::vector<uint8_t> src;
    Bgr want;  // every pixel
    // YUV formats are allowed 2 for rounding in the colour arithmetic; RGB formats only reorder
    // bytes and must match exactly.
    int tolerance;
  };
  // Limited-range white (Y 235, neutral chroma) and a pure red in RGB orders.
  std::vector<uint8_t> yuyv, uyvy, nv12(w * h + w * h / 2, 128), i420(w * h + w * h / 2, 128);
  // Each pass adds four bytes that cover two pixels sharing one chroma pair, so 4 passes give the
  // 16 bytes of a 4x2 picture.
  for (uint32_t i = 0; i < w * h / 2; ++i) {
    yuyv.insert(yuyv.end(), {235, 128, 235, 128});
    uyvy.insert(uyvy.end(), {128, 235, 128, 235});
  }
  // Only the first 8 of the 12 bytes are luma; the last 4 keep the neutral 128 they were built
  // with.
  std::fill(nv12.begin(), nv12.begin() + w * h, 235);
  std::fill(i420.begin(), i420.begin() + w * h, 235);
  std::vector<uint8_t> rgb24, bgr24, xbgr32, xrgb32;
  // One colour, red 250, green 10, blue 20, in four byte orders. The three values differ, so any
  // swapped channels show up.
  for (uint32_t i = 0; i < w * h; ++i) {
    rgb24.insert(rgb24.end(), {250, 10, 20});
    bgr24.insert(bgr24.end(), {20, 10, 250});
    xbgr32.insert(xbgr32.end(), {20, 10, 250, 0});
    xrgb32.insert(xrgb32.end(), {0, 250, 10, 20});
  }
  const Case cases[] = {
      {"YUYV", V4L2_PIX_FMT_YUYV, yuyv, {255, 255, 255}, 2},
      {"UYVY", V4L2_PIX_FMT_UYVY, uyvy, {255, 255, 255}, 2},
      {"NV12", V4L2_PIX_FMT_NV12, nv12, {255, 255, 255}, 2},
      {"I420", V4L2_PIX_FMT_YUV420, i420, {255, 255, 255}, 2},
      {"RGB24", V4L2_PIX_FMT_RGB24, rgb24, {20, 10, 250}, 0},
      {"BGR24", V4L2_PIX_FMT_BGR24, bgr24, {20, 10, 250}, 0},
      {"XBGR32", V4L2_PIX_FMT_XBGR32, xbgr32, {20, 10, 250}, 0},
      {"XRGB32", V4L2_PIX_FMT_XRGB32, xrgb32, {20, 10, 250}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_NE(v4l2::subtype_for(c.format), 0u) << c.name;
    // The filler 7 matches no expected channel, so a pixel the conversion leaves unwritten fails
    // the comparison.
    std::vector<uint8_t> out(w * h * 4, 7);
    ASSERT_TRUE(v4l2::convert_to_bgrx(c.format, c.src.data(), c.src.size(), 0, w, h, out.data(), w * 4)) << c.name;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) expect_near(at(out, w, x, y), c.want, c.tolerance, c.name);
    // One byte short of a picture is refused.
    EXPECT_FALSE(v4l2::convert_to_bgrx(c.format, c.src.data(), c.src.size() - 1, 0, w, h, out.data(), w * 4)) << c.name;
  }
}

TEST(V4l2Convert, RowsWithPaddingAndWhatCannotBeConverted) {
  constexpr uint32_t w = 2, h = 2, bpl = 8;  // YUYV rows of 4 bytes padded to 8
  // Row 0 is white and row 1 black, each followed by four padding bytes of 1. A converter that
  // ignored the row length would take row 1 from the padding and not get black.
  std::vector<uint8_t> src = {235, 128, 235, 128, 1, 1, 1, 1, 16, 128, 16, 128, 1, 1, 1, 1};
  std::vector<uint8_t> out(w * h * 4);
  ASSERT_TRUE(v4l2::convert_to_bgrx(V4L2_PIX_FMT_YUYV, src.data(), src.size(), bpl, w, h, out.data(), w * 4));
  // Column 1 takes its luma from the second Y of the YUYV group, at byte 2 of the row.
  expect_near(at(out, w, 1, 0), {255, 255, 255}, 2, "white row");
  expect_near(at(out, w, 1, 1), {0, 0, 0}, 2, "black row");

  EXPECT_EQ(v4l2::subtype_for(V4L2_PIX_FMT_H264), 0u);
  EXPECT_FALSE(v4l2::convert_to_bgrx(V4L2_PIX_FMT_H264, src.data(), src.size(), 0, w, h, out.data(), w * 4));
  // Two pixels need 8 output bytes per row, so a stride of 7 must be refused.
  EXPECT_FALSE(v4l2::convert_to_bgrx(V4L2_PIX_FMT_YUYV, src.data(), src.size(), bpl, w, h, out.data(), w * 4 - 1));
}

TEST(V4l2Convert, MotionJpeg) {
  if (!testsupport::have_program("convert")) GTEST_SKIP() << "needs ImageMagick to make a JPEG";
  testsupport::TempDir dir;
  auto made = testsupport::run({"convert", "-size", "16x8", "xc:#FF0000", "-quality", "95", (dir / "red.jpg").string()},
                               std::chrono::seconds(20));
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string jpeg = testsupport::read_file(dir / "red.jpg");
  // Points into the string's own storage, so jpeg has to stay alive and unchanged for the rest of
  // the test.
  const auto* data = reinterpret_cast<const uint8_t*>(jpeg.data());
  EXPECT_EQ(v4l2::subtype_for(V4L2_PIX_FMT_MJPEG), MFVideoFormat_MJPG);
  std::vector<uint8_t> out(16 * 8 * 4);
  ASSERT_TRUE(v4l2::convert_to_bgrx(V4L2_PIX_FMT_MJPEG, data, jpeg.size(), 0, 16, 8, out.data(), 16 * 4));
  // Samples the middle of the picture; the wider tolerance of 12 allows for JPEG being lossy.
  expect_near(at(out, 16, 8, 4), {0, 0, 255}, 12, "red");
  // A picture of another size than the mode, and one cut short, are refused.
  EXPECT_FALSE(v4l2::convert_to_bgrx(V4L2_PIX_FMT_MJPEG, data, jpeg.size(), 0, 8, 8, out.data(), 16 * 4));
  EXPECT_FALSE(v4l2::convert_to_bgrx(V4L2_PIX_FMT_MJPEG, data, 20, 0, 16, 8, out.data(), 16 * 4));
  // A picture cut in the middle of its data decodes or not, but quietly: the
  // engine writes nothing to standard error.
  testing::internal::CaptureStderr();
  // The result is dropped on purpose, as either answer is acceptable. The capture redirects the
  // process's error descriptor, so output from a C library would be caught too.
  v4l2::convert_to_bgrx(V4L2_PIX_FMT_MJPEG, data, jpeg.size() - 40, 0, 16, 8, out.data(), 16 * 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace platform::mf
