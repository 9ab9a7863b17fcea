/*
 * Runs run_stream_thread on the test's own thread with the session function replaced by a lambda,
 * then reads the exit code, the log ring and the status record. The cases cover a source that is
 * gone, who supplies the stop reason, and exceptions thrown by the session. The later cases check
 * the pairing of devices with sound inputs, first directly, then on a fake audio system through
 * the lister given to the stream thread.
 */
#include "tamarin/stream_thread.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/fake/audio.h"
#include "platform/gpu_fake.h"
#include "platform/windows.h"

namespace tamarin {
namespace {

// Keeps the log ring and status record that the input's handles point to, so a test can read them
// after the run. It must outlive the run, because the started callback captures this.
struct Harness {
  LogRing ring;
  StatusCell status;
  StreamThreadServices services;
  std::optional<SessionRequest> seen;
  bool started_called = false;

  StreamThreadInput input(SourceResolver resolver) {
    StreamThreadInput in;
    in.pass = std::string(43, 'p');
    in.site_origin = "https://site.test";
    in.tarn_id = "tarn1";
    in.build = "desktop-0.1.3-0123456789abcdef";
    in.resolver = std::move(resolver);
    in.log = new_log_sink(ring);
    in.status = status;
    in.started = [this] { started_called = true; };
    in.running = std::make_shared<std::atomic<bool>>(true);
    return in;
  }
  std::vector<std::string> lines() { return ring.lines().value_or(std::vector<std::string>{}); }
};

SourceResolver pattern() {
  return [] { return base::Result<CaptureSource>(CaptureSource(TestPattern{})); };
}

TEST(StreamThread, SourceGoneAtStartStopsTheRecord) {
  Harness h;
  bool ran = false;
  // The exit code alone cannot show that the session was skipped, since a failed session returns 1
  // as well.
  h.services.run_session = [&](auto...) { return ran = true; };
  auto out = run_stream_thread(
      h.input([] { return base::Result<CaptureSource>(base::Error("that window is no longer open")); }), h.services);
  EXPECT_EQ(out, 1u);
  EXPECT_FALSE(ran);
  EXPECT_EQ(h.lines(), std::vector<std::string>{"  source  : that window is no longer open"});
  auto s = status_snapshot(h.status);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.stopped_because.value_or(""), "that window is no longer open");
}

TEST(StreamThread, TheLastEngineLineBecomesTheStopReason) {
  Harness h;
  h.services.run_session = [&](SessionRequest req, LastLineSink log, RunningFlag, StatusCell status, StartedCallback) {
    h.seen = req;
    // The record is already reset when the session begins, so the session can update it from
    // there.
    EXPECT_EQ(status_snapshot(status).phase, Phase::opening);
    EXPECT_EQ(status_snapshot(status).source_kind, "pattern");
    log("  Details, if you are reporting this: 410: gone\n");
    log("   ");  // a blank line does not replace it
    // Returning without closing the record leaves the stop reason to the caller, which takes the
    // last non-blank line.
    return true;
  };
  auto out = run_stream_thread(h.input(pattern()), h.services);
  EXPECT_EQ(out, 1u);
  ASSERT_TRUE(h.seen);
  EXPECT_EQ(h.seen->source_label, "the test pattern");
  EXPECT_EQ(h.seen->tarn_id.value_or(""), "tarn1");
  EXPECT_TRUE(std::holds_alternative<NoSoundInput>(h.seen->audio_source));
  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "  source  : a drawn test pattern (no device, proves the upload path)");
  EXPECT_EQ(lines[2], "   ");  // passed on untouched
  auto s = status_snapshot(h.status);
  EXPECT_EQ(s.phase, Phase::stopped);
  EXPECT_TRUE(s.failed);
  // The remembered copy is trimmed: the indent and the newline of the logged line are gone.
  EXPECT_EQ(s.stopped_because.value_or(""), "Details, if you are reporting this: 410: gone");
  EXPECT_EQ(s.build, "desktop-0.1.3-0123456789abcdef");
}

TEST(StreamThread, HeaderLinesNeverBecomeTheStopReason) {
  Harness h;
  // The session logs nothing. The source line went to the shell sink directly, so the remembered
  // line is empty and the fixed text is used.
  h.services.run_session = [](auto...) { return true; };
  run_stream_thread(h.input(pattern()), h.services);
  EXPECT_EQ(status_snapshot(h.status).stopped_because.value_or(""), "the stream did not start");
}

TEST(StreamThread, ASessionThatClosedTheRecordKeepsIt) {
  Harness h;
  h.services.run_session = [](SessionRequest, LastLineSink log, RunningFlag, StatusCell status, StartedCallback) {
    // This line would give "Stopped: you stopped it." as the reason, so the check below shows that
    // the record's own text wins.
    log("\n  Stopped: you stopped it.\n");
    status.write([](Snapshot& s) {
      s.phase = Phase::stopped;
      s.stopped_because = "you stopped it";
    });
    return false;
  };
  EXPECT_EQ(run_stream_thread(h.input(pattern()), h.services), 0u);
  auto s = status_snapshot(h.status);
  EXPECT_EQ(s.stopped_because.value_or(""), "you stopped it");
  EXPECT_FALSE(s.failed);
}

