// The encoding libraries behind the Linux transforms: the threads and presets
// chosen for them, and what the sliced pictures they write decode to.

#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/mf_encoder_core.h"

namespace platform::mft {
namespace {

TEST(LinuxEncoderCores, ThreadsFollowThePictureAndLeaveHalfTheMachine) {
  struct Case {
    uint32_t w, h, cores, threads;
  } cases[] = {
      {320, 240, 8, 1},   {1280, 720, 8, 2},  {1600, 900, 8, 3},  {1920, 1080, 8, 4}, {2560, 1440, 16, 8},
      {1920, 1080, 4, 2}, {1920, 1080, 2, 1}, {1920, 1080, 1, 1}, {1920, 1080, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(linux_backend::encoder_threads_for(c.w, c.h, c.cores), c.threads)
        << c.w << "x" << c.h << " on " << c.cores;
}

TEST(LinuxEncoderCores, EachPresetStepSearchesLess) {
  // Quality is veryfast with one pass of sub-pixel refinement, then the two
  // cheaper x264 presets in turn.
  struct Case {
    uint32_t value;
    std::string name;
    int subme;
  } cases[] = {{100, "veryfast", 1},  {75, "veryfast", 1},   {67, "veryfast", 1},
               {66, "superfast", -1}, {50, "superfast", -1}, {34, "superfast", -1},
               {33, "ultrafast", -1}, {25, "ultrafast", -1}, {0, "ultrafast", -1}};
  for (const auto& c : cases) {
    auto p = linux_backend::x264_preset_for(c.value);
    EXPECT_EQ(p.name, c.name) << c.value;
    EXPECT_EQ(p.subme, c.subme) << c.value;
  }
}

// Slice NAL units in one Annex B access unit.
int slices_in(const std::vector<uint8_t>& au) {
  int n = 0;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      const int type = au[i + 3] & 0x1f;
      if (type == 1 || type == 5) ++n;
      i += 2;
    }
  return n;
}

TEST(LinuxEncoderCores, SlicedPicturesDecodeWhole) {
  // x264 encodes one slice a thread; OpenH264 two, which its threads take as
  // they come free. Either way a decoder rebuilds the whole picture from them.
  struct Case {
    const char* name;
    std::unique_ptr<linux_backend::EncoderCore> (*make)();
    int slices;
  } cases[] = {{"x264", linux_backend::make_x264_core, 2}, {"OpenH264", linux_backend::make_openh264_core, 4}};
  constexpr uint32_t w = 1280, h = 720;
  std::vector<uint8_t> y(w * h), uv(w * h / 2, 128);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = c.make();
    linux_backend::CoreConfig cfg;
    cfg.width = w;
    cfg.height = h;
    cfg.fps = 60;
    cfg.bitrate_bps = 2'000'000;
    cfg.threads = 2;
    ASSERT_TRUE(core->open(cfg).is_ok());
    ISVCDecoder* dec = nullptr;
    ASSERT_EQ(WelsCreateDecoder(&dec), 0);
    SDecodingParam dp{};
    dp.eEcActiveIdc = ERROR_CON_DISABLE;
    ASSERT_EQ(dec->Initialize(&dp), 0);
    int decoded = 0;
    for (int n = 0; n < 10; ++n) {
      for (uint32_t r = 0; r < h; ++r)
        for (uint32_t col = 0; col < w; ++col) y[r * w + col] = uint8_t((col * 3 + r * 5 + n * 7) ^ (r * col >> 6));
      linux_backend::CoreOutput out;
      ASSERT_TRUE(core->encode(Nv12Planes{y.data(), w, uv.data(), w, w, h}, n, n == 0, &out).is_ok());
      if (out.bytes.empty()) continue;
      EXPECT_EQ(slices_in(out.bytes), c.slices) << "picture " << n;
      uint8_t* planes[3] = {};
      SBufferInfo info{};
      ASSERT_EQ(dec->DecodeFrameNoDelay(out.bytes.data(), int(out.bytes.size()), planes, &info), dsErrorFree)
          << "picture " << n;
      if (info.iBufferStatus == 1) {
        ++decoded;
        EXPECT_EQ(info.UsrData.sSystemBuffer.iWidth, int(w));
        EXPECT_EQ(info.UsrData.sSystemBuffer.iHeight, int(h));
      }
    }
    EXPECT_EQ(decoded, 10);
    dec->Uninitialize();
    WelsDestroyDecoder(dec);
  }
}

}  // namespace
}  // namespace platform::mft
