// The audio thread against the scripted sound capture: what it settles on at
// start, the summary it leaves at the end, and the packets it hands the audio
// track (their capture times and, through a real writer, their RTP timestamps).

#include "tamarin/src/sound/audio.h"

#include <gtest/gtest.h>

#include <opus/opus.h>
#include <cmath>

#include <regex>
#include <thread>

#include "platform/fake/audio.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::media {
namespace {

using namespace std::chrono_literals;
using platform::fake::AudioScript;
using platform::fake::FakeAudioPacket;
using platform::fake::FakeAudioSystem;
namespace au = platform::audio;

// One packet as the write callback got it. The bytes are a copy, since the callback is handed only
// a span; us is the capture time in microseconds.
struct Written {
  std::vector<uint8_t> bytes;
  int64_t us = 0;
};

// Runs run_audio against a fake sound system. A test scripts system_, calls start() and
// wait_capturing(), pushes buffers, waits for packets, then calls stop() to read the summary. The
// thread works on its own copy of in_, so in_ has to be complete before start(); afterwards the
// two sides meet through shared_, system_, status_, lines_ and what m_ guards.
class AudioThreadTest : public ::testing::Test {
 protected:
  AudioThreadTest() {
    in_.shared = shared_;
    in_.status = status_;
    in_.log = lines_.sink();
    in_.system = system_;
    in_.origin_start = [] { return std::optional<int64_t>(0); };
    in_.qpc_frequency = 48'000;  // one counter tick a frame keeps the sums exact
    in_.process_is_running = [](uint32_t pid) { return pid == 4321; };
    in_.activation_wait = 50ms;
    in_.event_wait = 20ms;
    // Runs on the audio thread. The packet is recorded before refuse_ is looked at, so refused
    // packets count in written_count() too.
    in_.write = [this](std::span<const uint8_t> b, int64_t us) -> base::Status {
      std::lock_guard lock(m_);
      written_.push_back({std::vector<uint8_t>(b.begin(), b.end()), us});
      if (refuse_) return base::Error("the track is closed");
      return {};
    };
  }
  // Joins even when an ASSERT left the test early: destroying a joinable std::thread ends the
  // process, and the callback uses members of this fixture.
  ~AudioThreadTest() override { stop(); }

