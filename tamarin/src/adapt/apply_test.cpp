// The tune step on the scriptable encoder: bitrate in place, shapes through new
// types, the refusal memory with its backoff, a lost configuration, presets,
// and the report blocks.

#include "tamarin/src/adapt/apply.h"

#include <gtest/gtest.h>

#include "platform/fake/mf.h"

namespace tamarin::tune {
namespace {

namespace mft = platform::mft;
using Kind = TuneOutcome::Kind;

// One code from listed_refusal and one outside it, so the tests can drive both the firm path and
// the transient one.
constexpr uint32_t kInvalidMediaType = 0xC00D36B4u;
constexpr uint32_t kTransient = 0x80004005u;

// Holds one fake encoder, its ledger and its hooks. The script is shared with the fake, so a test
// can set refusals before open() or add more between steps.
class TuneTest : public ::testing::Test {
 protected:
  // Can be called again within a test: the fake, the ledger and the encoder's basic fields start
  // over, while resizes_, lines_ and restarts_ carry on. Its ASSERTs leave this helper and not the
  // test that called it.
  void open(bool peak = false) {
    api_ = std::make_shared<mft::fake::FakeApi>();
    api_->set_global({script_});
    std::vector<mft::ActivatePtr> list;
    mft::RegisterTypeInfo h264{mft::MFMediaType_Video, mft::MFVideoFormat_H264};
    ASSERT_EQ(api_->MFTEnumEx(mft::MFT_CATEGORY_VIDEO_ENCODER, 0, nullptr, &h264, &list), platform::S_OK);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0]->ActivateObject(&enc_.transform), platform::S_OK);
    ASSERT_EQ(enc_.transform->QueryEventGenerator(&enc_.events), platform::S_OK);
    enc_.api = api_;
    enc_.width = 1920;
    enc_.height = 1080;
    enc_.fps = 60;
    enc_.bitrate_bps = 8'000'000;
    enc_.preset_control = true;
    enc_.peak_control = peak;
    // Must name the same point as the encoder's fields above. tune_step compares a request with
    // the ledger, but apply_shape compares it with the encoder.
    ledger_ = new_ledger(Point{1920, 1080, 60, 8'000'000});
    hooks_.resize_pool = [this](uint32_t w, uint32_t h, uint32_t fps) {
      // Recorded before the result is chosen, so a failing resize is listed as well. The hook gets
      // no bitrate, hence the 0 in the fourth field.
      resizes_.push_back({w, h, fps, 0});
      return resize_fails_ ? platform::Hr(platform::E_FAIL, "no textures") : platform::Hr::ok();
    };
    hooks_.restart = [this] {
      ++restarts_;
      return media::restart_encoder(enc_);
    };
    hooks_.log = [this](std::string l) { lines_.push_back(std::move(l)); };
  }
  // The default preset equals the one a new ledger starts with, so a test that does not name a
  // preset stays out of the preset path.
  TuneStep step(Point r, int64_t now, Preset preset = Preset::quality) {
    return tune_step(ledger_, enc_, r, preset, now, hooks_);
  }
  mft::fake::Observed& seen() { return api_->observed(); }

  std::shared_ptr<mft::fake::EncoderScript> script_ = std::make_shared<mft::fake::EncoderScript>();
  std::shared_ptr<mft::fake::FakeApi> api_;
  media::OpenedEncoder enc_;
  TuneLedger ledger_;
  TuneHooks hooks_;
  std::vector<Point> resizes_;
  // The hook reads this at each call, so it can be switched on after open().
  bool resize_fails_ = false;
  int restarts_ = 0;
  std::vector<std::string> lines_;
};

// Both shapes have a lower pixel rate than the opening point and differ from it in size and
// bitrate but not in frame rate.
const Point kQ2{1280, 720, 60, 3'500'000};
const Point kQ3{1600, 900, 60, 5'000'000};

// All four fields and the preset match, so neither half of tune_step runs and the encoder sees no
// call at all.
TEST_F(TuneTest, NothingToDoWhenTheRequestIsInForce) {
  open();
  TuneStep s = step(Point{1920, 1080, 60, 8'000'000}, 0);
  EXPECT_EQ(s.main.kind, Kind::none);
  EXPECT_FALSE(s.reported());
  EXPECT_TRUE(seen().snapshot().empty());
}

