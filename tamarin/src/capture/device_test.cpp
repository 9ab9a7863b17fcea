// Opening capture devices (mode reading, the mode choice, every failing step)
// and the reader thread on a scripted device.

#include "tamarin/src/capture/device.h"

#include <gtest/gtest.h>

#include "platform/fake/mf_devices.h"
#include "platform/fake/mf_reader.h"
#include "platform/gpu_fake.h"
#include "tamarin/devices.h"
#include "tamarin/media/adapters.h"

namespace tamarin::media {
namespace {

namespace fake = platform::fake;
using fake::ReaderCall;
using fake::ScriptedRead;
using platform::E_FAIL;
using platform::E_POINTER;
using platform::HRESULT;

// With the default denominator of 1, num is the whole frame rate.
std::shared_ptr<mf::MediaType> mode_type(uint32_t w, uint32_t h, uint32_t num, uint32_t den = 1) {
  return fake::video_mode_type(w, h, num, den);
}

TEST(ReadMode, SizesAndRates) {
  struct Case {
    const char* name;
    std::shared_ptr<mf::MediaType> type;
    std::optional<VideoMode> want;
  };
  auto no_rate = std::make_shared<mf::MediaType>();
  EXPECT_TRUE(no_rate->set_uint64(mf::MediaKey::FrameSize, mf::pack_2x32(640, 480)));
  auto no_size = std::make_shared<mf::MediaType>();
  EXPECT_TRUE(no_size->set_uint64(mf::MediaKey::FrameRate, mf::pack_2x32(30, 1)));
  // Copied from a valid type, so the rate stays readable and only the kind of the size value can
  // make the mode unreadable.
  auto wrong_kind = std::make_shared<mf::MediaType>(*mode_type(640, 480, 30));
  EXPECT_TRUE(wrong_kind->set_uint32(mf::MediaKey::FrameSize, 7));  // not a 64-bit value
  // The rate is numerator over denominator: 30000/1001 is 29.97 and reads as 30, and 59/2 is 29.5
  // and also reads as 30. A zero numerator still gives a mode, while a zero denominator gives
  // none.
  const Case cases[] = {
      {"29.97 reads as 30", mode_type(1920, 1080, 30000, 1001), VideoMode{1920, 1080, 30}},
      {"23.976 reads as 24", mode_type(1280, 720, 24000, 1001), VideoMode{1280, 720, 24}},
      {"a half rounds up", mode_type(640, 480, 59, 2), VideoMode{640, 480, 30}},
      {"a zero rate is a mode", mode_type(640, 480, 0, 1), VideoMode{640, 480, 0}},
      {"the largest rate", mode_type(8, 8, 0xFFFFFFFFu, 1), VideoMode{8, 8, 0xFFFFFFFFu}},
      {"no rate", no_rate, std::nullopt},
      {"no size", no_size, std::nullopt},
      {"size of the wrong kind", wrong_kind, std::nullopt},
      {"zero width", mode_type(0, 480, 30), std::nullopt},
      {"zero height", mode_type(640, 0, 30), std::nullopt},
      {"zero denominator", mode_type(640, 480, 30, 0), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_mode(*c.type), c.want) << c.name;
}

TEST(ChooseMode, Table) {
  struct Case {
    const char* name;
    std::vector<VideoMode> modes;
    std::optional<size_t> want;
  };
  // In the first row 1920x1080 and 3840x2160 both count as 2,073,600 pixels because of the cap, so
  // 1280x720 with 921,600 loses in spite of its 60 fps. The rates tie at 30, and the smaller real
  // width picks index 0.
  const Case cases[] = {
      {"capped areas and rates equal: the smaller real width",
       {{1920, 1080, 30}, {3840, 2160, 30}, {1280, 720, 60}},
       0},
      {"the same, 4K listed first", {{3840, 2160, 30}, {1920, 1080, 30}}, 1},
      {"only the 30 fps mode is above 23", {{1920, 1080, 15}, {1280, 720, 30}}, 1},
      {"24 counts as above 23, 23 does not", {{1920, 1080, 23}, {640, 480, 24}}, 1},
      {"only slow modes: the largest capped area", {{640, 480, 15}, {1920, 1080, 15}, {1280, 720, 15}}, 1},
      {"equal areas: the higher rate", {{1280, 720, 30}, {1280, 720, 60}, {1280, 720, 50}}, 1},
      {"area before rate", {{1280, 720, 120}, {1920, 1080, 30}}, 1},
      {"capping: 2560x1440 and 1920x1080 tie on area, rate decides", {{1920, 1080, 30}, {2560, 1440, 60}}, 1},
      {"equal in everything: the last listed", {{1280, 720, 30}, {1280, 720, 30}, {1280, 720, 30}}, 2},
      {"one mode", {{320, 240, 5}}, 0},
      {"none", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_mode(c.modes), c.want) << c.name;
}

// A scripted camera with what is needed to open it. The activation object and the reader API are
// both built from cam, so cam has to stay the first member. Tests fill the script before calling
// open().
struct Opened {
  std::shared_ptr<fake::ReaderScript> cam = std::make_shared<fake::ReaderScript>();
  std::shared_ptr<mf::Activate> activate = fake::make_fake_camera(cam);
  fake::FakeReaderApi api{cam};
  platform::Outcome<CaptureDevice> open() { return open_capture_device(*activate, api); }
};

TEST(OpenCaptureDevice, ChoosesTheModeAndSetsTheReaderUp) {
  Opened o;
  auto no_rate = std::make_shared<mf::MediaType>();
  EXPECT_TRUE(no_rate->set_uint64(mf::MediaKey::FrameSize, mf::pack_2x32(3840, 2160)));
  // 1920x1080 at 15 fps falls out because other modes are above 23, the type without a rate is no
  // mode, and 60 fps beats 30 at 1280x720. The last entry would win on area, but it stands behind
  // the null one.
  o.cam->native_types = {
      mode_type(1920, 1080, 15), no_rate, mode_type(1280, 720, 60),
      mode_type(1280, 720, 30),  nullptr, mode_type(1920, 1080, 60)};  // the null entry ends the list
  auto d = o.open();
  ASSERT_TRUE(d.ok()) << d.status.text();
  EXPECT_EQ(d.value.width, 1280u);
  EXPECT_EQ(d.value.height, 720u);
  EXPECT_EQ(d.value.fps, 60u);
  EXPECT_FALSE(d.value.bottom_up);
  ASSERT_TRUE(d.value.reader);
  // Indices 0 to 3 give types and index 4 gives the null entry, where the asking stops.
  EXPECT_EQ(o.cam->native_type_calls, 5);
  EXPECT_EQ(o.cam->advanced_processing, 1u);
  EXPECT_TRUE(o.cam->stream_selected);
  // The order matters: first the native mode, then the output format.
  ASSERT_EQ(o.cam->set_types.size(), 2u);
  // The chosen type has index 2 among the native types but 1 among the usable modes, as the type
  // without a rate stands before it. Mixing up the two indices would set the wrong type here.
  EXPECT_EQ(read_mode(o.cam->set_types[0]), (VideoMode{1280, 720, 60}));
  EXPECT_EQ(o.cam->set_types[1].get_uint32(mf::MediaKey::MajorType).value, mf::MFMediaType_Video);
  EXPECT_EQ(o.cam->set_types[1].get_uint32(mf::MediaKey::Subtype).value, mf::MFVideoFormat_RGB32);
  // The output request names only the format; the size was settled by the native type set before
  // it.
  EXPECT_FALSE(o.cam->set_types[1].has(mf::MediaKey::FrameSize));
}

TEST(OpenCaptureDevice, DeliveredModeAndRowOrderComeFromTheCurrentType) {
  struct Case {
    const char* name;
    std::shared_ptr<mf::MediaType> current;
    VideoMode want;
    bool bottom_up;
  };
  auto negative = mode_type(1280, 720, 25);
  // The stride is a signed number kept in an unsigned 32-bit value. Its size, 5120, is one row of
  // 1280 pixels at 4 bytes, and the minus sign says that the rows run bottom-up.
  EXPECT_TRUE(negative->set_uint32(mf::MediaKey::DefaultStride, uint32_t(-5120)));
  auto positive = mode_type(1280, 720, 25);
  EXPECT_TRUE(positive->set_uint32(mf::MediaKey::DefaultStride, 5120));
  // Has a stride but neither size nor rate: the mode falls back to the chosen native one, while
  // the row order is still taken from this type.
  auto without_mode = std::make_shared<mf::MediaType>();
  EXPECT_TRUE(without_mode->set_uint32(mf::MediaKey::DefaultStride, uint32_t(-1)));
  const Case cases[] = {
      {"negative stride", negative, {1280, 720, 25}, true},
      {"positive stride", positive, {1280, 720, 25}, false},
      {"no stride is top-down", mode_type(800, 600, 50), {800, 600, 50}, false},
      {"no mode: the chosen one", without_mode, {1920, 1080, 30}, true},
  };
  for (const Case& c : cases) {
    Opened o;
    o.cam->native_types = {mode_type(1920, 1080, 30)};
    o.cam->current_type = c.current;
    auto d = o.open();
    ASSERT_TRUE(d.ok()) << c.name;
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((VideoMode{d.value.width, d.value.height, d.value.fps}), c.want) << c.name;
    EXPECT_EQ(d.value.bottom_up, c.bottom_up) << c.name;
  }
}

TEST(OpenCaptureDevice, EveryFailingStepEndsTheOpenWithItsStatus) {
  constexpr HRESULT kCode = static_cast<HRESULT>(0xC00D3E85u);
  struct Case {
    const char* name;
    ReaderCall call;
    int skip;
    bool null_object;
    HRESULT want;
  };
  // A call that succeeds without giving an object must fail the open too, with E_POINTER in place
  // of kCode. Asking for a native type is left out, because its failure ends the list of modes and
  // not the open.
  const Case cases[] = {
      {"activate", ReaderCall::ActivateObject, 0, false, kCode},
      {"activate without a source", ReaderCall::ActivateObject, 0, true, E_POINTER},
      {"attributes", ReaderCall::CreateAttributes, 0, false, kCode},
      {"attributes missing", ReaderCall::CreateAttributes, 0, true, E_POINTER},
      {"reader", ReaderCall::CreateSourceReader, 0, false, kCode},
      {"reader missing", ReaderCall::CreateSourceReader, 0, true, E_POINTER},
      {"native type", ReaderCall::SetCurrentMediaType, 0, false, kCode},
      {"output type made", ReaderCall::CreateMediaType, 0, false, kCode},
      {"output type missing", ReaderCall::CreateMediaType, 0, true, E_POINTER},
      {"output type set", ReaderCall::SetCurrentMediaType, 1, false, kCode},
      {"current type", ReaderCall::GetCurrentMediaType, 0, false, kCode},
      {"current type missing", ReaderCall::GetCurrentMediaType, 0, true, E_POINTER},
      {"stream selection", ReaderCall::SetStreamSelection, 0, false, kCode},
  };
  for (const Case& c : cases) {
    Opened o;
    o.cam->native_types = {mode_type(1280, 720, 30)};
    // The skip count lets earlier calls of the same kind pass: with 1, setting the native type
    // works and setting the output type fails.
    o.cam->faults.push_back({c.call, kCode, c.null_object, c.skip, -1});
    auto d = o.open();
    EXPECT_FALSE(d.ok()) << c.name;
    EXPECT_EQ(d.status.code, c.want) << c.name << ": " << d.status.text();
    EXPECT_FALSE(d.value.reader) << c.name;
    EXPECT_EQ(o.cam->live_readers, 0) << c.name << ": objects made so far are released";
  }
}

TEST(OpenCaptureDevice, NoUsableModeIsItsOwnFailure) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<mf::MediaType>> natives;
    int fail_native_at;  // -1: no failure
  };
  // In the last row the null entry at index 0 ends the list, so the good mode behind it is not
  // reached.
  const Case cases[] = {
      {"no types", {}, -1},
      {"only types without a mode", {mode_type(0, 480, 30), mode_type(640, 480, 30, 0)}, -1},
      {"the first native type fails", {mode_type(1280, 720, 30)}, 0},
      {"the first entry is empty", {nullptr, mode_type(1280, 720, 30)}, -1},
  };
  for (const Case& c : cases) {
    Opened o;
    o.cam->native_types = c.natives;
    if (c.fail_native_at >= 0)
      o.cam->fail(ReaderCall::GetNativeMediaType, platform::mf::MF_E_NO_MORE_TYPES, c.fail_native_at);
    auto d = o.open();
    // Even where the native type call failed with a code of its own, the result is E_FAIL with the
    // fixed message: the failure only leaves the list of modes empty.
    EXPECT_EQ(d.status.code, E_FAIL) << c.name;
    EXPECT_EQ(d.status.message, kNoVideoMode) << c.name;
    EXPECT_EQ(d.status.text(), "the device offers no video mode with a size and a frame rate (0x80004005)") << c.name;
  }
}

TEST(OpenCaptureDevice, ANativeTypeFailureEndsTheListThere) {
  Opened o;
  o.cam->native_types = {mode_type(640, 480, 30), mode_type(1280, 720, 30), mode_type(1920, 1080, 30)};
  // The first two calls pass and the third fails, so 1920x1080 stays unseen and 1280x720 is the
  // best of the rest. The code here is a plain E_FAIL, not the one for the end of the types.
  o.cam->fail(ReaderCall::GetNativeMediaType, E_FAIL, 2);
  auto d = o.open();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value.width, 1280u);
}

TEST(OpenCaptureDevice, AsksForAtMost513NativeTypes) {
  Opened o;
  // Each type is 2 pixels wider than the one before, so the chosen width shows how far the list
  // was read. The widest, 640 + 599 * 2 = 1838, stays under 1920, so the area cap cannot cause a
  // tie.
  for (int i = 0; i < 600; ++i) o.cam->native_types.push_back(mode_type(640 + i * 2, 480, 30));
  auto d = o.open();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(o.cam->native_type_calls, 513);
  // Index 512 is the last one asked for, which gives 1664; reading all 600 types would give 1838.
  EXPECT_EQ(d.value.width, 640u + 512u * 2u);
}

TEST(OpenCaptureDevice, AListedDeviceOpensClosesAndOpensAgain) {
  auto cam = std::make_shared<fake::ReaderScript>();
  cam->native_types = {mode_type(1920, 1080, 60)};
  auto devices = std::make_shared<fake::DeviceScript>();
  // The listed device and the reader API below share one camera script, so its counters cover
  // both.
  devices->devices = {fake::FakeDevice{"Cam Link 4K", "link", false, cam}};
  auto system = fake::make_fake_device_system(devices);
  auto list = list_capture_devices(*system);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value.size(), 1u);
  DeviceInfo& info = list.value[0];