TEST(StreamThread, FaultsAreCaughtAndRecorded) {
  // One fault carries a message; the int matches no typed handler and gets the default text.
  struct Case {
    std::function<void()> fault;
    const char* reason;
  } cases[] = {
      {[] { throw std::runtime_error("index 7 out of range"); }, "the stream hit a bug: index 7 out of range"},
      {[] { throw 42; }, "the stream hit a bug: unknown panic"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.services.run_session = [&](auto...) -> bool {
      c.fault();
      return false;
    };
    EXPECT_EQ(run_stream_thread(h.input(pattern()), h.services), 2u);
    auto s = status_snapshot(h.status);
    EXPECT_EQ(s.phase, Phase::stopped);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.stopped_because.value_or(""), c.reason);
    auto lines = h.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "");
    EXPECT_EQ(lines[lines.size() - 2], "  the stream hit a bug and had to stop.");
  }
}

TEST(StreamThread, DevicesPairWithExactlyOneSoundInput) {
  using Inputs = std::vector<SoundEndpoint>;
  auto ok = [](Inputs v) { return base::Result<Inputs>(std::move(v)); };
  // Both elgato and hd60 match input b, which still counts as one match; "Built-in Audio" leaves
  // only built.
  EXPECT_EQ(pair_sound_input("Elgato HD60 S+", ok({{"a", "Built-in Audio"}, {"b", "Elgato HD60 Audio"}})),
            AudioSource(SoundInput{"b"}));
  // Two inputs share a word: no pairing.
  EXPECT_EQ(pair_sound_input("Elgato HD60", ok({{"a", "Elgato Mic"}, {"b", "HD60 sound"}})),
            AudioSource(NoSoundInput{}));
  // Only stop words or short runs: no words, no pairing.
  EXPECT_EQ(pair_sound_input("USB Video HD", ok({{"a", "USB Video HD"}})), AudioSource(NoSoundInput{}));
  EXPECT_EQ(pair_sound_input("Elgato", base::Result<Inputs>(base::Error("no sound server"))),
            AudioSource(NoSoundInput{}));
  // 4K and HD are too short, and the two bytes of the accented letter split the last word into caf
  // and a dropped s.
  EXPECT_EQ(name_words("AVerMedia Live-Gamer_4K (HD) caf\xC3\xA9s"),
            (std::vector<std::string>{"avermedia", "live", "gamer", "caf"}));
}

TEST(StreamThread, SoundInputsAreListedByIdAndNameWithTheFallbacks) {
  auto sys = std::make_shared<platform::fake::FakeAudioSystem>();
  sys->edit().endpoints = {{"card", std::string("Elgato Sound")},
                           {"broken", std::string("x"), platform::E_FAIL},                // cannot be fetched
                           {"noid", std::string("y"), platform::S_OK, platform::E_FAIL},  // id unreadable
                           {"nostore", std::string("z"), platform::S_OK, platform::S_OK, platform::E_ACCESSDENIED},
                           {"binary", std::nullopt}};
  auto listed = list_sound_inputs(sys.get());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, "card");
  EXPECT_EQ((*listed)[0].name, "Elgato Sound");
  EXPECT_EQ((*listed)[1].id, "nostore");
  // The fallback number is the position among all endpoints, skipped ones included: nostore is the
  // fourth entry.
  EXPECT_EQ((*listed)[1].name, "sound input 4");
  EXPECT_EQ((*listed)[2].id, "binary");
  // A readable store without a text name gives an empty name, not the numbered fallback.
  EXPECT_EQ((*listed)[2].name, "");

  sys->edit().enum_error = platform::E_FAIL;
  EXPECT_FALSE(list_sound_inputs(sys.get()).ok());
  auto none = std::make_shared<platform::fake::FakeAudioSystem>();
  none->edit().enumerator_error = platform::audio::AUDCLNT_E_SERVICE_NOT_RUNNING;
  EXPECT_FALSE(list_sound_inputs(none.get()).ok());

  // The stream thread pairs a device through the lister it is given.
  Harness h;
  h.services.list_sound_inputs = [sys] {
    // The same fake still carries the enumeration error set above, so it is cleared first.
    sys->edit().enum_error = platform::S_OK;
    return list_sound_inputs(sys.get());
  };
  h.services.run_session = [&](SessionRequest req, LastLineSink, RunningFlag, StatusCell, StartedCallback) {
    h.seen = req;
    return false;
  };
  (void)run_stream_thread(h.input([] {
    return base::Result<CaptureSource>(CaptureSource(DeviceInfo{"Elgato 4K", "", nullptr}));
  }),
                          h.services);
  ASSERT_TRUE(h.seen);
  // 4K is dropped as too short, so only elgato can match, and only card has it.
  EXPECT_EQ(h.seen->audio_source, AudioSource(SoundInput{"card"}));
}

}  // namespace
}  // namespace tamarin