TEST_F(TuneTest, ABitrateChangesInPlaceWithThePeakWhenThereIsOne) {
  open(/*peak=*/true);
  TuneStep s = step(Point{1920, 1080, 60, 4'000'000}, 0);
  EXPECT_EQ(s.main.kind, Kind::bitrate_applied);
  EXPECT_EQ(seen().codec_values[mft::CODECAPI_AVEncCommonMeanBitRate.data1].value, 4'000'000u);
  // 4,000,000 x 1.25.
  EXPECT_EQ(seen().codec_values[mft::CODECAPI_AVEncCommonMaxBitRate.data1].value, 5'000'000u);
  EXPECT_EQ(enc_.bitrate_bps, 4'000'000u);
  EXPECT_EQ(ledger_.bitrate_changes, 1u);
  EXPECT_EQ(ledger_.lowest.bitrate_bps, 8'000'000u) << "same pixel rate: the extremes stay";
  EXPECT_TRUE(seen().output_shapes.empty()) << "no new types for a bitrate";
  EXPECT_EQ(
      tune_report("there is room, so sending more bits", s.main),
      (std::vector<std::string>{
          "  tune:", "    reason    : there is room, so sending more bits", "    old       : 1920x1080 @ 60, 8000 kbps",
          "    requested : 1920x1080 @ 60, 4000 kbps", "    applied   : 1920x1080 @ 60, 4000 kbps",
          "    result    : SUCCESS", "    keyframe  : not-required"}));
  // Without the peak control only the mean is set.
  open(false);
  step(Point{1920, 1080, 60, 4'000'000}, 0);
  // The second open() made a new fake with its own record, so a peak set in the first half cannot
  // show up here.
  EXPECT_EQ(seen().codec_values.count(mft::CODECAPI_AVEncCommonMaxBitRate.data1), 0u);
}

TEST_F(TuneTest, ARefusedBitrateKeepsThePreviousPoint) {
  // With the mean refused, set_mean_bitrate returns before it touches the encoder's field or the
  // peak, and the ledger keeps 8 Mbps.
  script_->refused_settings[mft::CODECAPI_AVEncCommonMeanBitRate.data1] = kTransient;
  open();
  TuneStep s = step(Point{1920, 1080, 60, 4'000'000}, 0);
  EXPECT_EQ(s.main.kind, Kind::retained_previous);
  EXPECT_TRUE(s.set_back);
  EXPECT_EQ(ledger_.refused, 1u);
  EXPECT_EQ(ledger_.in_force.bitrate_bps, 8'000'000u);
  // Index 5 is the result line: heading, reason, old, requested and applied come before it.
  EXPECT_EQ(tune_report("x", s.main)[5], "    result    : RETAINED_PREVIOUS (bitrate refused)");
}

TEST_F(TuneTest, AShapeGoesThroughNewTypesThePoolFollowsAndAKeyframeIsAsked) {
  open();
  TuneStep s = step(kQ2, 0);
  EXPECT_EQ(s.main.kind, Kind::shape_applied);
  EXPECT_TRUE(s.main.keyframe_requested);
  ASSERT_EQ(resizes_.size(), 1u);
  EXPECT_EQ(resizes_[0], (Point{1280, 720, 60, 0}));
  EXPECT_EQ(seen().output_shapes.back(), std::make_tuple(1280u, 720u, 60u));
  EXPECT_EQ(enc_.width, 1280u);
  EXPECT_EQ(enc_.bitrate_bps, 3'500'000u);
  EXPECT_EQ(ledger_.resolution_changes, 1u);
  EXPECT_EQ(ledger_.fps_changes, 0u);
  EXPECT_EQ(ledger_.bitrate_changes, 1u);
  // 1280 x 720 x 60 is 55,296,000 pixels/s against 124,416,000 for the opening point, so the new
  // point takes over as lowest.
  EXPECT_EQ(ledger_.lowest, kQ2);
  auto calls = seen().snapshot();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "ProcessMessage 0x00000000"), calls.end()) << "flushed first";
  EXPECT_EQ(tune_report("n", s.main).back(), "    keyframe  : requested");
  // Down to 30 fps at the same size: a frame-rate change.
  step(Point{1280, 720, 30, 2'000'000}, 1);
  // The size is unchanged from the step before, so the resolution count stays at 1 while 60 to 30
  // fps raises this one.
  EXPECT_EQ(ledger_.fps_changes, 1u);
  EXPECT_EQ(ledger_.resolution_changes, 1u);
  EXPECT_EQ(ledger_.highest, (Point{1920, 1080, 60, 8'000'000}));
}