  fake::FakeReaderApi api(cam);
  auto first = open_capture_device(*info.activate, api);
  ASSERT_TRUE(first.ok()) << first.status.text();
  EXPECT_EQ(first.value.fps, 60u);
  // An activation object holds on to the source it made until it is shut down, so dropping the
  // reader alone would not free the device for the second open.
  close_capture_device(first.value, *info.activate);
  EXPECT_FALSE(first.value.reader);
  EXPECT_EQ(devices->shutdowns, 1);
  EXPECT_EQ(cam->source_shutdowns, 1);
  EXPECT_EQ(cam->live_readers, 0);
  EXPECT_EQ(cam->live_sources, 0);

  auto second = open_capture_device(*info.activate, api);
  ASSERT_TRUE(second.ok());
  // The second open made a new source after the first one was released.
  EXPECT_EQ(cam->live_sources, 1);
  EXPECT_EQ(second.value.width, 1920u);
}

TEST(OpenCaptureDevice, AnActivationObjectWithoutASourceFails) {
  auto devices = std::make_shared<fake::DeviceScript>();
  devices->devices = {fake::FakeDevice{"Plain", {}}};
  // The device system is a temporary, so the activation object in the record has to work after the
  // system is gone.
  auto list = list_capture_devices(*fake::make_fake_device_system(devices));
  ASSERT_EQ(list.value.size(), 1u);
  // The device has no camera script and activating it fails, so the default reader API is not
  // asked for a reader.
  auto d = open_capture_device(*list.value[0].activate);
  EXPECT_EQ(d.status.code, platform::E_NOTIMPL);
}

