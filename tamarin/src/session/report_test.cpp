#include "tamarin/src/session/report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testsupport/support.h"

namespace tamarin::session {
namespace {

struct VerdictCase {
  const char* name;
  FrameAccountingInputs in;
  uint8_t code;
  const char* verdict;
};

FrameAccountingInputs with(std::function<void(FrameAccountingInputs&)> f) {
  FrameAccountingInputs in;
  f(in);
  return in;
}

TEST(FrameAccounting, TheFirstRuleThatAppliesGivesTheVerdict) {
  const VerdictCase cases[] = {
      {"sent", with([](auto& i) { i.frames_sent = 42, i.frames_arrived = 50; }), 6, "42 frame(s) reached your Tarn."},
      {"nothing arrived", with([](auto&) {}), 0, "No frames arrived from game.exe."},
      {"asked, never handed", with([](auto& i) { i.frames_arrived = 30, i.need_input_events = 12; }), 2,
       "30 frame(s) arrived from game.exe and the encoder asked 12 time(s), but none was ever handed over."},
      {"never asked", with([](auto& i) { i.frames_arrived = 30; }), 1,
       "30 frame(s) arrived from game.exe, but the encoder never asked for one."},
      {"all refused", with([](auto& i) { i.frames_arrived = 30, i.taken = 5, i.submit_failures = 5; }), 3,
       "The encoder was handed 5 frame(s) and refused every one."},
      {"nothing came out", with([](auto& i) { i.frames_arrived = 30, i.taken = 5, i.frames_submitted = 5; }), 4,
       "5 frame(s) went into the encoder and no picture ever came out."},
      {"none reached",
       with([](auto& i) { i.frames_arrived = 30, i.taken = 5, i.frames_submitted = 5, i.outputs_answered = 4; }), 5,
       "The encoder produced 4 packet(s), but none reached your Tarn."},
  };
  for (const auto& c : cases) {
    auto a = frame_accounting(c.in, "game.exe");
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.verdict, c.verdict) << c.name;
    EXPECT_EQ(a.lines.size(), 9u) << c.name;
  }
}

TEST(FrameAccounting, TheCameBackLineNamesTheLastOtherEvent) {
  auto in = with([](auto& i) {
    i.outputs_answered = 3, i.output_events = 4, i.other_events = 2, i.other_event_seen = 1,
    i.last_other_event_type = 1, i.last_other_event_status = 0x8000FFFF;
  });
  EXPECT_EQ(frame_accounting(in, "x").lines[6],
            "came back     : 3 packet(s), 4 HaveOutput event(s), 2 other event(s) (last: type 1, status 0x8000ffff)");
  in.other_event_seen = 0;
  EXPECT_EQ(frame_accounting(in, "x").lines[6], "came back     : 3 packet(s), 4 HaveOutput event(s), 2 other event(s)");
}

TEST(DriftText, NeedsTwoEntries) {
  EXPECT_EQ(drift_text({}), "not enough packets to say");
  EXPECT_EQ(drift_text({1500}), "not enough packets to say");
  EXPECT_EQ(drift_text({1500, 1200, 900}), "first 1500us, last 900us, moved -600us over the run");
}

ReportInputs sixty_seconds_of_pattern() {
  ReportInputs r;
  r.start_point = r.finish_point = r.lowest_point = r.highest_point = Point{1280, 720, 60, 6'000'000};
  r.network_sampled = true;
  r.availability = "AVAILABLE";
  r.probe_state = "unknown";
  r.framing = media::NalFraming::AnnexB;
  r.seconds = 60.0;
  r.frames_sent = 3590;
  r.video_packets = 45'000;
  r.video_bytes = 45'000'000;
  r.dropped_stale = 3;
  r.idle_passes = 12;
  r.pool = PoolFacts{3600, 7, 0, media::DestRect{0, 0, 1280, 720}, 1280, 720, 0, 0, 0, true};
  r.encode_times_us = {2100, 2500, 3100, 4000, 9000};
  r.audio_status = "none (no sound input chosen)";
  r.keyframe_requests = 2;
  r.drift = "not enough packets to say";
  r.room_id = "room-7";
  r.accounting = with([](auto& i) {
    i.frames_arrived = 3600, i.placed = 3600, i.replaced = 7, i.converted = 3600, i.ready_takes = 3593, i.taken = 3593,
    i.frames_sent = 3590, i.need_input_events = 3594, i.output_events = 3593, i.frames_submitted = 3593,
    i.outputs_answered = 3593, i.idle_passes = 12, i.input_credits = 1;
  });
  r.source_label = "the test pattern";
  r.build = "desktop-0.1.3-0123456789abcdef";
  return r;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

TEST(FinalReport, MatchesTheGoldenFile) {
  auto path = testsupport::source_dir() / "tamarin/src/session/testdata/final_report.txt";
  std::string got = joined(final_report_lines(sixty_seconds_of_pattern()));
  if (std::getenv("BT_UPDATE_GOLDEN")) std::ofstream(path) << got;
  std::ifstream f(path);
  std::stringstream want;
  want << f.rdbuf();
  EXPECT_EQ(got, want.str());
}

TEST(FinalReport, WithoutFramesItExplainsByVerdict) {
  ReportInputs r;
  r.source_label = "game.exe";
  r.window_source = true;
  r.pool = PoolFacts{};
  r.pool->balanced = true;
  auto lines = final_report_lines(r);
  auto text = joined(lines);
  EXPECT_NE(text.find("  network stats  : never sampled (no frames were sent)\n"), std::string::npos);
  EXPECT_NE(text.find("  probe state    : never started\n"), std::string::npos);
  EXPECT_NE(text.find("  verdict       : No frames arrived from game.exe.\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Your Tarn heard you but never saw anything.\n"), std::string::npos);
  EXPECT_EQ(lines[lines.size() - 3], "  Windows only hands over a picture for a window that is actually");
  EXPECT_EQ(lines[lines.size() - 2], "  drawing. If game.exe was minimised or fully covered by another");

  r.window_source = false;
  r.source_label = "Cam Link 4K";
  r.accounting.frames_arrived = 40;
  r.accounting.need_input_events = 12;
  lines = final_report_lines(r);
  EXPECT_EQ(lines[lines.size() - 2], "  The lines under \"where the frames went\" say where it stopped.");
  EXPECT_EQ(lines.back(), "  Send BrightTarn-Tamarin.log.\n");

  r.accounting.taken = 3;
  r.accounting.frames_submitted = 3;
  lines = final_report_lines(r);
  EXPECT_EQ(lines.back(), "  \"where the frames went\" say exactly where it stopped.\n");
}

TEST(FinalReport, APoisonedPoolLeavesOutItsLinesAndCannotAccount) {
  ReportInputs r = sixty_seconds_of_pattern();
  r.pool.reset();
  auto text = joined(final_report_lines(r));
  EXPECT_EQ(text.find("  captured       :"), std::string::npos);
  EXPECT_EQ(text.find("  cpu readbacks  :"), std::string::npos);
  EXPECT_NE(text.find("  accounted     : unknown\n"), std::string::npos);
}

TEST(FinalReport, PictureShapeSuffixes) {
  ReportInputs r = sixty_seconds_of_pattern();
  r.pool->dest = media::DestRect{240, 0, 1440, 1080};
  r.pool->output_width = 1920;
  r.pool->output_height = 1080;
  auto text = joined(final_report_lines(r));
  EXPECT_NE(
      text.find("  picture        : 1440x1080 at 240,0 inside 1920x1080 (pillarboxed, source is narrower in shape)\n"),
      std::string::npos);
  r.pool->dest = media::DestRect{0, 60, 1920, 960};
  text = joined(final_report_lines(r));
  EXPECT_NE(text.find("(letterboxed, source is wider in shape)"), std::string::npos);
}

TEST(FinalReport, StateLostAndUnbalancedRing) {
  ReportInputs r = sixty_seconds_of_pattern();
  auto plain = final_report_lines(r);
  r.state_lost = 1;
  r.pool->balanced = false;
  auto lines = final_report_lines(r);
  EXPECT_EQ(lines.size(), plain.size() + 1);
  auto text = joined(lines);
  EXPECT_NE(text.find("  state lost     : 1 (a refusal whose rollback failed;"), std::string::npos);
  EXPECT_NE(text.find("  accounted     : NO, a frame left the ring by a path this build does not know\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tamarin::session
