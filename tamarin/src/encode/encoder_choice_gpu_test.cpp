// The choice over the graphics layer's fake machines: a hybrid laptop whose
// NVIDIA card drives no display, and a capture card's upload path.

#include "tamarin/src/encode/encoder_choice_gpu.h"

#include <gtest/gtest.h>

#include "platform/fake/mf.h"
#include "platform/gpu_fake.h"
#include "platform/mf.h"
#include "tamarin/media/adapters.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::session {
namespace {

namespace gpu = platform::gpu;
using media::testing::Lines;
using platform::mft::fake::EncoderScript;
using platform::mft::fake::FakeApi;

// Packs an adapter's LUID into the single 64-bit key that set_scoped takes, with the high part in
// the upper 32 bits. A high part of 0 leaves just the low part, and a high part of 1 with a low
// part of 5 gives 0x100000005.
uint64_t luid_value(const media::AdapterInfo& a) { return (uint64_t(uint32_t(a.luid_high)) << 32) | a.luid_low; }

TEST(GpuAdapterChoice, HybridLaptopCapturesOnIntelAndEncodesOnNvidia) {
  gpu::FakeGpu machine = gpu::FakeGpu::hybrid_laptop();
  auto adapters = media::list_adapters(machine.system);
  ASSERT_TRUE(adapters.ok());
  ASSERT_EQ(adapters.value.size(), 2u);
  const auto& nvidia = adapters.value[0];
  const auto& intel = adapters.value[1];
  // The two references above go by list position, so this stops the test at once if the fake
  // machine lists its cards in another order.
  ASSERT_EQ(nvidia.vendor_id, kVendorNvidia);

  // The preference callback answers 2 on its first call and 1 on later ones. The log line about
  // Windows starting BrightTarn on the NVIDIA card goes with the 2. The monitor callback gives
  // monitor 1 for whatever window it is asked about, so the 77 below is arbitrary.
  int preference_writes = 0;
  GpuChoiceHardware hw(
      machine.system, [](uint64_t) { return int64_t(1); }, [&] { return uint8_t(++preference_writes == 1 ? 2 : 1); });
  auto placed = place_game_window(hw, 77);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->vendor_id, kVendorIntel) << "the adapter that drives the window's monitor";

  // The capture device is made on the adapter that placing the window returned, so the two steps
  // are tested as a chain.
  auto capture_device = hw.create_d3d_device(placed->index);
  ASSERT_TRUE(capture_device.ok());

  auto api = std::make_shared<FakeApi>();
  auto nv_encoder = std::make_shared<EncoderScript>();
  nv_encoder->name = u"NVIDIA H.264 Encoder MFT";
  // Both adapters get a working encoder under their own LUID, so a choice scoped to the wrong card
  // would show up as the Intel encoder's name.
  api->set_scoped(luid_value(nvidia), {nv_encoder});
  auto intel_encoder = std::make_shared<EncoderScript>();
  intel_encoder->name = u"Intel Quick Sync H.264 Encoder MFT";
  api->set_scoped(luid_value(intel), {intel_encoder});

  Lines lines;
  std::vector<ChoiceStatus> writes;
  ChoiceContext ctx;
  ctx.log = lines.sink();
  ctx.api = api;
  ctx.hw = &hw;
  ctx.status = [&](const ChoiceStatus& s) { writes.push_back(s); };
  ctx.opening = std::make_shared<std::atomic<bool>>(true);
  ctx.clock = std::make_shared<base::ManualClock>();
  auto choice = choose_window_encoder(ctx, capture_device.value, 1280, 720);
  ASSERT_TRUE(choice) << lines.text();
  report_encoder_choice(ctx, *choice);