// ---------------------------------------------------------------------------
// The reader thread

constexpr uint32_t kW = 8, kH = 4;

// Everything one reader run needs: a fake GPU, a scripted camera, a manual clock and a handler
// that records what it is given. The device is made from machine and the textures from the device,
// so the order of these members matters. Tests queue reads first, then call run().
struct Reader {
  gpu::FakeGpu machine = gpu::FakeGpu::single(kVendorIntel);
  std::shared_ptr<gpu::Device> device = create_d3d_device(0, machine.system).value.device;
  std::shared_ptr<fake::ReaderScript> cam = std::make_shared<fake::ReaderScript>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<ProducerState> state = std::make_shared<ProducerState>();
  std::array<std::shared_ptr<gpu::Texture2D>, 2> textures{new_bgra_texture(*device, kW, kH).value,
                                                          new_bgra_texture(*device, kW, kH).value};
  std::vector<CapturedFrame> seen;
  std::vector<uint8_t> first_bytes;  // the first byte of each delivered picture's top row

  // The handler keeps a pointer to this object, so a Reader must stay where it was built.
  Reader() {
    cam->native_types = {mode_type(kW, kH, 30)};
    *state->sink.lock() = FrameHandlerFn([this](const CapturedFrame& f) {
      seen.push_back(f);
      // Taken during delivery, because the two textures are reused: by the end of a run the third
      // picture has overwritten the first.
      first_bytes.push_back(f.texture->data()[0]);
    });
  }
  DeviceReaderArgs args() {
    fake::FakeReaderApi api(cam);
    // The activation object and the API go away when args() ends; the reader in the arguments
    // outlives them.
    auto d = open_capture_device(*fake::make_fake_camera(cam), api);
    EXPECT_TRUE(d.ok()) << d.status.text();
    DeviceReaderArgs a;
    a.reader = d.value.reader;
    a.device = device;
    a.textures = textures;
    a.width = kW;
    a.height = kH;
    a.state = state;
    a.clock = clock;
    return a;
  }
  // Also checks the cleared flag, so each test that calls run() covers that promise.
  void run() {
    read_device_frames(args());
    EXPECT_FALSE(state->running.load());
  }
  void frame(uint8_t fill) { cam->reads.push_back(ScriptedRead::frame(kW, kH, fill)); }
  void fails(int n) {
    for (int i = 0; i < n; ++i)
      cam->reads.push_back(ScriptedRead::fail(platform::mf::MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED));
  }
};

