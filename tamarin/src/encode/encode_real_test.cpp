// The two Linux encoders through the same path the stream takes: discovery,
// the encoder thread, preflight, then real frames with a forced keyframe, a
// bitrate change and a restart.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "tamarin/media/adapters.h"
#include "tamarin/src/encode/encode.h"
#include "tamarin/src/encode/encode_gpu.h"
#include "tamarin/src/encode/h264.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::media {
namespace {

using testing::Lines;

// A moving test picture on an NV12 texture: gradients whose phase changes per frame.
void draw(platform::gpu::Texture2D& t, int frame) {
  const uint32_t w = t.desc().width, h = t.desc().height, pitch = t.row_pitch();
  uint8_t* luma = t.plane(0);
  uint8_t* chroma = t.plane(1);
  // Rows are addressed by pitch, not width, since a texture row may be padded. The sum is masked
  // to 8 bits, so the gradient wraps and each frame shifts it by 7 levels.
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) luma[y * pitch + x] = uint8_t((x * 3 + y + frame * 7) & 0xFF);
  // Chroma has half the rows and half the columns, with U and V side by side: column x sits at
  // bytes 2x and 2x+1. An amplitude of 60 around 128 keeps the values within 68 to 188, so nothing
  // wraps.
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w / 2; ++x) {
      chroma[y * pitch + 2 * x] = uint8_t(128 + 60 * std::sin((x + frame) * 0.05));
      chroma[y * pitch + 2 * x + 1] = uint8_t(128 + 60 * std::cos((y + frame) * 0.05));
    }
}

struct Units {
  bool sps = false, pps = false, idr = false;
  std::vector<uint8_t> sps_bytes;
};

// Reduces one access unit to the facts the tests ask about, by H.264 NAL type: 7 is a sequence
// parameter set, 8 a picture parameter set, 5 an IDR slice. The kept SPS bytes start at the NAL
// header, so the profile is at index 1. If a unit carried several SPS, the last would be kept.
Units scan(const std::vector<uint8_t>& au) {
  Units u;
  for (auto nal : split_annex_b(au)) {
    switch (nal_type(nal)) {
      case 7:
        u.sps = true;
        u.sps_bytes.assign(nal.begin(), nal.end());
        break;
      case 8:
        u.pps = true;
        break;
      case 5:
        u.idr = true;
        break;
      default:
        break;
    }
  }
  return u;
}

// Each test runs once per encoder name given at the instantiation below. The fixture keeps the
// graphics device next to its encoder wrapper because run() has to make and draw textures on the
// same device the encoder was opened with.
class RealEncoder : public ::testing::TestWithParam<const char*> {
 protected:
  std::shared_ptr<mft::Api> api = mft::linux_api();
  Lines lines;
  std::vector<EncoderAttempt> attempts;

  std::shared_ptr<platform::gpu::Device> gpu_device;
  EncodeDevicePtr device;

  void SetUp() override {
    auto d = create_d3d_device(std::nullopt);
    ASSERT_TRUE(d.ok()) << d.status.text();
    gpu_device = d.value.device;
    device = gpu_encode_device(gpu_device);
  }

  // Narrows the adapter's list to the encoder under test and expects exactly one match. With a
  // single candidate the search cannot fall through to the other encoder, so a failure shows up as
  // an empty result.
  std::optional<WorkingEncoder> open(uint32_t w, uint32_t h) {
    // The encoders of the device's own adapter.
    auto id = device->device_adapter();
    EXPECT_TRUE(id.ok());
    auto list = list_adapter_h264_encoders(*api, id.value.luid_low, id.value.luid_high);
    EXPECT_TRUE(list.ok());
    std::vector<EncoderCandidate> mine;
    for (auto& c : list.value)
      if (c.name == GetParam()) mine.push_back(std::move(c));
    EXPECT_EQ(mine.size(), 1u);
    EncoderContext ctx;
    ctx.log = lines.sink();
    ctx.device = device;
    ctx.width = w;
    ctx.height = h;
    ctx.api = api;
    return open_first_working_encoder(std::move(mine), false, ctx, attempts);
  }

