// x264's rate control as the transform sets it up: on pictures of fresh noise
// (the dearest thing to encode) no access unit, the keyframes included, is more
// than a fraction of a second of the target, and over any second the stream
// stays near its mean, also right after a bitrate change. (OpenH264 cannot hold
// fresh noise to any of these bitrates at all: its quantizer runs out first.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <vector>

#include "platform/linux/mf_encoder_core.h"

namespace platform::mft::linux_backend {
namespace {

struct NoisePicture {
  NoisePicture(uint32_t w, uint32_t h) : width(w), height(h), y(size_t(w) * h), uv(size_t(w) * h / 2) {}
  void repaint(uint64_t n) {
    uint64_t s = 0x9e3779b97f4a7c15ull * (n + 1);
    auto next = [&] {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return static_cast<uint8_t>(s);
    };
    for (auto& b : y) b = next();
    for (auto& b : uv) b = static_cast<uint8_t>(96 + next() % 64);
  }
  Nv12Planes planes() const { return Nv12Planes{y.data(), width, uv.data(), width, width, height}; }
  uint32_t width, height;
  std::vector<uint8_t> y, uv;
};

struct Case {
  const char* name;
  std::unique_ptr<EncoderCore> (*make)();
};

class RateControl : public ::testing::TestWithParam<Case> {};

TEST_P(RateControl, NoUnitIsMoreThanAFractionOfASecondAndEachSecondStaysNearTheMean) {
  constexpr uint32_t kWidth = 1280, kHeight = 720, kFps = 60;
  auto core = GetParam().make();
  CoreConfig c;
  c.width = kWidth;
  c.height = kHeight;
  c.fps = kFps;
  c.bitrate_bps = 2'000'000;
  c.max_bitrate_bps = 2'500'000;  // the tune step's peak: 1.25 times the mean
  c.gop = 60;                     // a keyframe a second: three in the run
  c.quality_vs_speed = 25;
  ASSERT_TRUE(core->open(c).is_ok());
  NoisePicture pic(kWidth, kHeight);
  CoreOutput out;

  // Frame sizes in bits, the bitrate in force for each.
  std::vector<std::pair<uint64_t, uint32_t>> frames;
  uint32_t mean = c.bitrate_bps, peak = c.max_bitrate_bps;
  size_t keyframes = 0;
  for (uint64_t n = 0; n < 3 * kFps; ++n) {
    if (n == 2 * kFps) {
      // A cut as the tuner makes it, between two frames.
      mean = 1'000'000;
      peak = 1'250'000;
      ASSERT_TRUE(core->set_bitrate(mean, peak).is_ok());
    }
    pic.repaint(n);
    ASSERT_TRUE(core->encode(pic.planes(), int64_t(n) * 10'000'000 / kFps, n == 2 * kFps + 10, &out).is_ok());
    if (out.bytes.empty()) continue;
    keyframes += out.keyframe ? 1 : 0;
    frames.emplace_back(out.bytes.size() * 8, mean);
  }
  ASSERT_GE(frames.size(), size_t(3 * kFps - 5));
  EXPECT_GE(keyframes, 3u);

  // A keyframe may take a buffer's worth, which is a fraction of a second of the
  // target: a third of a second, with room for x264's own slack.
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_LE(frames[i].first, frames[i].second * 0.4)
        << GetParam().name << " frame " << i << " is " << frames[i].first / 8 << " bytes";
  // Over any second the bits stay within the mean and what the buffer holds
  // (a quarter of a second of it, and a tenth of slack): the peak above the
  // mean does not let the stream run ahead of the mean.
  uint64_t largest = 0, busiest = 0;
  for (size_t start = 0; start + kFps <= frames.size(); start += kFps / 4) {
    uint64_t bits = 0;
    uint32_t highest = 0;
    for (size_t i = start; i < start + kFps; ++i) {
      bits += frames[i].first;
      highest = std::max(highest, frames[i].second);
    }
    busiest = std::max(busiest, bits);
    EXPECT_LE(bits, highest * (1.25 + 0.1)) << GetParam().name << " the second from frame " << start;
  }
  for (auto& f : frames) largest = std::max(largest, f.first);
  std::cout << GetParam().name << ": largest unit " << largest / 8 << " bytes, busiest second " << busiest / 1000
            << " kbit" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Libraries, RateControl, ::testing::Values(Case{"x264", make_x264_core}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace platform::mft::linux_backend