TEST_F(TuneTest, AFirmRefusalThreeTimesIsGivenUpForTheSession) {
  script_->refused_shapes[{1600, 900, 60}] = static_cast<platform::HRESULT>(kInvalidMediaType);
  open();
  int64_t now = 0;
  for (int i = 0; i < 3; ++i) {
    TuneStep s = step(kQ3, now);
    EXPECT_EQ(s.main.kind, Kind::retained_previous) << i;
    EXPECT_EQ(s.main.refused_kind, TuneOutcome::format);
    // Moves the clock to the moment the shape may be asked for again: the steps run at 0, 10,000
    // and 30,000 ms. The third refusal gives the shape up and leaves retry_at alone, so the clock
    // stays at 30,000.
    now = ledger_.entries[0].given_up ? now : ledger_.entries[0].retry_at;
  }
  ASSERT_EQ(ledger_.entries.size(), 1u);
  EXPECT_TRUE(ledger_.entries[0].given_up);
  EXPECT_EQ(ledger_.entries[0].firm_refusals, 3u);
  EXPECT_EQ(ledger_.in_force, (Point{1920, 1080, 60, 8'000'000}));
  // This shape is rung 2. The bit is set long after any backoff would have ended, because giving
  // up has no time limit.
  EXPECT_EQ(rung_mask(ledger_, now + 1'000'000), 1u << 2);
  // Empties the call record so the check below sees the blocked step alone.
  seen().clear_calls();
  TuneStep blocked = step(kQ3, now + 1'000'000);
  EXPECT_EQ(blocked.main.kind, Kind::blocked);
  EXPECT_TRUE(seen().snapshot().empty()) << "the encoder is not asked";
  // A blocked request has its own count and does not add to the refusals.
  EXPECT_EQ(ledger_.refused, 3u);
  EXPECT_EQ(ledger_.blocked, 1u);
  EXPECT_EQ(tune_report("n", blocked.main)[5],
            "    result    : BLOCKED (the encoder refused this shape earlier; not asked again this session)");
  EXPECT_EQ(refusal_texts(ledger_),
            (std::vector<std::string>{
                "1600x900@60 refused 3 time(s), last the driver will not take this picture 0xC00D36B4"}));
  EXPECT_EQ(
      refusal_report_lines(ledger_)[0],
      "  refusal        : 1600x900@60 refused 3 time(s) (3 said the picture itself is not taken), last the driver "
      "will not take this picture 0xC00D36B4, given up on for the session");
}

