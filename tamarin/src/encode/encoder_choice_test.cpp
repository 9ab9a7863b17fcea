// Adapter and encoder choice over fake adapters and the scriptable encoder
// double, with the report lines checked whole.

#include "tamarin/src/encode/encoder_choice.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/fake/mf.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::session {
namespace {

using media::testing::FakeDevice;
using media::testing::Lines;
using platform::mft::fake::EncoderScript;
using platform::mft::fake::FakeApi;
using platform::mft::fake::Step;
using V = std::vector<std::string>;
using platform::HRESULT;

// Hardware double whose answers are public fields that a test fills in before the choice runs. The
// window tests and the upload tests share it: adapters feeds both listings and create_d3d_device,
// so they agree unless a failure field is set.
class FakeHardware final : public ChoiceHardware {
 public:
  std::vector<ChoiceAdapter> adapters;
  bool list_fails = false;
  int64_t window_monitor = 1;
  // Keyed by the adapter's index field, not its position in adapters. Having an entry is what
  // makes the device creation fail, and the value is the error it returns.
  std::map<uint32_t, HRESULT> device_fails;
  // Also keyed by index. The device is still created, but asking it for its adapter fails, which
  // is a later failure than device_fails gives.
  std::map<uint32_t, bool> adapter_unreadable;
  uint8_t preference = 0;
  // Lets a test check that the choice asks for the preference exactly once.
  int preference_calls = 0;
  // Fails enum_hardware_adapters only, as list_fails does for list_adapters, so a test can break
  // one listing and leave the other working.
  std::optional<HRESULT> enum_fails;

  Outcome<std::vector<ChoiceAdapter>> list_adapters() override {
    if (list_fails) return {media::mf_error(platform::E_FAIL), {}};
    return {platform::Hr::ok(), adapters};
  }
  int64_t monitor_from_window(uint64_t) override { return window_monitor; }
  // A scripted failure wins over a listed adapter, and an index nobody listed gives E_INVALIDARG.
  // Each success builds a new device, so two devices on one adapter are still different pointers.
  Outcome<EncodeDevicePtr> create_d3d_device(uint32_t index) override {
    if (device_fails.count(index)) return {media::mf_error(device_fails[index]), nullptr};
    for (const auto& a : adapters)
      if (a.index == index) return {platform::Hr::ok(), device_for(a)};
    return {media::mf_error(platform::E_INVALIDARG), nullptr};
  }
  uint8_t prefer_nvidia_gpu() override {
    ++preference_calls;
    return preference;
  }
  Outcome<std::vector<ListedAdapter>> enum_hardware_adapters() override {
    if (enum_fails) return {media::mf_error(*enum_fails), {}};
    std::vector<ListedAdapter> out;
    for (const auto& a : adapters) out.push_back({a.description, a.dedicated_video_memory, a.index});
    return {platform::Hr::ok(), out};
  }
  // Builds a device that reports the given adapter's name and LUID. Tests also call it directly
  // for the capture device, which bypasses device_fails but still honours adapter_unreadable.
  std::shared_ptr<FakeDevice> device_for(const ChoiceAdapter& a) {
    auto d = std::make_shared<FakeDevice>();
    d->identity = {a.description, a.luid_low, a.luid_high};
    d->adapter_fails = adapter_unreadable[a.index];
    return d;
  }
};

// The high half of the LUID is fixed at 0, so a luid_low of 0x100 is logged as 0x0:0x100 and is
// also the whole key for set_scoped. Leaving out monitors makes an adapter that drives no display.
ChoiceAdapter adapter(std::string name, uint32_t vendor, uint32_t luid_low, uint64_t memory, uint32_t index,
                      std::vector<int64_t> monitors = {}) {
  return ChoiceAdapter{std::move(name), std::move(monitors), luid_low, 0, memory, index, vendor};
}

std::shared_ptr<EncoderScript> encoder(std::u16string name, std::optional<platform::mft::Guid> clsid = std::nullopt) {
  auto s = std::make_shared<EncoderScript>();
  s->name = std::move(name);
  s->clsid = clsid;
  return s;
}

// An encoder that is listed like any other but refuses at SetInputType. It counts as a candidate,
// and the log then says it would not open.
std::shared_ptr<EncoderScript> broken(std::u16string name) {
  auto s = encoder(std::move(name));
  s->faults.push_back({Step::SetInputType, platform::E_FAIL});
  return s;
}

// One test's complete surroundings. The context from ctx() points back at this object's hw and
// writes, so the Rig has to outlive each context made from it.
struct Rig {
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  FakeHardware hw;
  Lines lines;
  std::vector<ChoiceStatus> writes;
  // Starts true, as during a running open. The failure tests expect the choice to clear it, and
  // the upload success expects it to be left alone.
  std::shared_ptr<std::atomic<bool>> opening = std::make_shared<std::atomic<bool>>(true);

