/*
 * Tests the capabilities report from the whole page command down to its pieces. The report tests
 * run desktop_get_capabilities on an AppState whose encoder listing comes from a scriptable fake,
 * and hold the JSON against the counts left in capabilities_cache, since the caching rules only
 * show across several calls on one state. The row, codec and time-check tests call mode_rows,
 * codec_rows and encode_time_check directly with chosen tables and counts. The last test goes
 * through the dispatcher with the encoders of the build, where the fake plays no part.
 */
#include "commands/capabilities_command.h"

#include <gtest/gtest.h>

#include "commands/testing/fixture.h"
#include "platform/fake/mf.h"

namespace commands {
namespace {

using base::json::Ordered;
namespace mf = platform::mft;
using mf::fake::EncoderScript;
using mf::fake::FakeApi;

// Only the name is set. The counts depend on how many non-null entries are listed for a format, so
// the other script fields keep their defaults.
std::shared_ptr<EncoderScript> encoder(const char16_t* name) {
  auto s = std::make_shared<EncoderScript>();
  s->name = std::u16string(name);
  return s;
}

// An application state whose encoder counts come from a scriptable double; it
// counts how often the report asked for the encoders.
struct CapsFixture {
  // Declared before state, so it is destroyed after it: the state is given a settings folder
  // inside this directory.
  testsupport::TempDir dir;
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  int listings = 0;
  std::shared_ptr<AppState> state;

  CapsFixture() {
    Services s;
    s.clock = std::make_shared<base::ManualClock>(testing::kTestEpochMs);
    s.folders = std::make_shared<platform::fake::FakeFolders>();
    s.process = std::make_shared<platform::fake::FakeProcess>();
    // Reads the api member at call time, so a test that assigns a new FakeApi to fx.api changes
    // what the next listing sees. Because this is captured, the fixture must stay where it was
    // built; a copy's state would still count into the old object.
    s.encoder_api = [this]() -> std::shared_ptr<mf::Api> {
      ++listings;
      return api;
    };
    state = std::make_shared<AppState>("https://brighttarn.app", SettingsFolder{dir / "config"}, Settings{}, s);
  }

  // The list lives in the fake, not in the fixture, so it has to be set again after fx.api is
  // replaced.
  void set_h264(size_t n) {
    std::vector<std::shared_ptr<EncoderScript>> list;
    for (size_t i = 0; i < n; ++i) list.push_back(encoder(u"Fake H.264 Encoder"));
    api->set_global(list, mf::MFVideoFormat_H264);
  }

  // A failed command is recorded as a test failure and gives an empty value, so the result is not
  // dereferenced when there is none.
  Ordered report() {
    auto r = desktop_get_capabilities(*state);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : Ordered();
  }