TEST(ReadDeviceFrames, DeliversFramesIntoAlternatingTexturesUntilTheEnd) {
  Reader r;
  r.frame(10);
  // The gap takes no texture turn: 10 goes into texture 0, 20 into texture 1 and 30 into texture 0
  // again.
  r.cam->reads.push_back(ScriptedRead::no_sample());
  r.frame(20);
  r.frame(30);
  r.run();
  ASSERT_EQ(r.seen.size(), 3u);
  for (size_t i = 0; i < r.seen.size(); ++i) {
    EXPECT_EQ(r.seen[i].texture, r.textures[i % 2]) << i;
    EXPECT_EQ(r.seen[i].width, kW);
    EXPECT_EQ(r.seen[i].height, kH);
  }
  EXPECT_EQ(r.first_bytes, (std::vector<uint8_t>{10, 20, 30}));
  EXPECT_EQ(r.cam->reads_made, 5);  // three pictures, a gap, the end
  EXPECT_EQ(r.cam->locks, r.cam->unlocks);
  auto latest = r.state->latest_frame.lock();
  ASSERT_TRUE(latest->has_value());
  // The third picture, back in the first texture.
  EXPECT_EQ((*latest)->texture, r.textures[0]);
}

TEST(ReadDeviceFrames, CaptureTimesAreArrivalTimesOnTheCounter) {
  Reader r;
  r.frame(1);
  r.fails(2);  // two 20 ms pauses
  r.cam->reads.back().timestamp = 999;
  r.frame(2);
  r.cam->reads.back().timestamp = 5;  // the sample's own stamp is not used
  r.run();
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].time, 0);
  // The manual clock moves only through the reader's pauses here: 2 * 20 ms = 40 ms, which is
  // 400,000 units of 100 ns.
  EXPECT_EQ(r.seen[1].time, 400'000);
}

