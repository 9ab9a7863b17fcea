// The frame loop on a simulated clock: frames placed into a real frame pool on a
// fake graphics device, a scripted encoder, and a recording video track.

#include "tamarin/src/session/frame_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/tests/sim_clock.h"
#include "tamarin/tests/video_send.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::session {
namespace {

using namespace std::chrono_literals;
using media::EncodedOutput;
using media::EncoderEvent;
using platform::Outcome;
using platform::Hr;

constexpr uint32_t kNeedInput = platform::mft::METransformNeedInput;
constexpr uint32_t kHaveOutput = platform::mft::METransformHaveOutput;

using testing::SimClock;

// Builds one access unit in which each NAL unit follows a four-byte start code. Tests tell the two
// kinds apart by byte 4: 0x67 & 0x1F is 7 in a keyframe, which leads with its parameter sets, and
// 0x41 & 0x1F is 1 in any other picture.
std::vector<uint8_t> annex_b(bool keyframe, uint8_t sps_tail = 0x1e) {
  std::vector<uint8_t> au;
  if (keyframe) au.insert(au.end(), {0, 0, 0, 1, 0x67, 0x42, 0xe0, sps_tail, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80});
  au.insert(au.end(), {0, 0, 0, 1, uint8_t(keyframe ? 0x65 : 0x41), 0x88, 0x84, 0x21, 0xa0});
  return au;
}

// An encoder that asks for frames and answers each with one access unit
// after `delay`; each piece can be switched off.
class ScriptedEncoder final : public LoopEncoder {
 public:
  // One request for input is queued from the start; without it the loop would have no credit to
  // submit its first frame.
  explicit ScriptedEncoder(const SimClock& clock) : clock_(clock) { events.push_back(EncoderEvent{kNeedInput, 0}); }

  // Queued events go out first. Only when there are none does a picture whose time has come move
  // from `pending` to `ready`, and the same poll announces it, so an output can't be pulled before
  // its event was read.
  Outcome<std::optional<EncoderEvent>> poll_event() override {
    if (poll_fails) return {platform::Hr(platform::E_FAIL, "the event queue is gone"), std::nullopt};
    if (!events.empty()) {
      auto e = events.front();
      events.pop_front();
      return {Hr::ok(), e};
    }
    if (!pending.empty() && clock_.ns_ >= pending.front().first) {
      ready.push_back(pending.front().second);
      pending.pop_front();
      return {Hr::ok(), EncoderEvent{kHaveOutput, 0}};
    }
    return {Hr::ok(), std::nullopt};
  }
  Outcome<std::optional<EncodedOutput>> pull_output() override {
    if (ready.empty()) return {Hr::ok(), std::nullopt};
    auto o = ready.front();
    ready.pop_front();
    // The next request comes only when an output is pulled, so at most one frame is in the encoder
    // at a time. Switching this off, or leaving a frame unanswered, starves the loop of credit,
    // which is how the stall tests work.
    if (ask_again) events.push_back(EncoderEvent{kNeedInput, 0});
    return {Hr::ok(), o};
  }
  // The time is recorded and the cost charged to the clock before a refusal is decided, so refused
  // frames show up in `submitted` too. A refusal queues no new request and leaves a pending
  // keyframe pending.
  Hr submit(const std::shared_ptr<gpu::Texture2D>&, int64_t t) override {
    submitted.push_back(t);
    clock_.ns_ += submit_cost.count();
    if (refuse_next > 0) {
      --refuse_next;
      return Hr(platform::E_FAIL, "refused");
    }
    if (answering) {
      bool key = keyframe_pending;
      keyframe_pending = false;
      auto bytes = first_output_override && outputs_made == 0 ? *first_output_override : annex_b(key);
      // The output is due `delay` after the submission has finished and carries the frame's own
      // time `t`, by which the loop can match it to the submission.
      pending.push_back({clock_.ns_ + delay.count(), EncodedOutput{bytes, t, key || all_clean}});
      ++outputs_made;
    }
    return Hr::ok();
  }
  // Calls and successes are counted apart, so a test can see how often the loop tried again after
  // a refusal.
  Hr force_keyframe() override {
    ++keyframe_calls;
    if (keyframe_fails > 0) {
      --keyframe_fails;
      return Hr(platform::E_FAIL, "no");
    }
    keyframe_pending = true;
    ++keyframes;
    return Hr::ok();
  }
  // Work in progress is dropped even when the restart then fails. On success
  // `answer_after_restart` decides whether the encoder recovers: if so it asks for one frame, if
  // not it stays silent and the watchdog has to act a second time.
  Hr restart() override {
    ++restarts;
    pending.clear();
    ready.clear();
    if (restart_fails) return Hr(platform::E_FAIL, "types refused");
    answering = answer_after_restart;
    if (answering) events.push_back(EncoderEvent{kNeedInput, 0});
    return Hr::ok();
  }
  void end_stream() override {}

