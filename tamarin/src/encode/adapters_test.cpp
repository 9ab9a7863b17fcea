// Adapters, devices and the GPU preference over fake machines and registries.

#include "tamarin/media/adapters.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/fake/registry.h"
#include "platform/gpu_fake.h"
#include "platform/wide.h"
#include "testsupport/support.h"

namespace tamarin::media {
namespace {

using gpu::FakeGpu;
using platform::registry::MemoryRegistry;
using platform::registry::Step;

// Serves as the value name in the registry. The path is passed in, so no such program has to
// exist.
const std::u16string kExe = u"/opt/brighttarn/brighttarn";

// The software adapter takes number 0, so the Radeon must come out at vector position 0 but with
// index 1. The negative high half of the LUID checks that its sign survives.
TEST(ListAdapters, SkipsSoftwareAdaptersButKeepsTheirNumbers) {
  gpu::Machine m;
  m.adapters.push_back(FakeGpu::basic_render_driver());
  m.adapters.push_back(FakeGpu::adapter(u"Radeon", kVendorAmd, 2ull << 30, gpu::Luid{0x10, -1}, {1, 2}));
  FakeGpu fake(m);
  auto r = list_adapters(fake.system);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 1u);
  const AdapterInfo& a = r.value[0];
  EXPECT_EQ(a.index, 1u);
  EXPECT_EQ(a.description, "Radeon");
  EXPECT_EQ(a.monitors, (std::vector<gpu::MonitorHandle>{1, 2}));
  EXPECT_EQ(a.luid_low, 0x10u);
  EXPECT_EQ(a.luid_high, -1);
  EXPECT_EQ(a.dedicated_video_memory, 2ull << 30);
  EXPECT_EQ(a.vendor_id, kVendorAmd);
}

// Three kinds of failure: the factory or an adapter descriptor fails the call, a broken
// enumeration shortens the list, and a bad output descriptor costs only that monitor.
TEST(ListAdapters, FailuresOfTheFactoryOrADescriptorFailTheCallOthersEndOrSkip) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  fake.faults->fail(gpu::Call::CreateDXGIFactory1, platform::E_ACCESSDENIED);
  EXPECT_EQ(list_adapters(fake.system).status.code, platform::E_ACCESSDENIED);
  fake.faults->clear();

  fake.faults->fail_on(gpu::Call::AdapterGetDesc1, 1, platform::E_FAIL);
  auto r = list_adapters(fake.system);
  EXPECT_EQ(r.status.code, platform::E_FAIL);
  // The list must be empty on an error, so that no caller takes a partial list for the whole
  // machine.
  EXPECT_TRUE(r.value.empty());
  fake.faults->clear();

  // An enumeration that breaks off early ends the list without an error.
  gpu::Faults::Rule stop;
  stop.call = gpu::Call::EnumAdapters1;
  // Only the enumeration of adapter 1 fails, so adapter 0 is still listed and the result is one
  // entry with no error.
  stop.adapter = 1;
  stop.code = gpu::DXGI_ERROR_DEVICE_REMOVED;
  fake.faults->add(stop);
  r = list_adapters(fake.system);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value.size(), 1u);
  fake.faults->clear();

  // An output whose descriptor fails is skipped.
  fake.faults->fail(gpu::Call::OutputGetDesc);
  r = list_adapters(fake.system);
  ASSERT_TRUE(r.ok());
  // Entry 1 is the Intel adapter, the one that drives the laptop's display. The NVIDIA entry has
  // no monitors to begin with, so checking it would show nothing.
  EXPECT_TRUE(r.value[1].monitors.empty());
}

TEST(DecodeDescription, WholeTextWithReplacementsAndNoTrailingNuls) {
  std::array<char16_t, 128> units{};
  // A high surrogate with no partner. It decodes to U+FFFD, which is EF BF BD in UTF-8, and the
  // text after it is kept.
  std::u16string text = u"GPU \xD800 x";
  std::copy(text.begin(), text.end(), units.begin());
  EXPECT_EQ(decode_description(units), "GPU \xEF\xBF\xBD x");
  // All 128 units in use and no terminator: nothing may be cut off or read past the end.
  std::array<char16_t, 128> full;
  full.fill(u'a');
  EXPECT_EQ(decode_description(full).size(), 128u);
}