  void start(AudioSource source) {
    in_.source = std::move(source);
    thread_ = std::thread([in = in_] { run_audio(in); });
  }
  // Clears running and waits for run_audio to return, so the summary is in audio_status and
  // written_ no longer changes. A second call, such as the destructor's, finds nothing to join.
  void stop() {
    shared_->running.store(false);
    if (thread_.joinable()) thread_.join();
  }
  // Runs a start that ends by itself.
  void run_to_end(AudioSource source) {
    // Blocks the calling thread, and nothing here clears running meanwhile, so it suits only
    // sources whose start fails.
    in_.source = std::move(source);
    run_audio(in_);
  }
  std::string audio_status() { return *shared_->audio_status.lock(); }
  // Polls up to 400 times, 5 ms apart, so at least 2 seconds pass before it gives up; the last
  // check catches a condition met during the final sleep.
  bool wait_for(const std::function<bool()>& ok) {
    for (int i = 0; i < 400; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return ok();
  }
  size_t written_count() {
    std::lock_guard lock(m_);
    return written_.size();
  }
  std::vector<Written> written() {
    std::lock_guard lock(m_);
    return written_;
  }
  // Settled: capturing, with the status, the record and its report line written
  // (in that order, on the audio thread).
  void wait_capturing() {
    ASSERT_TRUE(
        wait_for([&] { return system_->capturing() && audio_status() != "not started" && !lines_.get().empty(); }));
  }

  std::shared_ptr<FakeAudioSystem> system_ = std::make_shared<FakeAudioSystem>();
  std::shared_ptr<AudioShared> shared_ = std::make_shared<AudioShared>();
  StatusCell status_;
  testing::Lines lines_;
  AudioThreadInput in_;
  std::thread thread_;
  std::mutex m_;
  std::vector<Written> written_;
  bool refuse_ = false;
};

TEST_F(AudioThreadTest, EachStartThatCannotCaptureLeavesItsReasonAndNoRecordText) {
  struct Case {
    const char* name;
    AudioSource source;
    std::function<void(AudioScript&)> script;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"no source", NoSoundInput{}, {}, "none (no sound input chosen)"},
      {"pid 0", GameProcess{0}, {}, "unavailable: there is no process 0 to capture audio from"},
      {"ended process", GameProcess{77}, {}, "unavailable: there is no process 77 to capture audio from"},
      {"activation call", GameProcess{4321}, [](AudioScript& s) { s.activate_call_error = platform::E_ACCESSDENIED; },
       "unavailable: ActivateAudioInterfaceAsync(process loopback): the fake's activation call failed (0x80070005)"},
      {"result call", GameProcess{4321}, [](AudioScript& s) { s.result_call_error = platform::E_UNEXPECTED; },
       "unavailable: the fake's result call failed (0x8000FFFF)"},
      {"never completes", GameProcess{4321}, [](AudioScript& s) { s.complete_activation = false; },
       "unavailable: the activation has not completed (0x8000000E)"},
      {"activation result", GameProcess{4321},
       [](AudioScript& s) { s.activate_result_error = au::AUDCLNT_E_SERVICE_NOT_RUNNING; },
       "unavailable: the process loopback activation itself failed: the fake's activation failed (0x88890010)"},
      {"nothing handed back", GameProcess{4321}, [](AudioScript& s) { s.hand_back_nothing = true; },
       "unavailable: activation succeeded and handed back nothing"},
      {"no format at all", GameProcess{4321},
       [](AudioScript& s) {
         // Both formats have to be refused for the start to fail. The two codes differ, so the
         // expected 0x88890004 shows that the later, float attempt's error is the one reported.
         s.pcm_init_error = au::AUDCLNT_E_UNSUPPORTED_FORMAT;
         s.float_init_error = au::AUDCLNT_E_DEVICE_INVALIDATED;
       },
       "unavailable: the fake would not take that format (0x88890004)"},
      {"no capture service", GameProcess{4321}, [](AudioScript& s) { s.service_error = platform::E_NOINTERFACE; },
       "unavailable: no capture service (0x80004002)"},
      {"start refused", GameProcess{4321}, [](AudioScript& s) { s.start_error = au::AUDCLNT_E_DEVICE_INVALIDATED; },
       "unavailable: would not start (0x88890004)"},
      {"unknown input", SoundInput{"card-in"}, {}, "unavailable: Element not found. (0x80070490)"},
      {"no enumerator", SoundInput{"card-in"}, [](AudioScript& s) { s.enumerator_error = platform::E_FAIL; },
       "unavailable: no enumerator (0x80004005)"},
      {"input mix format", SoundInput{"card-in"},
       [](AudioScript& s) {
         // The endpoint has to exist here, or the case would end with "Element not found" like the
         // unknown input above.
         s.endpoints = {{"card-in", "Card"}};
         s.mix_format_error = au::AUDCLNT_E_DEVICE_INVALIDATED;
       },
       "unavailable: no mix format (0x88890004)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh system and shared state keep one case's script and reason out of the next. status_
    // and lines_ carry over, since no case may write to them.
    system_ = std::make_shared<FakeAudioSystem>();
    if (c.script) c.script(system_->edit());
    in_.system = system_;
    shared_ = std::make_shared<AudioShared>();
    in_.shared = shared_;
    run_to_end(c.source);
    EXPECT_EQ(audio_status(), c.status);
    EXPECT_FALSE(status_snapshot(status_).audio);
    EXPECT_TRUE(lines_.get().empty());
    EXPECT_EQ(written_count(), 0u);
  }
}

TEST_F(AudioThreadTest, TheGameTreeSettlesAndSendsPacketsTwentyMillisecondsApart) {
  start(GameProcess{4321});
  wait_capturing();
  EXPECT_EQ(audio_status(), "GameProcessTree");
  EXPECT_EQ(status_snapshot(status_).audio, "Sending the game's sound only.");
  EXPECT_EQ(lines_.get(), std::vector<std::string>{"  audio   : the game only (Sending the game's sound only.)"});
  AudioScript seen = system_->script();
  EXPECT_EQ(seen.path, "VAD\\Process_Loopback");
  EXPECT_EQ(seen.params.target_process_id, 4321u);
  EXPECT_EQ(seen.params.loopback_mode, au::PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);
  EXPECT_EQ(seen.init_flags, 0x60000u);
  EXPECT_EQ(seen.init_duration, 2'000'000);
  ASSERT_EQ(seen.init_formats.size(), 1u);
  EXPECT_EQ(seen.init_formats[0], au::pcm16_format(48'000, 2));
  EXPECT_EQ(seen.init_formats[0].avg_bytes_per_sec, 192'000u);

  // 10 ms buffers whose counter positions continue: a packet every second buffer.
  system_->push_run(20, 480, 2, 3000, 0, 0, 1);
  // 20 buffers of 480 frames are 9,600 frames, or 10 packets of 960.
  ASSERT_TRUE(wait_for([&] { return written_count() >= 10; }));
  auto w = written();
  ASSERT_EQ(w.size(), 10u);
  for (size_t i = 0; i < w.size(); ++i) {
    EXPECT_EQ(w[i].us, int64_t(i) * 20'000) << i;
    EXPECT_EQ(opus_packet_get_nb_channels(w[i].bytes.data()), 2);
    EXPECT_EQ(opus_packet_get_samples_per_frame(w[i].bytes.data(), 48'000), 960);
  }
  stop();
  // The summary has replaced the "GameProcessTree" status. Its measured rate depends on how long
  // the run took, so the pattern leaves those digits open.
  std::string summary = audio_status();
  EXPECT_TRUE(
      std::regex_match(summary, std::regex("GameProcessTree on the Device clock: 20 buffers, 10 packets, 0 early, "
                                           "0 refused, 9600 frames \\([0-9]+\\.[0-9]/s against 48000\\), "
                                           "0 gaps flagged")))
      << summary;
  EXPECT_TRUE(system_->script().stopped);
}

TEST_F(AudioThreadTest, PacketsThroughTheAudioWriterCarryTimestamps960Apart) {
  auto counters = make_publish_counters();
  auto writer = std::make_shared<RtpTrackWriter>(make_audio_writer(
      std::make_shared<rtc::StaticRtpTrack>(opus_capability(), kAudioTrackId, kStreamId), 0x22222222, counters));
  std::vector<rtc::RtpPacket> packets;
  // Parses each packet of the batch and reports the whole batch as written. m_ guards packets
  // here, since the test polls its size while the audio thread runs.
  writer->outlet = [&](rtc::RtpBatch& batch) -> rtc::RtpBatchWrite {
    std::lock_guard lock(m_);
    for (size_t i = 0; i < batch.size(); ++i) packets.push_back(rtc::RtpPacket::parse(batch.packet(i)).value());
    return {batch.size(), {}};
  };
  // Replaces the fixture's callback, so written_ stays empty in this test; it has to be set before
  // start() copies in_.
  in_.write = [writer](std::span<const uint8_t> b, int64_t us) { return write_audio_frame_now(*writer, b, us); };
  start(GameProcess{4321});
  wait_capturing();
  system_->push_run(12, 480, 2, -2000, 0, 0, 1);
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard lock(m_);
    return packets.size() >= 6;
  }));
  stop();
  ASSERT_EQ(packets.size(), 6u);
  for (size_t i = 1; i < packets.size(); ++i) {
    // The casts keep the differences right when a counter wraps: a sequence going from 65535 to 0
    // gives -65535 as an int, which is 1 as uint16_t.
    EXPECT_EQ(uint32_t(packets[i].header.timestamp - packets[i - 1].header.timestamp), 960u) << i;
    EXPECT_EQ(uint16_t(packets[i].header.sequence - packets[i - 1].header.sequence), 1u);
    EXPECT_EQ(packets[i].header.payload_type, 111);
    EXPECT_EQ(packets[i].header.ssrc, 0x22222222u);
  }
  EXPECT_EQ(counters->audio_packets.load(), 6u);
}

TEST_F(AudioThreadTest, AHoleInThePositionsDropsTheRemainderAndReanchors) {
  start(GameProcess{4321});
  wait_capturing();
  // Device positions (no counter): 480 frames at 0, then a hole, then 960-frame buffers from 1000.
  system_->push_run(1, 480, 2, 100, 0, 0, 0);
  // These start at 1000, 1960 and 2920. The 480 held frames end at tick 480, not 1000, so they are
  // dropped and the anchor moves to 1000.
  system_->push_run(3, 960, 2, 100, 1000, 0, 0);
  ASSERT_TRUE(wait_for([&] { return written_count() >= 3; }));
  stop();
  auto w = written();
  ASSERT_EQ(w.size(), 3u);
  // Tick 1000 is 20,833 microseconds. Had the 480 frames been kept, the first packet would start
  // at 0; the count alone would not show it, as 3,360 frames also make three packets.
  EXPECT_EQ(w[0].us, 1000 * 1'000'000 / 48'000);
  EXPECT_EQ(w[1].us - w[0].us, 20'000);
  EXPECT_EQ(w[2].us - w[1].us, 20'000);
}

TEST_F(AudioThreadTest, FailuresMidStreamLoseOneDrainAndTheStreamGoesOn) {
  start(GameProcess{4321});
  wait_capturing();
  system_->push_run(2, 480, 2, 500, 0, 0, 1);
  // Waiting here keeps the failures armed below from hitting the first two buffers.
  ASSERT_TRUE(wait_for([&] { return written_count() == 1; }));
  // A capture call fails after one buffer was taken: that buffer is dropped.
  system_->fail_next_packet_size(1, au::AUDCLNT_E_DEVICE_INVALIDATED, 1);
  system_->push_run(1, 480, 2, 500, 960, 960, 1);
  ASSERT_TRUE(wait_for([&] { return system_->failures_done() && system_->pending() == 0; }));
  // A GetBuffer that fails leaves its packet for the next wake-up.
  system_->fail_get_buffer(1, au::AUDCLNT_E_DEVICE_INVALIDATED);
  system_->push_run(1, 480, 2, 500, 1440, 1440, 1);
  ASSERT_TRUE(wait_for([&] { return system_->failures_done(); }));
  // The buffer at 1440 is only half a packet. Had the one at 960 been kept, the two would have
  // joined into a second packet.
  EXPECT_EQ(written_count(), 1u);
  // Refused writes are counted, and so is a flagged gap; the hole re-anchors.
  {
    std::lock_guard lock(m_);
    refuse_ = true;
  }
  // Stereo 16-bit samples take 4 bytes a frame, and 960 frames fill a packet by themselves. The
  // held frames end at 1440 + 480 = 1920, not 3840, so they are dropped and the packet starts at
  // 3840, which is 80,000 microseconds.
  FakeAudioPacket gap;
  gap.frames = 960;
  gap.bytes.assign(960 * 4, 0);
  gap.flags = au::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  gap.device_position = 3840;
  gap.qpc_position = 3840;
  system_->push(gap);
  system_->push_run(2, 960, 2, 500, 4800, 4800, 1);
  // The last three packets are refused yet recorded, so the count goes from 1 to 4.
  ASSERT_TRUE(wait_for([&] { return written_count() == 4; }));
  stop();
  auto w = written();
  EXPECT_EQ(w[1].us, 80'000);
  EXPECT_EQ(w[2].us, 100'000);
  EXPECT_EQ(w[3].us, 120'000);
  std::string summary = audio_status();
  // Seven buffers were pushed, 4,800 frames in all. The expected buffer count leaves out the one
  // dropped at 960, while the frame count includes its 480 frames. The 4 packets include the 3
  // refused.
  EXPECT_NE(summary.find(": 6 buffers, 4 packets, 0 early, 3 refused, 4800 frames ("), std::string::npos) << summary;
  EXPECT_NE(summary.find(", 1 gaps flagged"), std::string::npos) << summary;
}

TEST_F(AudioThreadTest, AFloatOnlyClientIsReadAsFloatAndAMonoInputGetsAMonoEncoder) {
  system_->edit().pcm_init_error = au::AUDCLNT_E_UNSUPPORTED_FORMAT;
  start(GameProcess{4321});
  wait_capturing();
  auto formats = system_->script().init_formats;
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[1], au::float32_format(48'000, 2));
  EXPECT_EQ(formats[1].avg_bytes_per_sec, 384'000u);
  FakeAudioPacket p;
  p.frames = 960;
  // 960 frames of 2 channels at 4 bytes a sample, enough for one packet.
  p.bytes.resize(960 * 2 * 4);
  for (size_t i = 0; i < 960 * 2; ++i) {
    float v = (i % 2) ? 1.5f : -0.25f;
    std::memcpy(&p.bytes[i * 4], &v, 4);
  }
  system_->push(p);
  ASSERT_TRUE(wait_for([&] { return written_count() == 1; }));
  stop();

  // A mono sound input.
  system_ = std::make_shared<FakeAudioSystem>();
  system_->edit().endpoints = {{"card-in", "USB Capture Card"}};
  system_->edit().mix_format = au::pcm16_format(48'000, 1);
  in_.system = system_;
  // The old AudioShared cannot serve again: stop() left running false, and its summary would
  // already pass the status check in wait_capturing().
  shared_ = std::make_shared<AudioShared>();
  in_.shared = shared_;
  status_ = StatusCell();
  in_.status = status_;
  start(SoundInput{"card-in"});
  wait_capturing();
  EXPECT_EQ(audio_status(), "CaptureEndpoint");
  EXPECT_EQ(status_snapshot(status_).audio,
            "the capture card only (Sending the sound coming in through your capture card.)");
  EXPECT_EQ(system_->script().activated_endpoint, "card-in");
  // The game tree's flags were 0x60000; a sound input is opened without the 0x20000 bit.
  EXPECT_EQ(system_->script().init_flags, 0x40000u);
  EXPECT_EQ(system_->script().init_formats.at(0), au::pcm16_format(48'000, 1));
  system_->push_run(2, 480, 1, 700, 0, 0, 1);
  // One packet is left from the float run, so a count of 2 means the mono run gave one.
  ASSERT_TRUE(wait_for([&] { return written_count() == 2; }));
  stop();
  EXPECT_EQ(opus_packet_get_nb_channels(written().back().bytes.data()), 1);
  EXPECT_NE(audio_status().find("CaptureEndpoint on the Device clock: 2 buffers, 1 packets"), std::string::npos);
  // lines_ still holds the first run's line, so this run's is the last.
  EXPECT_EQ(lines_.get().back(),
            "  audio   : the capture card's sound input (the capture card only (Sending the sound coming in through "
            "your capture card.))");
}

// Were position 0 believed, each buffer would miss the end of the 480 frames held and they would
// be dropped, so no packet would ever fill. Counting frames instead puts the packets at ticks 0
// and 960.
TEST_F(AudioThreadTest, PositionsThatDoNotAdvanceAreCounted) {
  start(GameProcess{4321});
  wait_capturing();
  for (int i = 0; i < 4; ++i) {
    FakeAudioPacket p;
    p.frames = 480;
    p.bytes.assign(480 * 4, 1);
    system_->push(p);  // device position 0 every time, no counter position
  }
  ASSERT_TRUE(wait_for([&] { return written_count() == 2; }));
  stop();
  auto w = written();
  EXPECT_EQ(w[0].us, 0);
  EXPECT_EQ(w[1].us, 20'000);
  EXPECT_NE(audio_status().find("GameProcessTree on the Counted clock: 4 buffers, 2 packets"), std::string::npos)
      << audio_status();
}

TEST_F(AudioThreadTest, OffsetsWaitForVideoAndKeepTheFirstAndTheLatest) {
  start(GameProcess{4321});
  wait_capturing();
  system_->push_run(2, 480, 2, 10, 0, 0, 1);
  ASSERT_TRUE(wait_for([&] { return written_count() == 1; }));
  EXPECT_TRUE(shared_->av_offsets.lock()->empty()) << "no video yet, no offset";
  shared_->latest_video_time->store(150'000);  // 15 ms after the origin (100-ns units)
  for (int i = 0; i < 3; ++i) {
    system_->push_run(2, 480, 2, 10, 960 * (i + 1), 960 * (i + 1), 1);
    ASSERT_TRUE(wait_for([&] { return written_count() == size_t(i) + 2; }));
  }
  stop();
  auto offsets = *shared_->av_offsets.lock();
  // The packets start at 20,000, 40,000 and 60,000 microseconds against video at 15,000. The first
  // offset, 5,000, stays, while the latest goes from 25,000 to 45,000.
  EXPECT_EQ(offsets, (std::vector<int64_t>{20'000 - 15'000, 60'000 - 15'000}));
}

// The scale is 32767 both ways, so -1.0 gives -32767, not -32768. 0.5 * 32767 = 16383.5 is cut
// toward zero on either side, to 16383 and -16383.
TEST(FloatSamples, AreClampedScaledAndTruncatedAndNaNIsSilence) {
  struct Case {
    float in;
    int16_t out;
  };
  // NaN needs its own cases: it compares false with both limits, and converting it to an integer
  // is undefined in C++.
  for (auto c : {Case{1.5f, 32767}, Case{-1.5f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.0f, 0},
                 Case{1.0f, 32767}, Case{-1.0f, -32767}, Case{std::nanf(""), 0}, Case{-std::nanf(""), 0},
                 Case{INFINITY, 32767}, Case{-INFINITY, -32767}})
    EXPECT_EQ(float_to_s16(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tamarin::media