  ChoiceContext ctx() {
    ChoiceContext c;
    c.log = lines.sink();
    c.api = api;
    c.hw = &hw;
    c.status = [this](const ChoiceStatus& s) { writes.push_back(s); };
    c.opening = opening;
    // Nothing advances this clock, which is why the preflight's time can be checked as exactly 0
    // ms.
    c.clock = std::make_shared<base::ManualClock>();
    return c;
  }
};

// The lines one passing preflight writes for a fake encoder.
V passing_block(const std::string& name, const std::string& device, const std::string& luid) {
  // The frame size is written into the text, so this block fits only choices made at 1920x1080.
  return {"  encoder : opening " + name,
          "  ENCODER PREFLIGHT",
          "  encoder      : " + name,
          "  adapter      : " + device + "  luid " + luid,
          "  test frame   : NV12 1920x1080 at 60, render-target texture, same device and same submit as a real frame",
          "  submit       : 1 handed over (S_OK), 0 refused",
          "  events       : NeedInput, HaveOutput",
          "  NeedInput    : 1 in total, answered with output after a frame went in",
          "  HaveOutput   : yes",
          "  H.264 packet : yes, 34 bytes",
          "  outcome      : ENCODES in 0 ms",
          "  restart      : done, the real stream begins with a keyframe"};
}

// Joins blocks in order, so that a whole report or its tail is compared at once and a missing,
// extra or misplaced line fails the test.
V concat(std::initializer_list<V> parts) {
  V out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Closing advice shared by several failure reports. It comes after the line that says what failed
// and before the list of graphics hardware, or before the error if that list cannot be read.
const V kFailureTail = {"  Tamarin needs a working hardware H.264 encoder on the graphics card",
                        "  that draws your game. The lines above say which step refused.",
                        "  Send BrightTarn-Tamarin.log to the person who gave you this build.\n"};

TEST(AdapterChoice, LuidAndClsidTexts) {
  // The high half is printed first and without leading zeros, and a negative high half is shown as
  // its unsigned 32-bit value, so -1 becomes 0xffffffff.
  EXPECT_EQ(luid_text(0x1a2b3, 0), "0x0:0x1a2b3");
  EXPECT_EQ(luid_text(0, -1), "0xffffffff:0x0");
  EXPECT_EQ(clsid_text(std::nullopt), "{no clsid}");
  // The CLSID is lower case and padded to full width: 0x1 becomes 0001, and the last eight bytes
  // are split into two and six.
  EXPECT_EQ(clsid_text(platform::mft::Guid{0x0000ABCD, 0x1, 0xFF00, {0, 1, 2, 3, 4, 5, 6, 0xEF}}),
            "{0000abcd-0001-ff00-0001-0203040506ef}");
}

// The display's adapter wins if its vendor can encode, even with 128 against 8192 of memory.
// Otherwise the encodable adapter with the most memory is taken, so AMD with 512 beats an unknown
// vendor with 9999. Equal memory goes to the later entry. If no adapter can encode, memory alone
// decides: of 50, 70 and 60 the second wins.
TEST(AdapterChoice, PlacingAGameWindow) {
  struct Case {
    const char* what;
    std::vector<ChoiceAdapter> adapters;
    int64_t monitor;
    std::optional<uint32_t> want;  // index
  } cases[] = {
      {"the display adapter when it can encode",
       {adapter("Intel", kVendorIntel, 1, 128, 0, {1}), adapter("NVIDIA", kVendorNvidia, 2, 8192, 1)},
       1,
       0},
      {"an adapter of another vendor drives the display: the AMD card",
       {adapter("Other", 0x1234, 1, 9999, 0, {1}), adapter("AMD", kVendorAmd, 2, 512, 1)},
       1,
       1},
      {"nobody drives the monitor, equal memory: the later one",
       {adapter("A", kVendorAmd, 1, 1024, 0), adapter("B", kVendorIntel, 2, 1024, 1)},
       7,
       1},
      {"a single adapter that cannot encode is taken anyway", {adapter("Solo", 0x1234, 1, 0, 0, {1})}, 1, 0},
      {"no encodable adapter: the most memory of all",
       {adapter("S1", 0x1, 1, 50, 0, {1}), adapter("S2", 0x2, 2, 70, 1), adapter("S3", 0x3, 3, 60, 2)},
       1,
       1},
      {"no adapters: the default", {}, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeHardware hw;
    hw.adapters = c.adapters;
    hw.window_monitor = c.monitor;
    auto got = place_game_window(hw, 42);
    // Stops before the comparison below could read an empty result, and covers the row that
    // expects no adapter.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->index, *c.want) << c.what;
    }
  }
  FakeHardware failing;
  failing.list_fails = true;
  EXPECT_FALSE(place_game_window(failing, 1)) << "a failing list counts as empty";
}

TEST(AdapterChoice, NvidiaPathForAWindowOnTheIntelDisplay) {
  Rig rig;
  // The 12 needs the ull suffix: 12 shifted left by 30 is 12884901888, which does not fit in 32
  // bits.
  rig.hw.adapters = {adapter("Intel UHD 770", kVendorIntel, 0x100, 128 << 20, 0, {1}),
                     adapter("NVIDIA RTX 4070", kVendorNvidia, 0x200, 12ull << 30, 1)};
  rig.hw.preference = 2;
  const platform::mft::Guid clsid{0x60F44560, 0x5A20, 0x4857, {0xBF, 0xEF, 0xD2, 0x9F, 0x1D, 0x6B, 0x4D, 0x6B}};
  // The encoder is registered under the NVIDIA LUID only, so a search scoped to the Intel capture
  // adapter would find nothing.
  rig.api->set_scoped(0x200, {encoder(u"NVIDIA H.264 Encoder MFT", clsid)});
  auto ctx = rig.ctx();
  auto capture = rig.hw.device_for(rig.hw.adapters[0]);
  auto choice = choose_window_encoder(ctx, capture, 1920, 1080);
  ASSERT_TRUE(choice);
  report_encoder_choice(ctx, *choice);
  // The whole log is compared, which also fixes the order: the adapters are settled first, then
  // the encoder is opened, then the result is reported.
  EXPECT_EQ(
      rig.lines.get(),
      concat({{"  capture : Intel UHD 770  luid 0x0:0x100", "  encoder : capture is on Intel UHD 770",
               "  encoder : NVIDIA NVIDIA RTX 4070 is a different adapter, so it gets its own device",
               "  encoder : Windows will start BrightTarn on the NVIDIA graphics card the next time it opens",
               "  capture device : Intel UHD 770  luid 0x0:0x100", "  encoder device : NVIDIA RTX 4070  luid 0x0:0x200",
               "  encoder : MFTEnum2 scoped to the NVIDIA returned 1 candidate(s)"},
              passing_block("NVIDIA H.264 Encoder MFT", "NVIDIA RTX 4070", "0x0:0x200"),
              {"    [scoped 0] NVIDIA H.264 Encoder MFT {60f44560-5a20-4857-bfef-d29f1d6b4d6b}: opened",
               "  encoder : NVIDIA H.264 Encoder MFT {60f44560-5a20-4857-bfef-d29f1d6b4d6b}",
               "  path    : SAME_ADAPTER_HARDWARE",
               "  encoder : luid 0x0:0x200, NVIDIA RTX 4070, frames transferred from Intel UHD 770", "  fallback: none",
               "  encoder : gpu bound = true"}}));
  EXPECT_EQ(rig.hw.preference_calls, 1);
  // The status is written twice, first with the capture adapter and then with the chosen encoder.
  ASSERT_EQ(rig.writes.size(), 2u);
  EXPECT_EQ(rig.writes[0].capture_adapter, "Intel UHD 770");
  EXPECT_EQ(rig.writes[0].capture_luid, "0x0:0x100");
  EXPECT_EQ(rig.writes[1].encoder, "NVIDIA H.264 Encoder MFT");
  EXPECT_EQ(rig.writes[1].encoder_luid, "0x0:0x200");
  EXPECT_EQ(rig.writes[1].path, "SAME_ADAPTER_HARDWARE");
  EXPECT_EQ(rig.writes[1].gpu_bound, true);
  EXPECT_NE(choice->device, capture) << "the encoder has its own device";
}

TEST(AdapterChoice, NvidiaEncoderThatWillNotStartEndsTheSession) {
  Rig rig;
  rig.hw.adapters = {adapter("Intel UHD 770", kVendorIntel, 0x100, 1, 0, {1}),
                     adapter("NVIDIA RTX 4070", kVendorNvidia, 0x200, 2, 1)};
  rig.api->set_scoped(0x200, {broken(u"NV")});
  // A working encoder waits in the global list to show that it is not used. When capture and
  // encoding sit on different cards, a failing NVIDIA encoder ends the session, and the report
  // therefore gives 0 global candidates although the rig holds one.
  rig.api->set_global({encoder(u"Global one")});
  auto ctx = rig.ctx();
  EXPECT_FALSE(choose_window_encoder(ctx, rig.hw.device_for(rig.hw.adapters[0]), 1920, 1080));
  const auto l = rig.lines.get();
  const V tail = concat({{"    [scoped 0] NV {no clsid}: would not open, SetInputType: Unspecified error (0x80004005)",
                          "  encoder : every same-adapter candidate failed, falling back to the global list, MFTEnumEx "
                          "returned 0 candidate(s)",
                          "\n  The NVIDIA encoder would not start. Quit BrightTarn and open it again so Windows can "
                          "place it on the NVIDIA graphics card. Tamarin did not switch to another graphics card.\n"},
                         kFailureTail,
                         {"  Graphics hardware found on this PC:", "    Intel UHD 770", "    NVIDIA RTX 4070", ""}});
  // Guards the subtraction below, which would step before the start of a shorter log.
  ASSERT_GE(l.size(), tail.size());
  EXPECT_EQ(V(l.end() - long(tail.size()), l.end()), tail);
  EXPECT_FALSE(rig.opening->load());
  // The single activation is the broken NVIDIA encoder. Trying the global one as well would make
  // it 2.
  EXPECT_EQ(rig.api->observed().activations_started.load(), 1) << "the global list is not asked on this path";
}

// The NVIDIA device can fail in two places: when it is created, and when it is asked which adapter
// it is on. Each has its own message, followed by the text of the underlying error, and both end
// the opening.
TEST(AdapterChoice, NvidiaDeviceFailures) {
  for (bool unreadable : {false, true}) {
    Rig rig;
    rig.hw.adapters = {adapter("Intel", kVendorIntel, 0x100, 1, 0, {1}), adapter("NV", kVendorNvidia, 0x200, 2, 1)};
    if (unreadable) {
      rig.hw.adapter_unreadable[1] = true;
    } else {
      rig.hw.device_fails[1] = platform::E_OUTOFMEMORY;
    }
    auto ctx = rig.ctx();
    EXPECT_FALSE(choose_window_encoder(ctx, rig.hw.device_for(rig.hw.adapters[0]), 1920, 1080));
    const auto l = rig.lines.get();
    // The first three lines name the capture adapter and say that the NVIDIA card gets its own
    // device, so the failure comes at index 3.
    EXPECT_EQ(l.at(3), unreadable ? "\n  The NVIDIA device would not say which card it is.\n"
                                  : "\n  Tamarin could not open the NVIDIA graphics card.\n");
    EXPECT_EQ(l.back(), unreadable ? "  Details, if you are reporting this: Unspecified error (0x80004005)\n"
                                   : "  Details, if you are reporting this: Not enough memory resources are available "
                                     "to complete this operation. (0x8007000E)\n");
    EXPECT_FALSE(rig.opening->load());
  }
}

TEST(AdapterChoice, EmptyScopedListAndAGlobalListOfThree) {
  Rig rig;
  rig.hw.adapters = {adapter("AMD RX 7600", kVendorAmd, 0x300, 8, 0, {1})};
  // The candidates are tried in list order until one opens. First refuses and Second opens, so
  // Third is never tried and gets no line in the report.
  rig.api->set_global({broken(u"First"), encoder(u"Second"), encoder(u"Third")});
  auto ctx = rig.ctx();
  auto choice = choose_window_encoder(ctx, rig.hw.device_for(rig.hw.adapters[0]), 1920, 1080);
  ASSERT_TRUE(choice);
  rig.lines.get();
  Lines summary;
  // Changes the sink between choosing and reporting, so that summary holds only the lines
  // report_encoder_choice writes.
  ctx.log = summary.sink();
  report_encoder_choice(ctx, *choice);
  EXPECT_EQ(summary.get(),
            (V{"  encoder : no encoder on the capture adapter, falling back to the global list, MFTEnumEx returned 3 "
               "candidate(s)",
               "    [global 0] First {no clsid}: would not open, SetInputType: Unspecified error (0x80004005)",
               "    [global 1] Second {no clsid}: opened", "  encoder : Second {no clsid}",
               "  path    : HARDWARE_FALLBACK", "  encoder : luid unknown, from the global list",
               "  fallback: global MFTEnumEx, adapter not scoped", "  encoder : gpu bound = true"}));
  // A candidate from the global list is not tied to an adapter, so the status says the LUID is
  // unknown and does not borrow the capture adapter's.
  EXPECT_EQ(rig.writes.back().encoder_luid, "unknown (global list)");
  EXPECT_EQ(rig.writes.back().path, "HARDWARE_FALLBACK");
  // The lines written while choosing are still in the rig's own sink, and the scoped search comes
  // right after the capture line.
  EXPECT_EQ(rig.lines.get().at(1), "  encoder : MFTEnum2 scoped to luid 0x0:0x300 returned 0 candidate(s)");
}

TEST(AdapterChoice, ScopedFailAndGlobalEnumerationFails) {
  Rig rig;
  rig.hw.adapters = {adapter("AMD", kVendorAmd, 0x300, 8, 0, {1})};
  rig.api->set_scoped(0x300, {broken(u"Only")});
  // The global listing itself fails here, which differs from an empty list: the error gets its own
  // line, and the fallback line then counts 0 candidates.
  rig.api->fail("MFTEnumEx", platform::E_UNEXPECTED);
  auto ctx = rig.ctx();
  EXPECT_FALSE(choose_window_encoder(ctx, rig.hw.device_for(rig.hw.adapters[0]), 1920, 1080));
  const auto l = rig.lines.get();
  const V want_tail =
      concat({{"  encoder : global MFTEnumEx failed, Catastrophic failure (0x8000FFFF)",
               "    [scoped 0] Only {no clsid}: would not open, SetInputType: Unspecified error (0x80004005)",
               "  encoder : every same-adapter candidate failed, falling back to the global list, MFTEnumEx returned 0 "
               "candidate(s)",
               "\n  Tamarin could not start the hardware video encoder.\n"},
              kFailureTail,
              {"  Graphics hardware found on this PC:", "    AMD", ""}});
  EXPECT_EQ(V(l.end() - long(want_tail.size()), l.end()), want_tail);
}

// Both lists are empty and no encoder was ever tried, so the message says Windows reports none. In
// the test above a candidate existed and refused, and the message there says the encoder could not
// be started.
TEST(AdapterChoice, NoHardwareEncoderAtAll) {
  Rig rig;
  rig.hw.adapters = {adapter("AMD", kVendorAmd, 0x300, 8, 0, {1})};
  auto ctx = rig.ctx();
  EXPECT_FALSE(choose_window_encoder(ctx, rig.hw.device_for(rig.hw.adapters[0]), 1920, 1080));
  EXPECT_EQ(rig.lines.get(),
            concat({{"  capture : AMD  luid 0x0:0x300",
                     "  encoder : MFTEnum2 scoped to luid 0x0:0x300 returned 0 candidate(s)",
                     "  encoder : no encoder on the capture adapter, falling back to the global list, MFTEnumEx "
                     "returned 0 candidate(s)",
                     "\n  Windows reports no hardware H.264 encoder on this PC.\n"},
                    kFailureTail,
                    {"  Graphics hardware found on this PC:", "    AMD", ""}}));
}

TEST(AdapterChoice, UnnamedCaptureAdapterAndUnreadableHardwareList) {
  Rig rig;
  rig.hw.list_fails = true;
  // The capture device cannot name its adapter, so the choice stops before any encoder is listed
  // and the failure is the very first line. The hardware list fails too, so its error stands where
  // the card names would be.
  auto capture = std::make_shared<FakeDevice>();
  capture->adapter_fails = true;
  auto ctx = rig.ctx();
  EXPECT_FALSE(choose_window_encoder(ctx, capture, 1920, 1080));
  EXPECT_EQ(rig.lines.get(), concat({{"\n  Tamarin could not tell which graphics card is capturing.\n"},
                                     kFailureTail,
                                     {"  Tamarin could not read the graphics hardware on this PC.\n",
                                      "  Details, if you are reporting this: Unspecified error (0x80004005)\n"}}));
  EXPECT_FALSE(rig.opening->load());
}

// Walks the adapters in order past two kinds of failure: index 0 gives no device, index 1 has a
// device but no encoder, and index 2 is taken. A bad card costs one log line and does not end the
// search.
TEST(AdapterChoice, CaptureCardTakesTheFirstAdapterWhoseEncoderOpens) {
  Rig rig;
  rig.hw.adapters = {adapter("Broken", kVendorIntel, 0x50, 1, 0), adapter("Intel", kVendorIntel, 0x100, 1, 1),
                     adapter("AMD", kVendorAmd, 0x300, 8, 2)};
  rig.hw.device_fails[0] = platform::E_FAIL;
  rig.api->set_scoped(0x300, {encoder(u"AMF H.264 Encoder")});
  auto ctx = rig.ctx();
  auto choice = choose_upload_encoder(ctx, 1920, 1080);
  ASSERT_TRUE(choice);
  EXPECT_EQ(rig.lines.get(), concat({{"  encoder : could not make a Direct3D device on Broken",
                                      "  encoder : Intel luid 0x0:0x100 has 0 hardware H.264 encoder(s)",
                                      "  encoder : AMD luid 0x0:0x300 has 1 hardware H.264 encoder(s)"},
                                     passing_block("AMF H.264 Encoder", "AMD", "0x0:0x300"),
                                     {"  capture : uploaded to AMD  luid 0x0:0x300"}}));
  // The frames come from memory and not from a capturing adapter, so the status names the card
  // they are uploaded to and says so.
  EXPECT_EQ(rig.writes.at(0).capture_adapter, "AMD (frames uploaded from memory)");
  EXPECT_EQ(choice->note, "AMD, frames uploaded from memory");
  EXPECT_TRUE(rig.opening->load()) << "the session clears it once the choice is reported";
}

TEST(AdapterChoice, CaptureCardWithNoWorkingAdapter) {
  Rig rig;
  rig.hw.adapters = {adapter("AMD", kVendorAmd, 0x300, 8, 0)};
  // The only candidate on the only adapter refuses, so the walk runs out and the failure is worded
  // for the whole PC, not for one card.
  rig.api->set_scoped(0x300, {broken(u"AMF")});
  auto ctx = rig.ctx();
  EXPECT_FALSE(choose_upload_encoder(ctx, 1920, 1080));
  const auto l = rig.lines.get();
  const V want_tail =
      concat({{"    [scoped 0] AMF {no clsid}: would not open, SetInputType: Unspecified error (0x80004005)",
               "  encoder : every same-adapter candidate failed, falling back to the global list, MFTEnumEx returned 0 "
               "candidate(s)",
               "\n  No graphics card on this PC would open a hardware video encoder.\n"},
              kFailureTail,
              {"  Graphics hardware found on this PC:", "    AMD", ""}});
  EXPECT_EQ(V(l.end() - long(want_tail.size()), l.end()), want_tail);
  EXPECT_FALSE(rig.opening->load());

  // A second rig, since the first one's log and flag are already used. Here the listing fails
  // before any adapter is visited, which gives a different first line.
  Rig none;
  none.hw.enum_fails = platform::E_FAIL;
  auto c2 = none.ctx();
  EXPECT_FALSE(choose_upload_encoder(c2, 1920, 1080));
  EXPECT_EQ(none.lines.get().at(0), "\n  Tamarin could not find a graphics card on this PC.\n");
}

TEST(AdapterChoice, WatchdogEndsWhenFinished) {
  EncoderWatchdog w;
  Lines lines;
  // finish() follows directly, so the watchdog has to stop without writing a line, and its flag
  // has to go from true to false while the object stays usable.
  w.start(lines.sink(), media::WatchdogTiming{std::chrono::milliseconds(2), std::chrono::seconds(30)});
  EXPECT_TRUE(w.opening()->load());
  w.finish();
  EXPECT_FALSE(w.opening()->load());
  EXPECT_TRUE(lines.get().empty());
}

}  // namespace
}  // namespace tamarin::session