// Number 1 picks the Intel adapter. Number 7 exists nowhere, so the device lands on the default
// adapter, here the NVIDIA one.
TEST(CreateDevice, OnTheChosenAdapterOrTheDefaultOne) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  auto d = create_d3d_device(1, fake.system);
  ASSERT_TRUE(d.ok()) << d.status.text();
  EXPECT_EQ(d.value.description, "Intel(R) UHD Graphics");
  // Counted before the second device is made, which would raise the number to 2.
  EXPECT_EQ(fake.faults->count(gpu::Call::SetMultithreadProtected), 1u);
  auto fallback = create_d3d_device(7, fake.system);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback.value.description, "NVIDIA GeForce RTX 4060 Laptop GPU");
  // Asks the device itself, so the LUID shows where the fallback really landed, independent of the
  // description returned with it.
  auto id = device_adapter(fallback.value.device);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value.luid_low, 0x1234u);
  EXPECT_TRUE(fallback.value.device->creation_flags() & gpu::CREATE_DEVICE_VIDEO_SUPPORT);
}

// Not every failure on the way to a device counts: the multithread query may fail, while a missing
// adapter or device may not.
TEST(CreateDevice, FailuresAndAMissingDevice) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  fake.faults->fail(gpu::Call::QueryMultithread);  // ignored
  EXPECT_TRUE(create_d3d_device(std::nullopt, fake.system).ok());
  // The device itself has been made by the time this fails, yet the call must report the error,
  // because the adapter's name comes from this step.
  fake.faults->fail(gpu::Call::GetAdapter, platform::E_NOINTERFACE);
  EXPECT_EQ(create_d3d_device(std::nullopt, fake.system).status.code, platform::E_NOINTERFACE);
  fake.faults->clear();
  gpu::Faults::Rule none;
  none.call = gpu::Call::D3D11CreateDevice;
  // The call reports success but hands out no device, which has to become E_FAIL instead of a null
  // pointer in a good result.
  none.null_object = true;
  fake.faults->add(none);
  auto r = create_d3d_device(0, fake.system);
  EXPECT_EQ(r.status.code, platform::E_FAIL);
  EXPECT_EQ(r.status.message, "D3D11CreateDevice returned success and no device");
  // A null argument is told apart from a failed creation by its code, E_POINTER.
  EXPECT_EQ(device_adapter(nullptr).status.code, platform::E_POINTER);
}

TEST(DisplayRefresh, DefaultRatesAndFailuresAreZero) {
  // 2 is the lowest rate taken at face value; 1 and 0 stand for the default rate and come out as
  // 0.0.
  for (auto [freq, want] : {std::pair<uint32_t, double>{144, 144.0}, {2, 2.0}, {1, 0.0}, {0, 0.0}}) {
    gpu::Machine m;
    m.display = gpu::DisplayMode{1920, 1080, freq};
    FakeGpu fake(m);
    EXPECT_EQ(display_refresh_hz(fake.system), want) << freq;
  }
  // A machine set up without a display mode gives the same 0.0, so callers have one value for
  // "unknown".
  FakeGpu none{gpu::Machine{}};
  EXPECT_EQ(display_refresh_hz(none.system), 0.0);
}

// The decision table: which machines and which values lead to which outcome
// and which data.
struct PreferenceCase {
  // Printed with a failed check, since all the rows run through the same few expectations.
  const char* name;
  std::vector<std::pair<uint32_t, bool>> adapters;  // vendor, drives a display
  std::optional<std::u16string> before;             // the value before the call
  GpuPreferenceOutcome outcome;
  // Compared with the registry after the call; nullopt means that no value may have been created.
  std::optional<std::u16string> after;
  // False where the adapters alone settle the matter, so that not even a read is allowed.
  bool touches_registry;
};