// Each round refuses the shape once, then tries it 1 ms too early. The early try must leave the
// entry untouched, or the next wait would not be the plain doubling.
TEST_F(TuneTest, ATransientRefusalBacksOffAndIsNeverGivenUp) {
  script_->refused_shapes[{1600, 900, 60}] = static_cast<platform::HRESULT>(kTransient);
  open();
  int64_t now = 0;
  std::vector<int64_t> waits;
  for (int i = 0; i < 7; ++i) {
    TuneStep s = step(kQ3, now);
    ASSERT_EQ(s.main.kind, Kind::retained_previous);
    EXPECT_EQ(
        tune_report("n", s.main)[5],
        "    result    : RETAINED_PREVIOUS (format refused: the driver could not change at the time, 0x80004005)");
    waits.push_back(ledger_.entries[0].retry_at - now);
    // One ms before the retry time the shape is blocked, not refused.
    EXPECT_EQ(step(kQ3, ledger_.entries[0].retry_at - 1).main.kind, Kind::blocked);
    now = ledger_.entries[0].retry_at;
  }
  // The fifth wait would be 160,000 ms and is cut to the 120,000 limit, as are the later ones.
  EXPECT_EQ(waits, (std::vector<int64_t>{10'000, 20'000, 40'000, 80'000, 120'000, 120'000, 120'000}));
  // Seven refusals are well past the firm limit, but none was firm, so firm_refusals is still 0.
  EXPECT_FALSE(ledger_.entries[0].given_up);
  EXPECT_EQ(ledger_.refused, 7u);
  EXPECT_EQ(ledger_.blocked, 7u);
  // The clock stands at the last retry time after the loop, so 1 ms earlier is still inside the
  // wait.
  EXPECT_EQ(tune_report("n", step(kQ3, now - 1).main)[5],
            "    result    : BLOCKED (the encoder refused this shape earlier; not asked again yet)");
  // The same shape at a new bitrate is its own request, but never through the list.
  EXPECT_EQ(step(Point{1920, 1080, 60, 9'000'000}, now).main.kind, Kind::bitrate_applied);
}

TEST_F(TuneTest, AFailedPoolResizePutsThePreviousTypesBackAsARefusalWithNoCode) {
  open();
  resize_fails_ = true;
  // The encoder takes 1280x720 and the hook then fails, so tune_step sends the old shape through
  // apply_shape again.
  TuneStep s = step(kQ2, 0);
  EXPECT_EQ(s.main.kind, Kind::retained_previous);
  EXPECT_EQ(enc_.width, 1920u) << "the previous point went back in";
  EXPECT_EQ(seen().output_shapes.back(), std::make_tuple(1920u, 1080u, 60u));
  ASSERT_EQ(ledger_.entries.size(), 1u);
  // The encoder itself refused nothing, so there is no code to keep, and the refusal counts as
  // transient.
  EXPECT_FALSE(ledger_.entries[0].code);
  EXPECT_TRUE(ledger_.entries[0].transient);
  EXPECT_EQ(tune_report("n", s.main)[5],
            "    result    : RETAINED_PREVIOUS (format refused: the driver could not change at the time, no code)");
}

TEST_F(TuneTest, AFailedPoolResizeWhosePutBackIsRefusedRestartsAtThePoolsSize) {
  // The new types go in (call 1), the pool cannot follow, the put-back is
  // refused (call 2) and the new types are restored instead (call 3).
  script_->faults.push_back({mft::fake::Step::SetOutputType, static_cast<platform::HRESULT>(kTransient), 2, 1});
  open();
  resize_fails_ = true;
  TuneStep s = step(kQ2, 0);
  EXPECT_TRUE(s.flushed);
  // The put-back failed, so the outcome is a lost configuration even though the encoder never
  // refused the requested shape.
  EXPECT_EQ(s.main.kind, Kind::state_unknown);
  EXPECT_TRUE(s.restarted);
  EXPECT_EQ(restarts_, 1);
  // The pool stayed at 1920x1080, and so does the encoder after its restart.
  EXPECT_EQ(enc_.width, 1920u);
  EXPECT_EQ(enc_.height, 1080u);
  // After the refused put-back the encoder's fields named 1280x720. tune_step writes the previous
  // point into them before the restart, and this shows the restart used it.
  EXPECT_EQ(seen().output_shapes.back(), std::make_tuple(1920u, 1080u, 60u));
  EXPECT_EQ(ledger_.in_force, (Point{1920, 1080, 60, 8'000'000}));
  EXPECT_EQ(lines_.back(), "  encoder : restarted at 1920x1080 @ 60, 8000 kbps, a confirmed configuration");
}

TEST_F(TuneTest, TypesThatWillNotGoBackInRestartTheEncoder) {
  script_->refused_shapes[{1600, 900, 60}] = static_cast<platform::HRESULT>(kInvalidMediaType);
  // With 1 the put-back after the refused shape fails as well and the restart goes through; the
  // next test uses 2, which makes the restart fail too.
  script_->refusals_after = 1;
  open();
  TuneStep s = step(kQ3, 0);
  EXPECT_EQ(s.main.kind, Kind::state_unknown);
  EXPECT_TRUE(s.restarted);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(ledger_.lost, 1u);
  // Taken from the encoder after its restart. It equals the opening point because a refused shape
  // leaves the encoder's fields alone.
  EXPECT_EQ(ledger_.in_force, (Point{1920, 1080, 60, 8'000'000}));
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "  encoder : the previous types would not go back in after a refused format change; restarting it",
                "  encoder : restarted at 1920x1080 @ 60, 8000 kbps, a confirmed configuration"}));
  auto report = tune_report("n", s.main);
  // The block tells of the moment the configuration was lost, so it says "believed" although the
  // ledger has a confirmed point by now.
  EXPECT_EQ(report[4], "    believed  : 1920x1080 @ 60, 8000 kbps (nothing vouches for it)");
  EXPECT_EQ(report[5],
            "    result    : ENCODER_STATE_UNKNOWN (format refused: the driver will not take this picture, 0xC00D36B4; "
            "the previous types would not go back in)");
}

