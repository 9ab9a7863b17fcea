/*
 * Checks the diagnostics code from the inside out: the text of one receiver line and one reading,
 * the process figures, the whole report built from a hand-filled DiagnosticsInputs, and then the
 * page command that gathers those inputs itself. The small builders take the receive time from the
 * caller, so the age printed in a line follows from fixed numbers. The command tests share state
 * through Fixture: they fill or poison the receivers window and the stream log, call the command
 * by name and parse the JSON it resolves with. The closing tests follow a preview frame, first
 * from the fixture and then from the process-wide store in tamarin::media.
 */
#include "commands/diagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/testing/fixture.h"
#include "tamarin/media/preview.h"

namespace commands {
namespace {

using base::json::Json;
using testing::Fixture;

// In milliseconds, like received_at_ms. Tests take an age off it, so kNow - 3'400 prints as "3s
// ago".
constexpr uint64_t kNow = 1'700'000'100'000;

// The values are picked so that stored and printed forms differ: 59.94 prints as 59.9, the
// fraction 0.02 as 2.0%, and 0.001 as 0.10%, because the lost share gets two digits.
tamarin::Held full_reading(uint64_t received_at) {
  tamarin::Held h;
  auto& r = h.reading;
  r.viewer_id = "couch-viewer-12";
  r.decoded_fps = 59.94;
  r.rendered_fps = 60;
  r.dropped_fraction = 0.02;
  r.network_drop_fraction = 0.001;
  r.freeze_ms = 0;
  r.decode_ms = 2.5;
  r.jitter_buffer_ms = 40;
  r.display_refresh_hz = 144;
  r.frame_width = 1920;
  r.frame_height = 1080;
  r.viewport_width = 1280;
  r.viewport_height = 720;
  r.hardware_decoder = true;
  r.decoder_implementation = "D3D11VA";
  r.codec = "H264";
  h.received_at_ms = received_at;
  return h;
}

// Leaves the measurements unset, which is different from zero: unset prints as "?", while a
// freeze_ms of 0 prints as "0.0 ms".
tamarin::Held bare(std::string id, uint64_t received_at) {
  tamarin::Held h;
  h.reading.viewer_id = std::move(id);
  h.received_at_ms = received_at;
  return h;
}

// debug and json keep their defaults. A test that wants the debug mark in the heading sets the
// flag itself.
IdentityView test_identity() {
  IdentityView id;
  id.app = "BrightTarn Desktop";
  id.version = "0.1.3";
  id.commit = "1a2b3c4d5e+dirty";
  id.built = "2026-12-01 08:30 UTC";
  id.autotune_behaviour_hash = "00112233445566aa";
  id.media_core_hash = "8899aabbccddeeff";
  id.desktop_shell_hash = "0123456789abcdef";
  id.arch = "x86_64";
  id.os = "linux";
  id.origin = "https://brighttarn.app";
  return id;
}

TEST(ReceiverLine, FullReadingAsDocumented) {
  // The id is cut to eight characters, so "couch-viewer-12" shows as "couch-vi" and the colons
  // line up from one receiver to the next.
  EXPECT_EQ(receiver_line(full_reading(kNow - 3'400), kNow),
            "receiver couch-vi : decoded 59.9 fps, painted 60.0 fps, dropped 2.0%, lost 0.10%, freeze 0.0 ms, "
            "decode 2.50 ms, jitter 40.0 ms, display 144.0 Hz, 1920x1080 in 1280x720, hardware decode (D3D11VA) "
            "H264, 3s ago");
}

TEST(ReceiverLine, BareReadingAndFutureStamp) {
  // The stamp lies two seconds after now. Both are unsigned, so a plain subtraction would wrap to
  // a huge age; the line must say 0s instead. The short id is padded to the same eight columns.
  EXPECT_EQ(receiver_line(bare("abc", kNow + 2'000), kNow),
            "receiver abc      : decoded ? fps, painted ? fps, dropped ?%, lost ?%, freeze ? ms, decode ? ms, "
            "jitter ? ms, display ? Hz, ?x? in ?x?, unknown decode, 0s ago");
}

TEST(ReceiverLine, OutsideTextCannotForgeLines) {
  auto h = bare("v", kNow);
  h.reading.hardware_decoder = false;
  // The two embedded spaces and the colon imitate an engine line, so a line feed let through here
  // would put a forged line in the report.
  h.reading.decoder_implementation = "libavcodec\n  encoder : forged\r\x1b[2J";
  h.reading.codec = std::string(1000, 'x');
  auto line = receiver_line(h, kNow);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  // Each control character becomes one space. The line feed joins the two spaces after it to make
  // three, and the carriage return and escape make the two before "[2J".
  EXPECT_NE(line.find("software decode (libavcodec   encoder : forged  [2J) "), std::string::npos) << line;
  // The 1000 characters are cut to 256. This finds the run with its neighbours on both sides, and
  // the next check rules out a longer one.
  EXPECT_NE(line.find(" " + std::string(256, 'x') + ", 0s ago"), std::string::npos);
  EXPECT_EQ(line.find(std::string(257, 'x')), std::string::npos);
}

TEST(ReadingText, OneDigitRoundedOrQuestionMark) {
  EXPECT_EQ(reading_text(std::nullopt), "?");
  EXPECT_EQ(reading_text(40.0), "40.0");
  EXPECT_EQ(reading_text(59.96), "60.0");
  // -1.25 is exact in binary, so this is a true tie, and it goes to the even digit: -1.2, not
  // -1.3.
  EXPECT_EQ(reading_text(-1.25), "-1.2");
}

TEST(MeasureProcess, EachFailureZeroesOnlyItsOwnFigures) {
  platform::fake::FakeProcess p;
  auto f = measure_process(p);
  EXPECT_EQ(f.pid, 4242u);
  EXPECT_EQ(f.threads, 3u);  // only the entries owned by this process
  EXPECT_EQ(f.handles, 612u);
  EXPECT_EQ(f.cpu_ms, 1250.0);
  // Compares the whole text, which pins the key order and the form of cpuMs, written 1250.0 rather
  // than 1250.
  EXPECT_EQ(base::json::compact(to_json(f)),
            R"({"pid":4242,"workingSetBytes":157286400,"privateBytes":104857600,"peakWorkingSetBytes":209715200,)"
            R"("handles":612,"threads":3,"cpuMs":1250.0,"note":"the shell process only; WebView2's own processes )"
            R"(are counted by the validation script"})");

  // The fail flags stay set on p between measurements, so each later step has to clear the ones it
  // no longer wants.
  p.fail_threads = true;
  f = measure_process(p);
  EXPECT_EQ(f.threads, 0u);
  EXPECT_EQ(f.working_set_bytes, 157'286'400u);
  p.fail_memory = p.fail_handles = p.fail_times = true;
  // Threads work again while the other three sources fail, which shows the independence from the
  // other side. The pid survives both rounds.
  p.fail_threads = false;
  f = measure_process(p);
  EXPECT_EQ(f.working_set_bytes, 0u);
  EXPECT_EQ(f.private_bytes, 0u);
  EXPECT_EQ(f.peak_working_set_bytes, 0u);
  EXPECT_EQ(f.handles, 0u);
  EXPECT_EQ(f.cpu_ms, 0.0);
  EXPECT_EQ(f.threads, 3u);
  EXPECT_EQ(f.pid, 4242u);
}

TEST(LightweightMeasure, MeasuresThisProcess) {
  // Measures the real test process, so only the pid can be compared exactly; the other figures
  // vary from run to run and get lower bounds.
  auto f = desktop_lightweight_measure();
  EXPECT_EQ(f.pid, static_cast<uint32_t>(::getpid()));
  EXPECT_GE(f.threads, 1u);
  EXPECT_GT(f.working_set_bytes, 0u);
  EXPECT_EQ(f.note, kProcessNote);
}

TEST(DiagnosticsText, MatchesGoldenReport) {
  DiagnosticsInputs in;
  in.identity = test_identity();
  in.status.active = true;
  in.status.tarn_id = "tarn-1";
  in.status.source_id = "w:42:77";
  in.status.health_label = "Good";
  in.status.picture = "1080p60";
  in.receivers = std::vector<tamarin::Held>{full_reading(kNow - 3'400), bare("abc", kNow - 9'999)};
  platform::fake::FakeProcess p;
  // The first figure is 1.5 MiB (1.5 x 1'048'576), unlike the other two, which are whole: 100 and
  // 200 MiB.
  p.memory = {1'572'864, 104'857'600, 209'715'200};
  in.facts = measure_process(p);
  // Includes a line that looks like a heading and an empty last line, so the golden file settles
  // how both come out.
  in.engine_lines = std::vector<std::string>{"  source  : game.exe", "---- what the tuner did ----", ""};
  in.now_ms = kNow;
  std::string text;
  // A line feed follows the last line too, so the golden file must end with one. The command's own
  // text does not.
  for (const auto& l : diagnostics_lines(in)) text += l + "\n";
  auto golden = testsupport::read_file(testsupport::source_dir() / "src/commands/testdata/diagnostics_report.txt");
  EXPECT_EQ(text, golden);
}

TEST(DiagnosticsText, NoViewerNoStreamAndPoisonedPieces) {
  DiagnosticsInputs in;
  in.identity = test_identity();
  in.identity.debug = true;
  // A present but empty vector means the window was read and nobody is watching. An absent one,
  // used further down, means it could not be read.
  in.receivers = std::vector<tamarin::Held>{};
  in.engine_lines = std::vector<std::string>{};
  auto lines = diagnostics_lines(in);
  EXPECT_EQ(lines[0], "BrightTarn Desktop 0.1.3 (debug)");
  EXPECT_EQ(lines[10], "stream         : not active");
  EXPECT_EQ(lines[12], "picture        : none yet");
  EXPECT_EQ(lines[14], kNoViewerLine);
  EXPECT_EQ(lines.back(), kEngineHeading);
  const size_t with_viewer_line = lines.size();

  in.receivers.reset();  // poisoned window: not even the no-viewer line
  in.engine_lines.reset();
  lines = diagnostics_lines(in);
  EXPECT_EQ(lines.size(), with_viewer_line - 1);
  // With the no-viewer line gone, the blank line after it moves up to index 14.
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines.back(), kEngineHeading);
}

TEST(Diagnostics, CommandPrunesReadsOnceAndAnswersTheRecord) {
  Fixture fx;
  // The fixture's clock reads this time, so the ages below are exact when the command runs.
  const uint64_t now = static_cast<uint64_t>(testing::kTestEpochMs);
  {
    // The block ends the lock before the command runs, since the command has to take the same lock
    // to prune the window.
    auto g = fx.state->stream.receivers.lock();
    // Exactly 10'000 ms old is already too old; the limit itself does not count as fresh.
    g->push_back(bare("stale", now - 10'000));
    g->push_back(full_reading(now - 3'400));
  }
  fx.state->stream.log.push("  encoder : x264");
  // Ordered keeps the keys as they were written. Plain Json sorts them by name, which would hide a
  // change of order.
  auto j = base::json::Ordered::parse(fx.resolved("desktop_get_media_diagnostics"));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "identity", "status", "receivers", "process"}));
  const std::string text = j["text"];
  // Ends with the last engine line, no line feed.
  EXPECT_EQ(text.substr(text.size() - 16), "  encoder : x264");
  EXPECT_EQ(text.find("stale"), std::string::npos);
  EXPECT_NE(text.find("receiver couch-vi : decoded 59.9 fps"), std::string::npos);
  EXPECT_NE(text.find("\n---- what the engine said ----\n  encoder : x264"), std::string::npos);
  EXPECT_NE(text.find("shell pid      : 4242"), std::string::npos);
  ASSERT_EQ(j["receivers"].size(), 1u);
  EXPECT_EQ(j["receivers"][0]["reading"]["viewerId"], "couch-viewer-12");
  // full_reading sets sixteen fields, so the record also carries a key for something the builder
  // leaves alone.
  EXPECT_EQ(j["receivers"][0]["reading"].size(), 17u);
  EXPECT_EQ(j["receivers"][0]["receivedAtMs"], now - 3'400);
  EXPECT_EQ(fx.state->stream.receivers.lock()->size(), 1u);  // the stale one left the window
  EXPECT_EQ(j["status"]["active"], false);
  EXPECT_EQ(j["process"]["pid"], 4242);
  EXPECT_EQ(j["identity"]["origin"], "https://brighttarn.app");
}

TEST(Diagnostics, PoisonedWindowAndRingGiveNoLinesButTheRecord) {
  Fixture fx;
  // Pushed before the poisoning, so there is a line that could have been shown if the ring were
  // still read.
  fx.state->stream.log.push("  encoder : x264");
  fx.state->stream.receivers.poison_for_test();
  fx.state->stream.log.guarded().poison_for_test();
  auto j = Json::parse(fx.resolved("desktop_get_media_diagnostics"));
  const std::string text = j["text"];
  EXPECT_EQ(text.find("receiver"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - kEngineHeading.size()), kEngineHeading);
  // The page still gets an array it can walk, not null, when the window cannot be read.
  EXPECT_TRUE(j["receivers"].is_array());
  EXPECT_TRUE(j["receivers"].empty());
}

TEST(PreviewFrame, NullWithoutPictureAndActiveSourceIdReplacesTheLabel) {
  Fixture fx;
  EXPECT_EQ(fx.resolved("desktop_preview_frame"), "null");
  fx.preview = PreviewFrame{"the test pattern", 2, 1, {1, 2, 3, 255, 4, 5, 6, 255}, 1};
  EXPECT_EQ(fx.resolved("desktop_preview_frame"),
            R"({"sourceId":"the test pattern","width":2,"height":1,"rgba":[1,2,3,255,4,5,6,255],"generation":1})");

  // Shared by the test and the thread, so the flag outlives whichever of them ends first.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::spawn("brighttarn-stream", 0, [release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(thread.ok());
  StreamSession s;
  s.tarn_id = "t";
  s.source_id = "w:42:77";
  s.running = std::make_shared<std::atomic<bool>>(true);
  s.thread = std::move(*thread);
  *fx.state->stream.session.lock() = std::move(s);
  fx.state->stream.status.write([](tamarin::Snapshot& snap) { snap.phase = tamarin::Phase::live; });
  // The frame still carries "the test pattern"; the id of the active session takes its place in
  // the answer.
  EXPECT_EQ(Json::parse(fx.resolved("desktop_preview_frame"))["sourceId"], "w:42:77");
  // Must come before the join, which would otherwise wait forever on the polling loop.
  release->store(true);
  (*fx.state->stream.session.lock())->thread->join();
}

TEST(PreviewFrame, DefaultReaderCopiesTheEngineStore) {
  auto reader = process_preview_reader();
  EXPECT_FALSE(reader());  // disabled store
  {
    // The block gives the slot back before reader() needs the store.
    auto locked = tamarin::media::lock_preview_slot();
    tamarin::media::enable_preview(locked.slot());
    tamarin::media::store_preview(locked.slot(), tamarin::media::PreviewFrame{"label", {9, 8, 7, 255}, 0, 1, 1});
  }
  auto frame = reader();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->generation, 1u);
  EXPECT_EQ(frame->source_id, "label");
  EXPECT_EQ(frame->rgba, (std::vector<uint8_t>{9, 8, 7, 255}));
  tamarin::media::preview_store().poison_for_test();
  EXPECT_TRUE(reader());  // a poisoned store is read as sound
  // The store belongs to the whole process, so it is switched off again and not left holding a
  // frame for other tests.
  tamarin::media::disable_preview();
  EXPECT_FALSE(reader());
}

}  // namespace
}  // namespace commands