// The first nine rows keep the hybrid laptop and vary the stored value; the other six start
// without a value and vary the adapters. The order of adapters must not matter, which the AMD row
// shows by listing NVIDIA second.
TEST(PreferNvidiaGpu, DecisionTable) {
  const std::vector<PreferenceCase> cases = {
      {"hybrid laptop, no value",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       std::nullopt,
       kPreferenceWritten,
       u"GpuPreference=2;",
       true},
      {"already set",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"GpuPreference=2;",
       kPreferenceAlreadySet,
       u"GpuPreference=2;",
       true},
      {"set among other settings",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"SwapEffectUpgradeEnable=1;GpuPreference=2;",
       kPreferenceAlreadySet,
       u"SwapEffectUpgradeEnable=1;GpuPreference=2;",
       true},
      {"other settings are kept",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"SwapEffectUpgradeEnable=1;",
       kPreferenceWritten,
       u"SwapEffectUpgradeEnable=1;GpuPreference=2;",
       true},
      {"other settings without a final separator",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"AutoHDREnable=1",
       kPreferenceWritten,
       u"AutoHDREnable=1;GpuPreference=2;",
       true},
      {"the user chose power saving",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"GpuPreference=1;",
       kPreferenceNotWritten,
       u"GpuPreference=1;",
       true},
      {"the user chose to let the system decide",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"SwapEffectUpgradeEnable=1;GpuPreference=0;",
       kPreferenceNotWritten,
       u"SwapEffectUpgradeEnable=1;GpuPreference=0;",
       true},
      {"an empty entry is filled in",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"GpuPreference=;X=1;",
       kPreferenceWritten,
       u"GpuPreference=2;X=1;",
       true},
      {"an empty value",
       {{kVendorNvidia, false}, {kVendorIntel, true}},
       u"",
       kPreferenceWritten,
       u"GpuPreference=2;",
       true},
      {"the NVIDIA card drives a display",
       {{kVendorNvidia, true}, {kVendorIntel, true}},
       std::nullopt,
       kPreferenceNotWritten,
       std::nullopt,
       false},
      {"one of two NVIDIA cards drives a display",
       {{kVendorNvidia, false}, {kVendorNvidia, true}, {kVendorIntel, true}},
       std::nullopt,
       kPreferenceNotWritten,
       std::nullopt,
       false},
      {"no NVIDIA card",
       {{kVendorAmd, false}, {kVendorIntel, true}},
       std::nullopt,
       kPreferenceNotWritten,
       std::nullopt,
       false},
      {"nothing drives a display",
       {{kVendorNvidia, false}, {kVendorIntel, false}},
       std::nullopt,
       kPreferenceNotWritten,
       std::nullopt,
       false},
      {"an AMD panel",
       {{kVendorAmd, true}, {kVendorNvidia, false}},
       std::nullopt,
       kPreferenceWritten,
       u"GpuPreference=2;",
       true},
      {"no adapters", {}, std::nullopt, kPreferenceNotWritten, std::nullopt, false},
  };
  for (const auto& c : cases) {
    gpu::Machine m;
    uint32_t luid = 1;
    for (auto [vendor, drives] : c.adapters)
      m.adapters.push_back(
          FakeGpu::adapter(u"adapter", vendor, 1 << 30, gpu::Luid{luid++, 0},
                           drives ? std::vector<gpu::MonitorHandle>{luid} : std::vector<gpu::MonitorHandle>{}));
    FakeGpu fake(m);
    MemoryRegistry reg;
    // Without a stored value the registry starts empty, which is not the same as the row that
    // stores an empty string, though both end in the same data.
    if (c.before) reg.put(kGpuPreferencesKey, kExe, *c.before);
    EXPECT_EQ(prefer_nvidia_gpu(fake.system, reg, kExe), c.outcome) << c.name;
    EXPECT_EQ(reg.get(kGpuPreferencesKey, kExe), c.after) << c.name;
    // Opening the key for reading is the first registry step, so its count shows whether the call
    // got past the adapter checks.
    EXPECT_EQ(reg.count(Step::OpenKey) > 0, c.touches_registry) << c.name;
    // Checks that the read and the write each gave their key back, whichever branch was taken.
    EXPECT_EQ(reg.open_keys(), 0u) << c.name;
  }
}