  // Feeds frames until `count` outputs came back.
  std::vector<EncodedOutput> run(OpenedEncoder& e, int count, int& frame, mft::CodecApi* force_at_first = nullptr) {
    // The caller owns the frame counter. It runs on from one call to the next, so sample times
    // keep rising across bitrate changes and restarts. The loop stops at the wanted output without
    // draining, and the next call carries on from the events still queued.
    std::vector<EncodedOutput> outs;
    // Sized from the encoder's current fields on every call, so a changed picture size is picked
    // up by the next run.
    auto texture = make_nv12_render_target(*gpu_device, e.width, e.height);
    EXPECT_TRUE(texture.ok());
    auto surface = nv12_surface(texture.value);
    bool forced = false;
    // The guard counts polls, including those that find no event, so an encoder that goes quiet
    // ends the loop with too few outputs instead of hanging the test.
    for (int guard = 0; guard < 10000 && int(outs.size()) < count; ++guard) {
      auto ev = poll_encoder_event(*e.events);
      EXPECT_TRUE(ev.ok());
      if (!ev.value) continue;
      if (ev.value->type == mft::METransformNeedInput) {
        draw(*texture.value, frame);
        if (force_at_first && !forced) {
          // Set right before the submit, and once per run, so the request applies to the first
          // frame this call hands over.
          EXPECT_EQ(force_at_first->SetValue(mft::CODECAPI_AVEncVideoForceKeyFrame, mft::Variant::ui4(1)), 0);
          forced = true;
        }
        EXPECT_TRUE(
            submit_frame(*e.api, *e.transform, e.fps, surface, int64_t(frame) * frame_duration_100ns(e.fps)).is_ok());
        ++frame;
      } else if (ev.value->type == mft::METransformHaveOutput) {
        auto out = pull_encoder_output(*e.transform);
        EXPECT_TRUE(out.ok() && out.value);
        if (out.value) outs.push_back(std::move(*out.value));
      }
    }
    return outs;
  }
};

TEST_P(RealEncoder, PassesPreflightAndEncodesAnnexB) {
  auto found = open(640, 360);
  ASSERT_TRUE(found) << lines.text();
  // The search writes its "opening" line first, then the preflight heading, encoder and adapter,
  // which puts the test frame at index 4.
  const auto l = lines.get();
  ASSERT_GE(l.size(), 9u);
  EXPECT_EQ(l[4],
            "  test frame   : NV12 640x360 at 60, render-target texture, same device and same submit as a real frame");
  EXPECT_EQ(l.back(), "  restart      : done, the real stream begins with a keyframe");
  EXPECT_NE(lines.text().find("  outcome      : ENCODES in "), std::string::npos);
  OpenedEncoder& e = found->encoder;
  EXPECT_TRUE(e.device_manager_accepted);
  EXPECT_TRUE(e.peak_control);

  int frame = 0;
  auto outs = run(e, 40, frame);
  ASSERT_EQ(outs.size(), 40u);
  // The first frame after the restart starts a new group of pictures.
  EXPECT_EQ(framing_name(classify_framing(outs[0].bytes)), "AnnexB");
  Units first = scan(outs[0].bytes);
  EXPECT_TRUE(first.sps && first.pps && first.idr);
  EXPECT_TRUE(outs[0].clean_point);
  // Four bytes cover the NAL header, the profile, the constraint flags and the level. The flags
  // are read from the top bit down, so constraint_set1 is 0x40.
  ASSERT_GE(first.sps_bytes.size(), 4u);
  EXPECT_EQ(first.sps_bytes[1], 66) << "baseline profile";
  EXPECT_TRUE(first.sps_bytes[2] & 0x40) << "constrained baseline (constraint_set1)";
  int keys = 0;
  // Starts at 1 because output 0 is the expected keyframe; each clean point after it adds one.
  for (size_t i = 1; i < outs.size(); ++i) keys += outs[i].clean_point;
  EXPECT_EQ(keys, 0) << "no keyframe inside the group of pictures";
  // The counter began at 0 and frames come out in the order they went in, so output 5 carries the
  // time of frame 5.
  EXPECT_EQ(outs[5].sample_time, 5 * frame_duration_100ns(60));

  // A forced keyframe.
  mft::CodecApiPtr codec;
  ASSERT_EQ(e.transform->QueryCodecApi(&codec), 0);
  // Checking the very next output works only if no earlier frame was still inside the encoder when
  // the previous run stopped.
  auto forced = run(e, 1, frame, codec.get());
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_TRUE(forced[0].clean_point);
  EXPECT_TRUE(scan(forced[0].bytes).idr);
  EXPECT_TRUE(scan(forced[0].bytes).sps) << "parameter sets travel with every keyframe";
}