TEST(ReadDeviceFrames, StopsWhenTheRunningFlagIsCleared) {
  Reader r;
  r.cam->end_when_empty = false;  // the device would go on for ever
  for (int i = 0; i < 10; ++i) r.frame(uint8_t(i));
  // Captured by reference below; a handler holding its own shared pointer to the state would make
  // the state keep itself alive through its sink.
  auto state = r.state;
  *state->sink.lock() = FrameHandlerFn([&](const CapturedFrame& f) {
    r.seen.push_back(f);
    if (r.seen.size() == 3) state->running.store(false);
  });
  r.run();
  EXPECT_EQ(r.seen.size(), 3u);
  // The flag is looked at again before a fourth read, so seven scripted pictures stay unread.
  EXPECT_EQ(r.cam->reads_made, 3);
}

TEST(ReadDeviceFrames, ReadFailuresInARow) {
  struct Case {
    const char* name;
    int failures_before;
    size_t want_frames;
    int want_reads;
  };
  // 29 failures, the picture and the end of the stream make 31 reads. With 30 failures the reader
  // gives up at the limit, and the picture queued behind them is never read.
  const Case cases[] = {
      {"29 failures then a picture keep it going", 29, 1, 31},
      {"30 failures end it", 30, 0, 30},
  };
  for (const Case& c : cases) {
    Reader r;
    r.fails(c.failures_before);
    r.frame(7);
    r.run();
    EXPECT_EQ(r.seen.size(), c.want_frames) << c.name;
    EXPECT_EQ(r.cam->reads_made, c.want_reads) << c.name;
  }
}