// The data the first call writes must be recognised by the second one, otherwise each start would
// write again. One SetValue in total proves it.
TEST(PreferNvidiaGpu, SecondCallFindsItSet) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  MemoryRegistry reg;
  EXPECT_EQ(prefer_nvidia_gpu(fake.system, reg, kExe), kPreferenceWritten);
  EXPECT_EQ(prefer_nvidia_gpu(fake.system, reg, kExe), kPreferenceAlreadySet);
  EXPECT_EQ(reg.count(Step::SetValue), 1u);
}

// Goes through the four registry steps one by one, then through the two conditions that end the
// call before the registry.
TEST(PreferNvidiaGpu, EveryFailureReadsAsNothingWritten) {
  struct Case {
    const char* name;
    Step step;
    uint32_t error;
    GpuPreferenceOutcome want;
  };
  // A read that fails counts as no value, so the write still happens.
  for (const Case& c :
       {Case{"open", Step::OpenKey, 5, kPreferenceWritten}, Case{"read", Step::GetValue, 5, kPreferenceWritten},
        Case{"create", Step::CreateKey, 5, kPreferenceNotWritten},
        Case{"write", Step::SetValue, 5, kPreferenceNotWritten}}) {
    // A new machine and registry for each case, so that one injected failure does not reach the
    // next.
    FakeGpu fake = FakeGpu::hybrid_laptop();
    MemoryRegistry reg;
    reg.fail(c.step, c.error);
    EXPECT_EQ(prefer_nvidia_gpu(fake.system, reg, kExe), c.want) << c.name;
    // Matters most for "read" and "write", where the failure comes while a key is open.
    EXPECT_EQ(reg.open_keys(), 0u) << c.name;
  }
  FakeGpu fake = FakeGpu::hybrid_laptop();
  MemoryRegistry reg;
  EXPECT_EQ(prefer_nvidia_gpu(fake.system, reg, std::nullopt), kPreferenceNotWritten);
  fake.faults->fail(gpu::Call::CreateDXGIFactory1);
  EXPECT_EQ(prefer_nvidia_gpu(fake.system, reg, kExe), kPreferenceNotWritten);
  // Holds for both calls above: a missing path and a failed adapter listing each return before the
  // first key is opened.
  EXPECT_EQ(reg.count(Step::OpenKey), 0u);
}

// The only test of the overload that uses the real system, so its result depends on the machine:
// it expects one that does not match the hybrid case.
TEST(PreferNvidiaGpu, OnThisMachineTheCpuAdapterNeedsNothing) {
  testsupport::TempDir dir;
  EXPECT_EQ(prefer_nvidia_gpu(dir.path()), kPreferenceNotWritten);
  // Not even an empty registry file may appear when nothing is written.
  EXPECT_FALSE(std::filesystem::exists(platform::registry::registry_file(dir.path())));
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  // The path comes from the running process, so it has to contain the name of this test binary.
  EXPECT_NE(platform::narrow(*exe).find("adapters_test"), std::string::npos);
}

// Stands in for the closable capture objects: it counts the calls and returns whatever result the
// test has set.
struct FakeClosable {
  int closes = 0;
  platform::Hr result;
  platform::Hr close() {
    ++closes;
    return result;
  }
};

// The session's close fails and close_capture runs twice. One close each shows that the failure
// does not keep the frame pool open and that the second run closes nothing again.
TEST(CloseCapture, ClosesEachObjectOnceEvenWhenTheFirstFails) {
  struct Capture {
    std::atomic<bool> closed{false};
    std::shared_ptr<FakeClosable> session = std::make_shared<FakeClosable>();
    std::shared_ptr<FakeClosable> frame_pool = std::make_shared<FakeClosable>();
  } c;
  c.session->result = platform::Hr(platform::E_FAIL, "no");
  close_capture(c);
  close_capture(c);
  EXPECT_EQ(c.session->closes, 1);
  EXPECT_EQ(c.frame_pool->closes, 1);
}

}  // namespace
}  // namespace tamarin::media