  const std::string intel_luid = luid_text(intel.luid_low, intel.luid_high);
  const std::string nv_luid = luid_text(nvidia.luid_low, nvidia.luid_high);
  const auto l = lines.get();
  ASSERT_GE(l.size(), 8u);
  EXPECT_EQ(l[0], "  capture : " + intel.description + "  luid " + intel_luid);
  EXPECT_EQ(l[1], "  encoder : capture is on " + intel.description);
  EXPECT_EQ(l[2], "  encoder : NVIDIA " + nvidia.description + " is a different adapter, so it gets its own device");
  EXPECT_EQ(l[3], "  encoder : Windows will start BrightTarn on the NVIDIA graphics card the next time it opens");
  EXPECT_EQ(l[4], "  capture device : " + intel.description + "  luid " + intel_luid);
  EXPECT_EQ(l[5], "  encoder device : " + nvidia.description + "  luid " + nv_luid);
  EXPECT_EQ(l[6], "  encoder : MFTEnum2 scoped to the NVIDIA returned 1 candidate(s)");
  // Seven lines come before the preflight block, and the block's fourth line names the adapter,
  // hence index 10.
  EXPECT_EQ(l[10], "  adapter      : " + nvidia.description + "  luid " + nv_luid)
      << "the preflight runs on the NVIDIA device";
  // The closing lines are counted from the end, so they don't depend on how many lines the
  // preflight wrote.
  const std::vector<std::string> tail(l.end() - 5, l.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"  encoder : NVIDIA H.264 Encoder MFT {no clsid}",
                                            "  path    : SAME_ADAPTER_HARDWARE",
                                            "  encoder : luid " + nv_luid + ", " + nvidia.description +
                                                ", frames transferred from " + intel.description,
                                            "  fallback: none", "  encoder : gpu bound = true"}));
  EXPECT_EQ(writes.back().encoder_luid, nv_luid);
  // Asks the chosen device itself for its adapter, because the log and the status could name the
  // NVIDIA card while the device sat on another.
  auto enc_id = choice->device->device_adapter();
  ASSERT_TRUE(enc_id.ok());
  EXPECT_EQ(enc_id.value.description, nvidia.description);
}

TEST(GpuAdapterChoice, UploadPathWalksTheFactory) {
  gpu::FakeGpu machine = gpu::FakeGpu::hybrid_laptop();
  auto adapters = media::list_adapters(machine.system);
  ASSERT_TRUE(adapters.ok());
  // There is no window to place on this path, so the hardware gets neither a monitor callback nor
  // a preference callback.
  GpuChoiceHardware hw(machine.system, nullptr, nullptr);
  auto listed = hw.enum_hardware_adapters();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed.value.size(), 2u);

  auto api = std::make_shared<FakeApi>();
  auto enc = std::make_shared<EncoderScript>();
  enc->name = u"Intel Quick Sync H.264 Encoder MFT";
  // Only the second adapter has an encoder. The first one must be visited, logged with a count of
  // 0 and passed over.
  api->set_scoped(luid_value(adapters.value[1]), {enc});
  Lines lines;
  // No status callback is set, so the upload choice has to work without one.
  ChoiceContext ctx;
  ctx.log = lines.sink();
  ctx.api = api;
  ctx.hw = &hw;
  ctx.opening = std::make_shared<std::atomic<bool>>(true);
  ctx.clock = std::make_shared<base::ManualClock>();
  auto choice = choose_upload_encoder(ctx, 1280, 720);
  ASSERT_TRUE(choice) << lines.text();
  const auto l = lines.get();
  EXPECT_EQ(l[0], "  encoder : " + adapters.value[0].description + " luid " +
                      luid_text(adapters.value[0].luid_low, adapters.value[0].luid_high) +
                      " has 0 hardware H.264 encoder(s)");
  EXPECT_EQ(l.back(), "  capture : uploaded to " + adapters.value[1].description + "  luid " +
                          luid_text(adapters.value[1].luid_low, adapters.value[1].luid_high));

  // The fault is set only after a full successful choice on the same machine, so the failure below
  // comes from the factory call alone. The new sink makes index 0 the first line of this second
  // attempt.
  machine.faults->fail(gpu::Call::CreateDXGIFactory1);
  Lines none;
  ctx.log = none.sink();
  EXPECT_FALSE(choose_upload_encoder(ctx, 1280, 720));
  EXPECT_EQ(none.get().at(0), "\n  Tamarin could not find a graphics card on this PC.\n");
}

}  // namespace
}  // namespace tamarin::session

namespace tamarin::session {
namespace {

// The real graphics backend and the real encoders: the upload path takes the
// CPU adapter and its first encoder opens.
TEST(GpuAdapterChoice, RealMachineOpensARealEncoder) {
  GpuChoiceHardware hw(gpu::system(), nullptr, nullptr);
  Lines lines;
  ChoiceContext ctx;
  ctx.log = lines.sink();
  ctx.api = platform::mft::linux_api();
  ctx.hw = &hw;
  ctx.opening = std::make_shared<std::atomic<bool>>(true);
  auto choice = choose_upload_encoder(ctx, 640, 360);
  ASSERT_TRUE(choice) << lines.text();
  EXPECT_EQ(choice->opened.candidate.name, "x264 H.264 Encoder MFT");
  // No manual clock is set here, so the time taken varies and the match stops before the number.
  EXPECT_NE(lines.text().find("  outcome      : ENCODES in "), std::string::npos);
  EXPECT_NE(lines.text().find(" has 2 hardware H.264 encoder(s)"), std::string::npos);
}

}  // namespace
}  // namespace tamarin::session