  const SimClock& clock_;
  std::deque<EncoderEvent> events;
  std::deque<std::pair<int64_t, EncodedOutput>> pending;
  std::deque<EncodedOutput> ready;
  std::vector<int64_t> submitted;
  std::chrono::nanoseconds delay{2ms};
  std::chrono::nanoseconds submit_cost{0};  // time spent inside the submission
  std::optional<std::vector<uint8_t>> first_output_override;
  bool answering = true, ask_again = true, answer_after_restart = true, restart_fails = false, poll_fails = false;
  bool all_clean = false, keyframe_pending = false;
  int refuse_next = 0, keyframe_fails = 0, keyframes = 0, keyframe_calls = 0, restarts = 0, outputs_made = 0;
};

// Wires a loop input to a real frame pool, the scripted encoder and a recording track. The clock's
// sleep callback runs tick(), so frames arrive and hooks run on the loop's own thread while it
// idles, and no test needs real time or a second thread. Tests adjust the members before calling
// run().
class FrameLoopTest : public ::testing::Test {
 protected:
  FrameLoopTest() : fake_(gpu::FakeGpu::single(0x8086)) {
    device_ = media::create_d3d_device(0, fake_.system).value.device;
    auto pool = media::new_frame_pool(device_, 64, 64, 64, 64);
    EXPECT_TRUE(pool.ok());
    pool_ = std::make_shared<base::Guarded<media::FramePool>>(std::move(pool.value));
    frame_ = media::new_bgra_texture(*device_, 64, 64).value;
    clock_ = std::make_shared<SimClock>();
    encoder_ = std::make_unique<ScriptedEncoder>(*clock_);
    in_.running = std::make_shared<std::atomic<bool>>(true);
    in_.link = std::make_shared<LinkState>();
    in_.status = StatusCell(clock_);
    in_.log = lines_.sink();
    in_.source_label = "the test pattern";
    in_.producer = std::make_shared<media::ProducerState>();
    in_.encoder = encoder_.get();
    in_.pool = pool_;
    in_.origin = std::make_shared<base::Guarded<CaptureOrigin>>();
    send_.write = [this](std::span<const uint8_t> b, int64_t us,
                         std::optional<std::chrono::steady_clock::time_point> send_by) -> base::Status {
      // All three records are taken before a failure is returned, so they keep equal lengths and
      // also contain the writes that failed.
      send_bys_.push_back(send_by);
      writes_.emplace_back(b.begin(), b.end());
      write_times_.push_back(us);
      if (fail_writes) return base::Error("write failed");
      return {};
    };
    in_.video = &send_;
    in_.keyframe_flag = make_keyframe_flag();
    in_.counters = make_publish_counters();
    in_.latest_video_time = std::make_shared<std::atomic<int64_t>>(0);
    in_.clock = clock_;
    // Idle sleeps shorter than a millisecond keep the clock from jumping over the exact
    // millisecond values that hooks compare with.
    in_.timing.idle_sleep = 500us;
    clock_->on_sleep = [this] { tick(); };
  }