TEST(ReadDeviceFrames, AGapOrADroppedPictureResetsTheFailureCount) {
  struct Case {
    const char* name;
    ScriptedRead between;
  };
  // One picture takes 8 * 4 * 4 = 128 bytes, so 127 is one byte short and the picture is dropped.
  ScriptedRead short_flat = ScriptedRead::flat(kW * kH * 4 - 1, 9);
  const Case cases[] = {
      {"no sample", ScriptedRead::no_sample()},
      {"a sample smaller than one picture", short_flat},
  };
  for (const Case& c : cases) {
    Reader r;
    r.fails(29);
    r.cam->reads.push_back(c.between);
    // 58 failures in all but never more than 29 in a row, so the picture after them arrives only
    // if the read in between reset the count.
    r.fails(29);
    r.frame(5);
    r.run();
    ASSERT_EQ(r.seen.size(), 1u) << c.name;
    EXPECT_EQ(r.first_bytes[0], 5) << c.name;
  }
}

TEST(ReadDeviceFrames, UploadPaths) {
  struct Case {
    const char* name;
    ScriptedRead read;
    std::optional<ReaderCall> fault;
    bool delivered;
    std::vector<uint8_t> want_row_starts;  // the first byte of each texture row
  };
  ScriptedRead wide = ScriptedRead::frame(kW, kH, 0);
  // Rows of 32 picture bytes and 16 of padding, 48 in all. Row 1 starts at byte 48 with 41; a copy
  // that ignored the pitch would take it from byte 32, where the padding holds 0.
  wide.bytes.assign(size_t(kW * 4 + 16) * kH, 0);
  for (uint32_t y = 0; y < kH; ++y) wide.bytes[size_t(kW * 4 + 16) * y] = uint8_t(40 + y);
  wide.pitch = int32_t(kW * 4 + 16);
  ScriptedRead narrow = ScriptedRead::frame(kW, kH, 3);
  // 28 bytes from row to row cannot hold the 32 bytes of a picture row.
  narrow.pitch = int32_t(kW * 4 - 4);
  ScriptedRead flat_ok = ScriptedRead::flat(kW * kH * 4 + 100, 6);
  ScriptedRead flat_short = ScriptedRead::flat(kW * kH * 4 + 100, 6);
  // The buffer has 228 bytes but says that only 127 are in use; the length in use decides, not the
  // size of the buffer.
  flat_short.current_length = kW * kH * 4 - 1;
  const Case cases[] = {
      {"top-down rows with a wider pitch", wide, {}, true, {40, 41, 42, 43}},
      {"bottom-up rows are flipped", ScriptedRead::bottom_up_rows(kW, kH), {}, true, {0, 1, 2, 3}},
      {"a pitch narrower than a row", narrow, {}, false, {}},
      {"no 2-D access, long enough", flat_ok, {}, true, {6, 6, 6, 6}},
      {"no 2-D access, too short", flat_short, {}, false, {}},
      {"contiguous buffer fails", ScriptedRead::frame(kW, kH, 1), ReaderCall::ConvertToContiguousBuffer, false, {}},
      {"2-D lock fails", ScriptedRead::frame(kW, kH, 1), ReaderCall::Lock2D, false, {}},
      {"lock fails", ScriptedRead::flat(kW * kH * 4, 1), ReaderCall::Lock, false, {}},
  };
  for (const Case& c : cases) {
    Reader r;
    r.cam->reads.push_back(c.read);
    if (c.fault) r.cam->fail(*c.fault);
    r.run();
    EXPECT_EQ(r.seen.size(), c.delivered ? 1u : 0u) << c.name;
    // Holds for dropped pictures too: a buffer that was locked is unlocked on each path, and a
    // lock that failed is not undone.
    EXPECT_EQ(r.cam->locks, r.cam->unlocks) << c.name;
    if (!c.delivered) continue;
    const gpu::Texture2D& t = *r.textures[0];
    std::vector<uint8_t> starts;
    // Rows are found by the texture's own pitch, which need not equal the 32 bytes of picture
    // data.
    for (uint32_t y = 0; y < kH; ++y) starts.push_back(t.data()[size_t(y) * t.row_pitch()]);
    EXPECT_EQ(starts, c.want_row_starts) << c.name;
  }
}