  // Copies the optional while the guard is held and lets go on return, so a report can take the
  // lock next. The poisoned flag is not consulted, which lets the poisoned-cache tests see what is
  // stored.
  std::optional<EncoderCounts> cached() {
    auto g = state->capabilities_cache.lock();
    return *g;
  }
};

// Compact text rather than single fields, so the order of the three keys is compared too.
std::string inventory(const Ordered& report) { return base::json::compact(report["encoderInventory"]); }

TEST(Capabilities, ReportMatchesGolden) {
  CapsFixture fx;
  // Two H.264 encoders around a null entry (not counted), one HEVC encoder, no AV1.
  fx.api->set_global({encoder(u"Fake H.264 Encoder A"), nullptr, encoder(u"Fake H.264 Encoder B")},
                     mf::MFVideoFormat_H264);
  fx.api->set_global({encoder(u"Fake HEVC Encoder")}, mf::MFVideoFormat_HEVC);

  // Compared as text: indentation, key order and number format all count, and the stored file must
  // end in a newline.
  const std::string text = base::json::pretty(fx.report()) + "\n";
  const auto golden_path = testsupport::source_dir() / "src/commands/testdata/capabilities_report.json";
  EXPECT_EQ(text, testsupport::read_file(golden_path));
}

// With every count 0 the ladder rows still read yes throughout and stay eligible, while the other
// rows turn encoderEnumerated to no.
TEST(Capabilities, NoHardwareH264) {
  CapsFixture fx;
  auto r = fx.report();
  EXPECT_EQ(inventory(r), R"({"h264Hardware":0,"hevcHardware":0,"av1Hardware":0})");
  EXPECT_EQ(r["codecs"][0]["encoderAvailable"], "no");
  EXPECT_EQ(r["codecs"][0]["hardwareEncode"], "no");
  size_t ladder = 0;
  for (const auto& row : r["modes"]) {
    const bool production = row["family"] == "production";
    EXPECT_EQ(row["productionEligible"], production) << row["label"];
    if (production) {
      ++ladder;
      // The verdicts are the string values; the encode time is a number and the notes are an
      // array, so both are passed over.
      for (const auto& [key, value] : row["evidence"].items())
        if (value.is_string()) {
          EXPECT_EQ(value, "yes") << row["label"] << " " << key;
        }
    } else {
      EXPECT_EQ(row["evidence"]["encoderEnumerated"], "no") << row["label"];
      EXPECT_EQ(row["evidence"]["syntheticEncode"], "unknown") << row["label"];
      EXPECT_TRUE(row["evidence"]["encodeP95Ms"].is_null()) << row["label"];
    }
  }
  // Keeps the loop above from passing on an empty mode list.
  EXPECT_EQ(ladder, 4u);
}

TEST(Capabilities, FailedEnumerationCountsZeroAndIsCached) {
  CapsFixture fx;
  fx.set_h264(2);
  // Two encoders are listed, so the zeros below come from the failing call and not from an empty
  // list.
  fx.api->fail("MFTEnumEx", platform::E_FAIL);
  auto r = fx.report();
  EXPECT_EQ(inventory(r), R"({"h264Hardware":0,"hevcHardware":0,"av1Hardware":0})");
  EXPECT_EQ(r["modes"].size(), 11u);
  EXPECT_EQ(r["codecs"][0]["encoderAvailable"], "no");
  ASSERT_TRUE(fx.cached().has_value());
  EXPECT_EQ(fx.cached()->h264, 0u);

  // The zeros stand for the rest of the run, even once the listing would work.
  fx.api = std::make_shared<FakeApi>();
  fx.set_h264(2);
  EXPECT_EQ(inventory(fx.report()), R"({"h264Hardware":0,"hevcHardware":0,"av1Hardware":0})");
  // One listing for two reports: the second was answered from the cached zeros.
  EXPECT_EQ(fx.listings, 1);
}

TEST(Capabilities, FirstReportCountsLaterOnesReuse) {
  CapsFixture fx;
  fx.set_h264(1);
  // The three counts differ (1, 0 and 2), so swapped fields would show in the report.
  fx.api->set_global({encoder(u"AV1"), encoder(u"AV1 second")}, mf::MFVideoFormat_AV1);
  EXPECT_FALSE(fx.cached().has_value());

  EXPECT_EQ(inventory(fx.report()), R"({"h264Hardware":1,"hevcHardware":0,"av1Hardware":2})");
  ASSERT_TRUE(fx.cached().has_value());
  EXPECT_EQ(fx.cached()->av1, 2u);

  // An encoder added or removed later does not change the report.
  fx.set_h264(3);
  fx.api->set_global({}, mf::MFVideoFormat_AV1);
  EXPECT_EQ(inventory(fx.report()), R"({"h264Hardware":1,"hevcHardware":0,"av1Hardware":2})");
  EXPECT_EQ(fx.listings, 1);
}

TEST(Capabilities, PoisonedCacheCountsEveryTimeAndStoresNothing) {
  CapsFixture fx;
  // Poisoned before the first report, so the cache is still empty and any counts found in it later
  // would have been stored against the rule.
  fx.state->capabilities_cache.poison_for_test();
  fx.set_h264(1);
  const auto first = fx.report();
  EXPECT_EQ(inventory(first), R"({"h264Hardware":1,"hevcHardware":0,"av1Hardware":0})");
  EXPECT_FALSE(fx.cached().has_value());

  fx.set_h264(2);
  EXPECT_EQ(inventory(fx.report()), R"({"h264Hardware":2,"hevcHardware":0,"av1Hardware":0})");
  EXPECT_FALSE(fx.cached().has_value());
  EXPECT_EQ(fx.listings, 2);

  // Apart from the counts, the reply is what a healthy cache gives.
  CapsFixture healthy;
  // The same single encoder as the first poisoned report had, so the two replies must agree to the
  // byte.
  healthy.set_h264(1);
  EXPECT_EQ(base::json::compact(healthy.report()), base::json::compact(first));
}

TEST(Capabilities, PoisonedCacheHoldingCountsIsNotTrusted) {
  CapsFixture fx;
  *fx.state->capabilities_cache.lock() = EncoderCounts{7, 7, 7};
  // Poisoned after the sevens are stored. The fake lists one H.264 encoder and nothing else, so a
  // 7 in the report could only come from the cache.
  fx.state->capabilities_cache.poison_for_test();
  fx.set_h264(1);
  EXPECT_EQ(inventory(fx.report()), R"({"h264Hardware":1,"hevcHardware":0,"av1Hardware":0})");
  EXPECT_EQ(fx.cached()->h264, 7u);  // left as it was
}

TEST(ModeRows, StreamModeTable) {
  struct Want {
    const char* label;
    const char* family;
    bool ladder;
    bool eligible;
  };
  const Want want[] = {
      {"1280x720@30", "production", true, true},      {"1280x720@60", "production", true, true},
      {"1600x900@60", "production", true, true},      {"1920x1080@60", "production", true, true},
      {"1920x1080@90", "high_motion", false, false},  {"1920x1080@120", "high_motion", false, false},
      {"2560x1440@60", "high_motion", false, false},  {"2560x1440@90", "high_motion", false, false},
      {"2560x1440@120", "high_motion", false, false}, {"3840x2160@60", "high_detail", false, false},
      {"3840x2160@120", "long_term", false, false},
  };
  // A count above 0 makes encoder_enumerated yes on the rows off the ladder as well; with 0 it
  // would be no there.
  const auto rows = mode_rows(tamarin::stream_modes(), 2);
  // Stops the test on a mismatch, because the loop indexes want by the row number.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const auto& w = want[i];
    EXPECT_EQ(r.label, w.label);
    EXPECT_EQ(tamarin::mode_family_word(r.family), w.family) << w.label;
    EXPECT_EQ(r.production_eligible, w.eligible) << w.label;
    ASSERT_EQ(r.evidence.notes.size(), 1u);
    EXPECT_EQ(r.evidence.notes[0], w.ladder ? kLadderNote : kNotProbedNote) << w.label;
    EXPECT_EQ(r.evidence.encode_p95_ms, w.ladder ? std::optional<double>(3.7) : std::nullopt) << w.label;
    const auto verdicts = r.evidence.verdicts();
    for (size_t k = 0; k < verdicts.size(); ++k) {
      // Index 2 is encoder_enumerated, the third verdict in key order and the one that follows the
      // encoder count off the ladder.
      Verdict expected = w.ladder ? Verdict::yes : (k == 2 ? Verdict::yes : Verdict::unknown);
      EXPECT_EQ(verdicts[k], expected) << w.label << " verdict " << k;
    }
  }
}

TEST(ModeRows, LadderIsDecidedByTheTableNotTheFamily) {
  using F = tamarin::ModeFamily;
  // A row of another family with the size and rate of a production row is on the ladder.
  const std::vector<tamarin::ModeSpec> table = {
      {1280, 720, 60, F::production}, {1280, 720, 60, F::high_motion}, {1280, 720, 90, F::high_motion}};
  // The count is 0, so row 1 can be eligible only through its match with the 1280x720@60
  // production row. Row 2 has the same size, but 90 fps matches no production row.
  const auto rows = mode_rows(table, 0);
  EXPECT_TRUE(rows[1].production_eligible);
  EXPECT_EQ(rows[1].family, F::high_motion);
  EXPECT_FALSE(rows[2].production_eligible);
  EXPECT_EQ(rows[2].evidence.encoder_enumerated, Verdict::no);
}

TEST(ModeRows, ProductionRowTooSlowForItsRateIsNotEligible) {
  // 3.7 ms is above the 3 ms budget of 200 fps: all twelve verdicts yes, the time check no.
  const auto rows = mode_rows({{640, 360, 200, tamarin::ModeFamily::production}}, 1);
  EXPECT_EQ(rows[0].evidence.source_capable, Verdict::yes);
  EXPECT_FALSE(rows[0].production_eligible);
}

TEST(EncodeTimeCheck, Budgets) {
  struct Case {
    std::optional<double> p95;
    uint32_t fps;
    Verdict want;
  };
  // The budgets are 0.6 x 1000 / fps: 20 ms at 30 fps, 5 ms at 120 and 10 ms at 60, where 10.0
  // itself fails because the comparison is strict. A rate of 0 is taken as 1, giving 600 ms. At
  // four billion fps the budget is tiny but still above 0.0.
  const Case cases[] = {
      {std::nullopt, 60, Verdict::unknown},
      {3.7, 30, Verdict::yes},
      {3.7, 120, Verdict::yes},
      {9.99, 60, Verdict::yes},
      {10.0, 60, Verdict::no},
      {10.01, 60, Verdict::no},
      {599.9, 0, Verdict::yes},
      {600.0, 0, Verdict::no},
      {599.9, 1, Verdict::yes},
      {0.0, 4'000'000'000u, Verdict::yes},
      {std::nullopt, 0, Verdict::unknown},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode_time_check(c.p95, c.fps), c.want) << c.p95.value_or(-1) << " @ " << c.fps;
}

TEST(CodecRows, CountsDecideEncoderVerdicts) {
  // The counts are in the order H.264, HEVC, AV1, so only the first row has no encoder.
  const auto rows = codec_rows(EncoderCounts{0, 3, 1});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(to_json(rows[0])["encoderAvailable"], "no");
  EXPECT_EQ(to_json(rows[1])["hardwareEncode"], "yes");
  EXPECT_EQ(to_json(rows[2])["encoderAvailable"], "yes");
  EXPECT_EQ(base::json::compact(to_json(rows[0])["maxDimensions"]), "[1920,1080]");
  EXPECT_EQ(to_json(rows[0])["maxFps"], 60);
  // HEVC and AV1 have encoders counted here, yet their size and rate limits stay null: a count
  // does not fill them in.
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(to_json(rows[i])["maxDimensions"].is_null());
    EXPECT_TRUE(to_json(rows[i])["maxFps"].is_null());
  }
}

// Through the dispatcher, on the real encoder transforms of this build.
TEST(Capabilities, PageCommandOnTheRealEncoders) {
  testing::Fixture fx;
  auto reply = Ordered::parse(fx.resolved("desktop_get_capabilities"));
  // Gathered in reply order and compared as a list, so a moved key fails as well as a missing one.
  std::vector<std::string> keys;
  for (const auto& [k, v] : reply.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"modes", "codecs", "encoderInventory", "sources", "note"}));
  // x264 and OpenH264 stand in for the hardware H.264 encoders; nothing encodes HEVC or AV1.
  EXPECT_EQ(reply["encoderInventory"]["h264Hardware"], 2);
  EXPECT_EQ(reply["encoderInventory"]["hevcHardware"], 0);
  EXPECT_EQ(reply["encoderInventory"]["av1Hardware"], 0);
  EXPECT_EQ(reply["note"], std::string(kCapabilitiesNote));
}

}  // namespace
}  // namespace commands