TEST_F(TuneTest, ARestartThatFailsTooEndsTheStream) {
  script_->refused_shapes[{1600, 900, 60}] = static_cast<platform::HRESULT>(kInvalidMediaType);
  script_->refusals_after = 2;
  open();
  TuneStep s = step(kQ3, 0);
  ASSERT_TRUE(s.stop_reason);
  // rfind with position 0 can match at the start alone, so this is a prefix check. The error text
  // that follows in the brackets is left open.
  EXPECT_EQ(s.stop_reason->rfind("the encoder refused 1600x900 @ 60, 5000 kbps and would not go back to 1920x1080 @ "
                                 "60, 8000 kbps even after a restart (",
                                 0),
            0u)
      << *s.stop_reason;
}

TEST_F(TuneTest, PresetChangesAndRefusals) {
  open();
  // The point is the one in force, so the main outcome is none and the preset outcome stands by
  // itself.
  TuneStep s = step(Point{1920, 1080, 60, 8'000'000}, 0, Preset::balanced);
  ASSERT_TRUE(s.preset);
  EXPECT_EQ(s.preset->kind, Kind::preset_changed);
  // The value is 25 x (preset + 1): 50 for balanced here and 25 for speed below.
  EXPECT_EQ(seen().codec_values[mft::CODECAPI_AVEncCommonQualityVsSpeed.data1].value, 50u);
  EXPECT_EQ(tune_report("n", *s.preset),
            (std::vector<std::string>{"  tune:", "    reason    : n", "    preset    : quality -> balanced",
                                      "    result    : SUCCESS"}));
  step(Point{1920, 1080, 60, 8'000'000}, 0, Preset::speed);
  EXPECT_EQ(seen().codec_values[mft::CODECAPI_AVEncCommonQualityVsSpeed.data1].value, 25u);
  script_->refused_settings[mft::CODECAPI_AVEncCommonQualityVsSpeed.data1] = kTransient;
  TuneStep r = step(Point{1920, 1080, 60, 8'000'000}, 0, Preset::quality);
  ASSERT_TRUE(r.preset);
  EXPECT_EQ(r.preset->kind, Kind::retained_previous);
  // A refused preset leaves the ledger at the last one taken, so a later step still sees a
  // difference and asks again.
  EXPECT_EQ(ledger_.preset, Preset::speed);
  EXPECT_EQ(tune_report("n", *r.preset)[5], "    result    : RETAINED_PREVIOUS (preset refused)");
  // An encoder without the control is never asked.
  enc_.preset_control = false;
  // The ledger is at speed and balanced is requested, so the missing control is the one thing that
  // keeps the outcome empty.
  EXPECT_FALSE(step(Point{1920, 1080, 60, 8'000'000}, 0, Preset::balanced).preset);
}

TEST(CodeText, Forms) {
  EXPECT_EQ(code_text(std::nullopt), "no code");
  EXPECT_EQ(code_text(0xC00D36B4u), "0xC00D36B4");
  EXPECT_TRUE(listed_refusal(0xC00D3E98u));
  // One above a listed code, which shows that codes match exactly and not by neighbourhood.
  EXPECT_FALSE(listed_refusal(0xC00D36B5u));
}

}  // namespace
}  // namespace tamarin::tune