TEST_P(RealEncoder, BitrateChangesWithoutReopening) {
  auto found = open(640, 360);
  ASSERT_TRUE(found) << lines.text();
  OpenedEncoder& e = found->encoder;
  mft::CodecApiPtr codec;
  ASSERT_EQ(e.transform->QueryCodecApi(&codec), 0);
  auto size_of = [](const std::vector<EncodedOutput>& v, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < v.size(); ++i) n += v[i].bytes.size();
    return n;
  };
  int frame = 0;
  ASSERT_EQ(codec->SetValue(mft::CODECAPI_AVEncCommonMeanBitRate, mft::Variant::ui4(4'000'000)), 0);
  auto high = run(e, 60, frame);
  ASSERT_EQ(codec->SetValue(mft::CODECAPI_AVEncCommonMaxBitRate, mft::Variant::ui4(300'000)), 0);
  ASSERT_EQ(codec->SetValue(mft::CODECAPI_AVEncCommonMeanBitRate, mft::Variant::ui4(250'000)), 0);
  auto low = run(e, 60, frame);
  mft::Variant v;
  ASSERT_EQ(codec->GetValue(mft::CODECAPI_AVEncCommonMeanBitRate, &v), 0);
  EXPECT_EQ(v.value, 250'000u);
  // A reopened encoder would begin with a keyframe, so finding none shows the same stream went on.
  int keys = 0;
  for (auto& o : low) keys += o.clean_point;
  EXPECT_EQ(keys, 0) << "the change did not reopen the encoder";
  // Compare the second halves so that each rate control has settled.
  EXPECT_LT(size_of(low, 30) * 3, size_of(high, 30)) << "high " << size_of(high, 30) << " low " << size_of(low, 30);
}

TEST_P(RealEncoder, RestartsCleanlyWithANewKeyframe) {
  auto found = open(320, 240);
  ASSERT_TRUE(found) << lines.text();
  OpenedEncoder& e = found->encoder;
  int frame = 0;
  ASSERT_EQ(run(e, 10, frame).size(), 10u);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(restart_encoder(e).is_ok());
    auto outs = run(e, 3, frame);
    ASSERT_EQ(outs.size(), 3u);
    // The first output must belong to the new stream, so a restart may leave no older packet in
    // the queue. The second must not be a keyframe, which rules out an encoder that simply makes
    // every frame one.
    EXPECT_TRUE(outs[0].clean_point) << "round " << round;
    EXPECT_TRUE(scan(outs[0].bytes).sps);
    EXPECT_FALSE(outs[1].clean_point);
  }
  // A new picture size through the same types call.
  e.width = 640;
  // restart_encoder is given nothing but the opened encoder, so these two fields are how the new
  // size reaches it. run() sizes its texture from them too, so both must be set before either
  // call.
  e.height = 480;
  ASSERT_TRUE(restart_encoder(e).is_ok());
  auto outs = run(e, 2, frame);
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_TRUE(outs[0].clean_point);
}

// Test name suffixes may hold only letters, digits and underscores, so the encoder names cannot
// serve directly. The suffix is picked by index and must follow the order of the values.
INSTANTIATE_TEST_SUITE_P(Backends, RealEncoder,
                         ::testing::Values("x264 H.264 Encoder MFT", "OpenH264 H.264 Encoder MFT"),
                         [](const auto& info) { return std::string(info.index == 0 ? "x264" : "OpenH264"); });

TEST(RealEncoderList, SortedGlobalListPutsX264First) {
  auto api = mft::linux_api();
  auto global = list_h264_encoders(*api);
  ASSERT_TRUE(global.ok());
  ASSERT_EQ(global.value.size(), 2u);
  EXPECT_EQ(global.value[0].name, "x264 H.264 Encoder MFT");
  EXPECT_EQ(global.value[0].clsid, mft::CLSID_X264EncoderTransform);
  EXPECT_EQ(global.value[0].adapter_luid, mft::linux_encoder_adapter_luid().low);
  auto scoped = list_adapter_h264_encoders(*api, 0xDEAD, 0);
  ASSERT_TRUE(scoped.ok());
  EXPECT_TRUE(scoped.value.empty()) << "another adapter has none";
  // A codec no encoder offers gives a successful, empty list, just as an unknown adapter does
  // above; neither is an error.
  auto hevc = list_hardware_encoders(*api, mft::MFVideoFormat_HEVC);
  ASSERT_TRUE(hevc.ok());
  EXPECT_TRUE(hevc.value.empty());
}

}  // namespace
}  // namespace tamarin::media