TEST(ReadDeviceFrames, ADroppedPictureKeepsTheTextureTurn) {
  Reader r;
  r.frame(1);
  r.cam->reads.push_back(ScriptedRead::flat(3, 0));  // dropped
  r.frame(2);
  r.run();
  ASSERT_EQ(r.seen.size(), 2u);
  EXPECT_EQ(r.seen[0].texture, r.textures[0]);
  // Had the dropped picture used up a turn, this one would be in texture 0 again.
  EXPECT_EQ(r.seen[1].texture, r.textures[1]);
}

TEST(ReadDeviceFrames, WithoutAnImmediateContextEndsAtOnceAndClearsTheFlag) {
  Reader r;
  r.frame(1);
  auto a = r.args();
  // Set after args(), so that only the reader itself can meet the fault.
  r.machine.faults->fail(gpu::Call::GetImmediateContext);
  read_device_frames(std::move(a));
  EXPECT_FALSE(r.state->running.load());
  // The context is fetched before the first read, so the queued picture is left alone.
  EXPECT_EQ(r.cam->reads_made, 0);
}

TEST(ReadDeviceFrames, AnEmptyOrPoisonedSinkStillFillsTheLatestFrame) {
  // Both cases leave the reader without a handler to call: one sink is emptied, the other
  // poisoned.
  for (bool poison : {false, true}) {
    Reader r;
    if (poison)
      r.state->sink.poison_for_test();
    else
      r.state->sink.lock()->reset();
    r.frame(1);
    r.run();
    EXPECT_TRUE(r.seen.empty());
    // The latest frame has a lock of its own, apart from the sink's, and is filled whether or not
    // a handler was called.
    auto latest = r.state->latest_frame.lock();
    EXPECT_TRUE(latest->has_value()) << poison;
  }
}

TEST(ReadDeviceFrames, UploadFailureDropsThePicture) {
  Reader r;
  r.frame(1);
  r.frame(2);
  auto a = r.args();
  // Only the first upload fails. Picture 1 is lost without using its turn, so picture 2 still goes
  // into texture 0.
  r.machine.faults->add({gpu::Call::UpdateSubresource, E_FAIL, false, 0, 1, std::nullopt});
  read_device_frames(std::move(a));
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.first_bytes[0], 2);
  EXPECT_EQ(r.seen[0].texture, r.textures[0]);
}

TEST(StartDeviceReader, RunsOnItsOwnThreadUntilTheEnd) {
  Reader r;
  for (int i = 0; i < 4; ++i) r.frame(uint8_t(i));
  auto handle = start_device_reader(r.args());
  ASSERT_TRUE(handle.ok());
  EXPECT_EQ(handle.value().name(), "tamarin-device");
  // The join comes before seen is read, because the handler fills that vector on the reader
  // thread. An empty result means that the thread ended without an error.
  EXPECT_FALSE(handle.value().join().has_value());
  EXPECT_EQ(r.seen.size(), 4u);
  EXPECT_FALSE(r.state->running.load());
}

}  // namespace
}  // namespace tamarin::media