  // Places a frame every 16 ms while `capturing`, and runs the test's own steps.
  void tick() {
    // The next frame is timed from now and not from when this one was due, so a long step of the
    // clock yields one late frame instead of a burst.
    if (capturing && clock_->ns_ >= next_frame_ns_) {
      next_frame_ns_ = clock_->ns_ + 16'000'000;
      auto g = pool_->lock();
      media::pool_step(*g, frame_, clock_->perf_100ns(), 64, 64);
    }
    if (stop_at_ms && clock_->ms() >= *stop_at_ms) in_.running->store(false);
    if (hook) hook();
  }

  FrameLoopResult run() { return run_frame_loop(in_); }

  gpu::FakeGpu fake_;
  std::shared_ptr<gpu::Device> device_;
  SharedPool pool_;
  std::shared_ptr<gpu::Texture2D> frame_;
  std::shared_ptr<SimClock> clock_;
  std::unique_ptr<ScriptedEncoder> encoder_;
  media::testing::Lines lines_;
  testing::VideoSendTo send_;
  FrameLoopInput in_;
  std::vector<std::vector<uint8_t>> writes_;
  std::vector<int64_t> write_times_;
  std::vector<std::optional<std::chrono::steady_clock::time_point>> send_bys_;
  bool fail_writes = false;
  bool capturing = true;
  int64_t next_frame_ns_ = 0;
  // Left unset where the loop is expected to end by itself; a test whose loop failed to do so
  // would not return.
  std::optional<int64_t> stop_at_ms;
  std::function<void()> hook;
};

TEST_F(FrameLoopTest, StreamsUntilTheUserStopsWithPeriodicKeyframesAndStatus) {
  stop_at_ms = 5'000;
  auto r = run();
  EXPECT_EQ(r.stop_reason, "you stopped it");
  EXPECT_FALSE(r.failed);
  // Five seconds at one frame per 16 ms make about 312 frames, so 250 leaves some room.
  EXPECT_GT(r.counters.frames_sent, 250u);
  EXPECT_EQ(r.counters.frames_sent, writes_.size());
  EXPECT_EQ(r.framing, media::NalFraming::AnnexB);
  EXPECT_EQ(r.counters.restarted, 0u);
  EXPECT_EQ(encoder_->keyframes, 3) << "at go-live, at 2 s and at 4 s";
  EXPECT_FALSE(r.encode_times_us.empty());
  EXPECT_EQ(r.encode_times_us.front(), 2'000u) << "submitted to output: the encoder's 2 ms";
  EXPECT_TRUE(r.network_sampled);
  // Capture times go out in microseconds from the origin.
  for (size_t i = 1; i < write_times_.size(); ++i) EXPECT_GT(write_times_[i], write_times_[i - 1]);
  // Each output goes with the time its age bound runs out at the wire; clean
  // points, never dropped for age, go without one.
  ASSERT_EQ(send_bys_.size(), writes_.size());
  for (size_t i = 0; i < writes_.size(); ++i) EXPECT_EQ(send_bys_[i].has_value(), (writes_[i][4] & 0x1F) != 7) << i;
  Snapshot s = status_snapshot(in_.status);
  EXPECT_GT(s.sent_frames, 0u);
  EXPECT_GT(s.frames_arrived, 0u);
  ASSERT_TRUE(s.capture_fps);
  EXPECT_NEAR(*s.capture_fps, 62.5, 3.0);
  EXPECT_EQ(s.availability, "UNAVAILABLE") << "no statistics report, no receiver report";
  EXPECT_EQ(s.probe_state, "unknown");
}

TEST_F(FrameLoopTest, TheLoopsOwnChoresAreNotCountedAsEncodeTime) {
  // The encoder does its 4 ms of work inside the submission, and every
  // periodic pass takes 6 ms (a statistics report that is slow to come). Some
  // passes fall between a submission and the poll that finds its output: the
  // picture was no longer in the encoder for any of that.
  encoder_->delay = 0ms;
  encoder_->submit_cost = 4ms;
  int between = 0;
  // Simulates the slow report by moving the clock on 6 ms. `between` counts the passes that ran
  // while an output was waiting; the test asserts that it is above zero, since otherwise the case
  // would not have been exercised.
  in_.stats = [&]() -> std::optional<rtc::StatsReport> {
    if (!encoder_->pending.empty()) ++between;
    clock_->ns_ += 6'000'000;
    return std::nullopt;
  };
  stop_at_ms = 10'000;
  auto r = run();
  ASSERT_GT(between, 0);
  ASSERT_FALSE(r.encode_times_us.empty());
  // A picture caught by a pass is submitted at T and found at T + 10 ms. Moving its start on by
  // the 6 ms of chores leaves 4 ms; without that the list would hold 10'000.
  for (uint64_t us : r.encode_times_us) ASSERT_EQ(us, 4'000u);
}

TEST_F(FrameLoopTest, AStallRestartsTheEncoderOnceAndTheStreamGoesOn) {
  hook = [this] {
    // Silences the encoder from 1 s on until it has been restarted. The frame taken last gets no
    // output, and so no new request follows. The restart itself turns answering back on, and the
    // check on `restarts` keeps this hook from undoing that.
    if (clock_->ms() >= 1'000 && encoder_->restarts == 0) encoder_->answering = false;
  };
  stop_at_ms = 6'000;
  auto r = run();
  EXPECT_EQ(r.stop_reason, "you stopped it");
  EXPECT_EQ(encoder_->restarts, 1);
  EXPECT_EQ(r.counters.restarted, 1u);
  auto lines = lines_.get();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "  encoder : took 1 frame(s) and has said nothing for 3.0s; restarting it"),
            1);
  // The first second yields only about 62 frames, so more than 100 can't be reached without frames
  // from after the restart.
  EXPECT_GT(r.counters.frames_sent, 100u) << "frames flow again after the restart";
  // The frame discarded by the restart never had an output, so the two counts match only if the
  // restart settles that frame as well.
  EXPECT_EQ(r.counters.outputs_answered, r.counters.frames_submitted);
}

TEST_F(FrameLoopTest, AStallAfterTheRestartEndsTheStreamAsFailed) {
  // The encoder takes its first frame and never answers. The restart then queues no request, which
  // is why the final reason speaks of not asking while the first log line speaks of a frame taken.
  encoder_->answering = false;
  encoder_->answer_after_restart = false;
  auto r = run();
  // After the restart nothing is in flight and the encoder asks for nothing.
  EXPECT_EQ(r.stop_reason, "the encoder has not asked for a frame in 3.0s, even after a restart");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(encoder_->restarts, 1);
  EXPECT_EQ(lines_.get().at(0), "  encoder : took 1 frame(s) and has said nothing for 3.0s; restarting it");
}

TEST_F(FrameLoopTest, AnEncoderThatNeverAsksIsRestartedThenGivenUp) {
  // Removes the request queued by the constructor, so no frame is ever submitted and the watchdog
  // has only the missing request to go by.
  encoder_->events.clear();
  encoder_->answer_after_restart = false;
  auto r = run();
  EXPECT_EQ(lines_.get().at(0), "  encoder : has not asked for a frame in 3.0s; restarting it");
  EXPECT_EQ(r.stop_reason, "the encoder has not asked for a frame in 3.0s, even after a restart");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(clock_->ms(), 6'000) << "three seconds after go-live, three more after the restart";
}

TEST_F(FrameLoopTest, ARestartThatFailsEndsTheStreamWithTheError) {
  encoder_->answering = false;
  encoder_->restart_fails = true;
  auto r = run();
  ASSERT_TRUE(r.stop_reason);
  // Searching backwards from position 0 tests for a prefix; what follows the error's own words is
  // left open.
  EXPECT_EQ(r.stop_reason->rfind("the encoder took 1 frame(s) and has said nothing for 3.0s, and would not take "
                                 "its own types back on restart (types refused",
                                 0),
            0u)
      << *r.stop_reason;
  EXPECT_TRUE(r.failed);
}

TEST_F(FrameLoopTest, StaleOutputsAreDroppedUnlessTheyAreCleanPoints) {
  // At 300 ms in the encoder a picture is past its age bound by the time it comes out, so whether
  // it is sent depends only on its being a clean point.
  encoder_->delay = 300ms;
  stop_at_ms = 3'000;
  auto r = run();
  EXPECT_GT(r.counters.dropped_stale, 0u);
  // Only keyframes got through: the one at go-live and the periodic ones.
  EXPECT_EQ(r.counters.frames_sent, writes_.size());
  for (auto& w : writes_) EXPECT_EQ(w[4] & 0x1F, 7) << "a clean point, sent despite its age";
  // An output is either sent or dropped as stale here; none may go missing from the counts.
  EXPECT_EQ(r.counters.frames_sent + r.counters.dropped_stale, r.counters.frames_encoded);
}

TEST_F(FrameLoopTest, TheKeyframeFlagIsClearedOnlyAfterAForcedKeyframe) {
  // Keeps periodic keyframes out of this short run, so a second keyframe can only come from the
  // raised flag.
  in_.timing.keyframe_every = 100s;
  encoder_->keyframe_fails = 0;
  int raised_at_calls = -1;
  hook = [&] {
    // The clock can show the same millisecond on more than one tick, so `raised_at_calls` also
    // serves as a guard that raises the flag once.
    if (clock_->ms() == 1'000 && raised_at_calls < 0) {
      encoder_->keyframe_fails = 3;
      raised_at_calls = encoder_->keyframe_calls;
      in_.keyframe_flag->raise();
    }
    if (clock_->ms() == 1'001 && raised_at_calls >= 0) {
      EXPECT_TRUE(in_.keyframe_flag->requested()) << "still set while forcing fails";
    }
  };
  stop_at_ms = 1'500;
  auto r = run();
  EXPECT_FALSE(in_.keyframe_flag->requested());
  EXPECT_EQ(encoder_->keyframes, 2) << "the first one and the one asked for";
  EXPECT_EQ(encoder_->keyframe_calls - raised_at_calls, 4) << "three refusals, then success";
  EXPECT_EQ(r.stop_reason, "you stopped it");
}

TEST_F(FrameLoopTest, ARefusedSubmissionKeepsTheCreditAndTheSlotGoesBack) {
  // The scripted encoder does not ask again after a refusal. Later submissions therefore prove
  // that the loop kept the unused request; had it been spent, the stream would stop after one
  // attempt.
  encoder_->refuse_next = 1;
  stop_at_ms = 200;
  auto r = run();
  EXPECT_EQ(r.counters.submit_failures, 1u);
  EXPECT_GT(r.counters.frames_submitted, 5u);
  ASSERT_GE(encoder_->submitted.size(), 2u);
  EXPECT_NE(encoder_->submitted[0], encoder_->submitted[1]) << "the next converted frame is tried";
  auto g = pool_->lock();
  // The slot of the refused frame has to be back as well, or the ring would lose one slot with
  // each refusal.
  EXPECT_TRUE(g->ring.balanced());
}

TEST_F(FrameLoopTest, NothingSentInTheFirstSecondsEndsWithTheVerdict) {
  capturing = false;  // the encoder asks; no frame ever arrives
  in_.timing.no_frames = 15s;
  auto r = run();
  EXPECT_EQ(r.stop_reason, "No frames arrived from the test pattern.");
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(clock_->ms(), 15'000);
  // The single request is never used up, because no frame comes to answer it, so the encoder has
  // no reason to ask again.
  EXPECT_EQ(r.counters.need_input_events, 1u);
  // Sleeping 500 us at a time, 15 s allow about 30,000 passes, so the bound only shows that the
  // loop kept idling.
  EXPECT_GT(r.counters.idle_passes, 1000u);
}

TEST_F(FrameLoopTest, WritesThatAllFailEndWithTheVerdictOfAnEncoderWhoseFramesWentNowhere) {
  // Frames are encoded and handed to the track, but a failed write does not count as sent, so the
  // time limit for the first frame still runs out.
  fail_writes = true;
  in_.timing.no_frames = 2s;
  auto r = run();
  ASSERT_TRUE(r.stop_reason);
  // The number of packets in front depends on timing, so only the fixed part of the verdict is
  // looked for.
  EXPECT_NE(r.stop_reason->find("packet(s), but none reached your Tarn."), std::string::npos) << *r.stop_reason;
  EXPECT_FALSE(r.network_sampled) << "no periodic pass before a frame is sent";
}

class NotAnnexB : public FrameLoopTest, public ::testing::WithParamInterface<std::pair<std::vector<uint8_t>, std::string>> {};

// The framing is judged on the first output, before anything is written. The empty `writes_` shows
// that not even that unit went out.
TEST_P(NotAnnexB, AFirstOutputInAnotherFramingIsRefused) {
  auto [bytes, name] = GetParam();
  encoder_->first_output_override = bytes;
  auto r = run();
  EXPECT_EQ(lines_.get().back(),
            "  the encoder is not producing Annex B (" + name + "); refusing to send bytes a viewer cannot decode");
  EXPECT_EQ(r.stop_reason, "the encoder is not producing Annex B (" + name + ")");
  EXPECT_TRUE(r.failed);
  EXPECT_TRUE(writes_.empty());
}

// In the first case the leading four bytes give a length of 5 and exactly five bytes follow. In
// the second there is no start code, and read as a length 0x09090909 would run far past the end.
INSTANTIATE_TEST_SUITE_P(
    Framings, NotAnnexB,
    ::testing::Values(std::pair{std::vector<uint8_t>{0, 0, 0, 5, 0x65, 1, 2, 3, 4}, std::string("Avcc")},
                      std::pair{std::vector<uint8_t>{9, 9, 9, 9}, std::string("Unknown")}));

TEST_F(FrameLoopTest, ALostLinkIsWrittenAndEndsTheStream) {
  hook = [this] {
    if (clock_->ms() == 500) on_link_state(*in_.link, {}, PeerState::failed);
  };
  auto r = run();
  EXPECT_EQ(r.stop_reason, kLinkFailed);
  EXPECT_TRUE(r.failed);
  // The reason must reach the status as well as the result, although the loop leaves without
  // waiting for another periodic pass.
  EXPECT_EQ(status_snapshot(in_.status).link_lost, kLinkFailed);
}

TEST_F(FrameLoopTest, AProducerThatStoppedEndsTheStreamAtTheNextAliveCheck) {
  hook = [this] {
    if (clock_->ms() == 2'500) in_.producer->running.store(false);
  };
  auto r = run();
  EXPECT_EQ(r.stop_reason, "your capture card or camera stopped sending");
  // The producer stops at 2.5 s, between two checks, and is found out 1.5 s later at the check due
  // at 4 s.
  EXPECT_EQ(clock_->ms(), 4'000);
}

TEST_F(FrameLoopTest, TheEncodersFaultIsWrittenAndCountedAndAnUnreadableQueueEndsTheStream) {
  // Queued behind the first request for input, so the loop reads the fault second. It is only
  // logged and counted; the stream runs on until polling itself fails at 300 ms.
  encoder_->events.push_back(EncoderEvent{platform::mft::MEError, static_cast<platform::HRESULT>(0x80004005u)});
  hook = [this] {
    if (clock_->ms() == 300) encoder_->poll_fails = true;
  };
  auto r = run();
  EXPECT_EQ(lines_.get().at(0), "  encoder : reported a fault (0x80004005)");
  EXPECT_EQ(r.counters.other_events, 1u);
  EXPECT_EQ(r.counters.last_other_event_type, 1u);
  EXPECT_EQ(r.counters.last_other_event_status, 0x80004005u);
  ASSERT_TRUE(r.stop_reason);
  EXPECT_EQ(r.stop_reason->rfind("the encoder's events could not be read (the event queue is gone", 0), 0u);
  EXPECT_TRUE(r.failed);
}

TEST_F(FrameLoopTest, AStalledPictureIsReportedOnceAndItsReturnToo) {
  hook = [this] {
    // The gap of 12 s is longer than the 10 s limit, so the stall is reported at about 11 s and
    // the return at about 13 s, before the stop at 14 s.
    if (clock_->ms() == 1'000) capturing = false;
    if (clock_->ms() == 13'000) capturing = true;
  };
  encoder_->delay = 0ms;
  stop_at_ms = 14'000;
  auto r = run();
  std::vector<std::string> picture;
  for (auto& l : lines_.get())
    if (l.rfind("  picture", 0) == 0) picture.push_back(l);
  ASSERT_EQ(picture.size(), 2u);
  EXPECT_EQ(picture[0], "  picture : nothing for 10s. If the test pattern is minimised, your Tarn is seeing a still image.");
  EXPECT_EQ(picture[1], "  picture : back");
  EXPECT_FALSE(status_snapshot(in_.status).picture_stalled);
  EXPECT_EQ(r.stop_reason, "you stopped it");
}

// Behind a send path that holds units and may still drop them unsent (the pacer
// on a congested link), only the units that reached the wire count as sent and
// as a new picture: every unit is accepted, but from 1 s on none of them reaches
// the wire, so the picture is reported stalled 10 s later and the count stays.
TEST_F(FrameLoopTest, OnlyUnitsThatReachTheWireCountAsSent) {
  UnitsOnWire on_wire;
  auto accept = send_.write;
  send_.write = [&, accept](std::span<const uint8_t> b, int64_t us,
                            std::optional<std::chrono::steady_clock::time_point> send_by) {
    auto s = accept(b, us, send_by);
    if (clock_->ms() < 1'000) {
      on_wire.units += 1;
      on_wire.last = clock_->now();
    }
    return s;
  };
  // With this set, the sent count follows `on_wire` and not the accepted writes. The count freezes
  // at 1 s, as does the instant of the last picture, from which the 10 s stall is measured.
  send_.units_on_wire = [&]() -> std::optional<UnitsOnWire> { return on_wire; };
  encoder_->delay = 0ms;
  stop_at_ms = 12'000;
  auto r = run();
  EXPECT_EQ(r.stop_reason, "you stopped it");
  EXPECT_GT(on_wire.units, 30u);
  EXPECT_EQ(r.counters.frames_sent, on_wire.units);
  // From 1 s to 12 s about 687 more frames are accepted at one per 16 ms, well over the 500 asked
  // for.
  EXPECT_GT(writes_.size(), on_wire.units + 500) << "the units accepted and dropped";
  std::vector<std::string> picture;
  for (auto& l : lines_.get())
    if (l.rfind("  picture", 0) == 0) picture.push_back(l);
  ASSERT_EQ(picture.size(), 1u);
  EXPECT_EQ(picture[0],
            "  picture : nothing for 10s. If the test pattern is minimised, your Tarn is seeing a still image.");
  EXPECT_TRUE(status_snapshot(in_.status).picture_stalled);
  EXPECT_EQ(status_snapshot(in_.status).sent_frames, on_wire.units);
}

// Input is sorted microseconds, the result milliseconds, and an empty list gives 0. The values fit
// the index p * (n - 1) rounded with halves going up: for four entries 0.5 * 3 = 1.5 becomes 2,
// the third entry, and for ten entries 0.95 * 9 = 8.55 becomes 9, the last.
TEST(SortedPercentile, PicksTheRoundedIndex) {
  EXPECT_EQ(sorted_percentile_ms({}, 0.5), 0.0);
  EXPECT_EQ(sorted_percentile_ms({1000, 3000}, 0.5), 3.0);
  EXPECT_EQ(sorted_percentile_ms({1000, 3000}, 0.95), 3.0);
  std::vector<uint64_t> ten;
  for (uint64_t i = 1; i <= 10; ++i) ten.push_back(i * 1000);
  EXPECT_EQ(sorted_percentile_ms(ten, 0.95), 10.0);
  EXPECT_EQ(sorted_percentile_ms({1000, 2000, 3000, 4000}, 0.5), 3.0);
}

}  // namespace
}  // namespace tamarin::session
