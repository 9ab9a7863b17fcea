// The tune step inside the running loop: the real loop over the loop's encoder
// on an opened scriptable transform, a real frame pool on a fake graphics
// device, and a simulated clock. The tuner's first pass starts at Q2 (no
// bandwidth estimate yet), so the encoder's opening point decides what the
// first step changes.

#include "tamarin/src/session/frame_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/fake/mf.h"
#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/tests/sim_clock.h"
#include "tamarin/tests/video_send.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::session {
namespace {

using namespace std::chrono_literals;
namespace mft = platform::mft;

using testing::SimClock;

struct Opening {
  uint32_t width, height, fps;
};

// Runs the loop with its production encoder wrapper over a scripted transform. `script_` is shared
// with the fake API and exists before open(), so a test can set refusals beforehand and change the
// encoder's behaviour from its hook while the loop runs.
class LoopTune : public ::testing::Test {
 protected:
  // Opens the encoder at `at` over a capture of the same size and builds the loop around it.
  void open(Opening at) {
    fake_ = std::make_unique<gpu::FakeGpu>(gpu::FakeGpu::single(0x8086));
    device_ = media::create_d3d_device(0, fake_->system).value.device;
    auto pool = media::new_frame_pool(device_, at.width, at.height, at.width, at.height);
    ASSERT_TRUE(pool.ok());
    pool_ = std::make_shared<base::Guarded<media::FramePool>>(std::move(pool.value));
    frame_ = media::new_bgra_texture(*device_, at.width, at.height).value;
    capture_ = at;

    api_ = std::make_shared<mft::fake::FakeApi>();
    api_->set_global({script_});
    std::vector<mft::ActivatePtr> list;
    mft::RegisterTypeInfo h264{mft::MFMediaType_Video, mft::MFVideoFormat_H264};
    ASSERT_EQ(api_->MFTEnumEx(mft::MFT_CATEGORY_VIDEO_ENCODER, 0, nullptr, &h264, &list), platform::S_OK);
    media::OpenedEncoder e;
    ASSERT_EQ(list.at(0)->ActivateObject(&e.transform), platform::S_OK);
    ASSERT_EQ(e.transform->QueryEventGenerator(&e.events), platform::S_OK);
    e.api = api_;
    e.width = at.width;
    e.height = at.height;
    e.fps = at.fps;
    // The opening point carries 8 Mbps, which is what the ledger must still show when a change is
    // refused and the encoder stays at its old point.
    e.bitrate_bps = 8'000'000;
    e.preset_control = true;
    // Types are agreed before streaming begins, and with the same size, rate and bitrate as the
    // fields above, so the loop starts from a record that matches the transform.
    ASSERT_TRUE(media::set_encoder_types(*api_, *e.transform, e.width, e.height, e.fps, e.bitrate_bps).is_ok());
    media::begin_streaming(*e.transform);
    encoder_ = mf_loop_encoder(std::move(e));

    clock_ = std::make_shared<SimClock>();
    in_.running = std::make_shared<std::atomic<bool>>(true);
    in_.link = std::make_shared<LinkState>();
    in_.status = StatusCell(clock_);
    in_.log = lines_.sink();
    in_.source_label = "the test pattern";
    in_.producer = std::make_shared<media::ProducerState>();
    in_.encoder = encoder_.get();
    in_.pool = pool_;
    in_.origin = std::make_shared<base::Guarded<CaptureOrigin>>();
    send_.write = [this](std::span<const uint8_t>, int64_t,
                         std::optional<std::chrono::steady_clock::time_point>) -> base::Status {
      ++writes_;
      return {};
    };
    in_.video = &send_;
    in_.keyframe_flag = make_keyframe_flag();
    in_.counters = make_publish_counters();
    in_.latest_video_time = std::make_shared<std::atomic<int64_t>>(0);
    in_.capture_width = at.width;
    in_.capture_height = at.height;
    in_.clock = clock_;
    clock_->on_sleep = [this] { tick(); };
  }

  // A frame every 16 ms, the test's own steps, and the stop.
  void tick() {
    // One frame per 16 ms is about 62 a second whatever rate the encoder was opened at, so a step
    // up to 60 fps has enough frames to work with.
    if (clock_->ns_ >= next_frame_ns_) {
      next_frame_ns_ = clock_->ns_ + 16'000'000;
      auto g = pool_->lock();
      media::pool_step(*g, frame_, clock_->perf_100ns(), capture_.width, capture_.height);
    }
    if (hook) hook();
    if (clock_->ms() >= stop_at_ms) in_.running->store(false);
  }

  FrameLoopResult run() { return run_frame_loop(in_); }

  size_t lines_with(const std::string& part) {
    auto l = lines_.get();
    return static_cast<size_t>(
        std::count_if(l.begin(), l.end(), [&](const std::string& x) { return x.find(part) != std::string::npos; }));
  }
  // Lists the slots currently out with the encoder, copied under the pool's lock. An empty list
  // after a run means that each slot handed out has come back.
  std::vector<size_t> handed_slots() {
    auto g = pool_->lock();
    std::vector<size_t> out;
    for (const auto& h : g->ring.handed) out.push_back(h.slot);
    return out;
  }

  std::shared_ptr<mft::fake::EncoderScript> script_ = std::make_shared<mft::fake::EncoderScript>();
  std::shared_ptr<mft::fake::FakeApi> api_;
  std::unique_ptr<gpu::FakeGpu> fake_;
  std::shared_ptr<gpu::Device> device_;
  SharedPool pool_;
  std::shared_ptr<gpu::Texture2D> frame_;
  Opening capture_{};
  std::unique_ptr<LoopEncoder> encoder_;
  std::shared_ptr<SimClock> clock_;
  media::testing::Lines lines_;
  testing::VideoSendTo send_;
  FrameLoopInput in_;
  int writes_ = 0;
  int64_t next_frame_ns_ = 0;
  int64_t stop_at_ms = 3'000;
  std::function<void()> hook;
};

TEST_F(LoopTune, ASizeChangeRebuildsThePoolAndWritesTheDowngrade) {
  // Opened at 1080p60, so the first step to 1280x720 at 60 fps changes size and bitrate but not
  // the frame rate.
  open({1920, 1080, 60});
  int writes_at_change = -1;
  hook = [&] {
    // The operating point first appears in the status with the first periodic write, so this notes
    // how many units had gone out by the time of the change.
    if (writes_at_change < 0 && status_snapshot(in_.status).operating) writes_at_change = writes_;
  };
  auto r = run();
  EXPECT_EQ(r.stop_reason, "you stopped it");
  EXPECT_EQ(r.ledger.in_force, (Point{1280, 720, 60, 3'500'000}));
  EXPECT_EQ(r.ledger.resolution_changes, 1u);
  EXPECT_EQ(r.counters.restarted, 0u);
  {
    auto g = pool_->lock();
    EXPECT_EQ(g->output_width, 1280u);
    EXPECT_EQ(g->output_height, 720u);
    EXPECT_EQ(g->ring.evicted, 0u);
  }
  // About 2.5 s remain after the first pass at 500 ms, room for some 150 frames; 60 more writes
  // show that the rebuilt pool and the encoder work together at the new size.
  EXPECT_GT(writes_, writes_at_change + 60) << "frames flow at the new size";
  EXPECT_EQ(lines_with("    result    : SUCCESS"), 1u);
  EXPECT_EQ(lines_with("    keyframe  : requested"), 1u);
  Snapshot s = status_snapshot(in_.status);
  ASSERT_TRUE(s.operating);
  EXPECT_EQ(s.operating->width, 1280u);
  ASSERT_TRUE(s.downgraded_at_ms) << "a smaller picture went into force";
  // The last digits are the 500 ms at which the first periodic pass ran, on top of the simulated
  // clock's wall time.
  EXPECT_EQ(*s.downgraded_at_ms, 1'700'000'000'500u);
  EXPECT_EQ(s.slots_evicted, 0u);
}

TEST_F(LoopTune, AFrameRateChangeBetweenAFrameAndItsPacketGivesTheSlotBack) {
  // Size already matches the target, so the first step changes the rate from 30 to 60 and must
  // leave the pool's textures in place.
  open({1280, 720, 30});
  // From 450 ms on the encoder keeps its packets back, so the first periodic
  // pass (at 500 ms) flushes a frame that is in it.
  bool held_at_change = false;
  hook = [&] {
    if (clock_->ms() >= 450 && clock_->ms() < 500) script_->hold_outputs = true;
    // Once the pass has run the encoder may answer again. `held_at_change` proves that packets
    // were really being held when the flush came, without which the test would show nothing.
    if (clock_->ms() >= 500 && script_->hold_outputs) {
      held_at_change = true;
      script_->hold_outputs = false;
    }
  };
  stop_at_ms = 4'000;
  auto r = run();
  ASSERT_TRUE(held_at_change);
  EXPECT_EQ(r.ledger.in_force, (Point{1280, 720, 60, 3'500'000}));
  EXPECT_EQ(r.ledger.fps_changes, 1u);
  EXPECT_EQ(r.ledger.resolution_changes, 0u) << "the ring is not rebuilt";
  EXPECT_TRUE(handed_slots().empty()) << "no slot is left with the encoder once it has answered";
  auto g = pool_->lock();
  EXPECT_EQ(g->ring.evicted, 0u);
  EXPECT_EQ(g->no_slot, 0u);
  EXPECT_EQ(g->interval, 10'000'000 / 60) << "pacing follows the new rate";
}

TEST_F(LoopTune, ARefusedShapeLeavesNoPhantomCreditSoTheStallWatchdogStillRuns) {
  script_->refused_shapes[{1280, 720, 60}] = static_cast<platform::HRESULT>(0xC00D36B4u);
  // Makes the encoder refuse a frame it did not ask for. A request left over from before the flush
  // would then surface as a submission failure, so the zero checked below shows that stale credit
  // was dropped.
  script_->refuse_unasked_input = true;
  open({1920, 1080, 60});
  // Two seconds on, the encoder falls silent with a frame in it.
  hook = [&] {
    if (clock_->ms() >= 2'000) {
      // No output and no further request: the encoder keeps the frame it took and gives no sign,
      // which is the stall the watchdog must catch even after a refused change.
      script_->output_after_frames = 0;
      script_->ask_again = false;
    }
  };
  // Only a backstop. Silence from 2 s, a restart after three seconds and three more of silence end
  // the stream at about 8 s, well before this.
  stop_at_ms = 15'000;
  auto r = run();
  EXPECT_GE(r.ledger.refused, 1u);
  EXPECT_EQ(lines_with("RETAINED_PREVIOUS (format refused: the driver will not take this picture, 0xC00D36B4)"), 1u);
  EXPECT_EQ(r.counters.submit_failures, 0u) << "no frame goes in that the encoder did not ask for";
  EXPECT_EQ(lines_with("  encoder : took 1 frame(s) and has said nothing for 3.0s; restarting it"), 1u);
  EXPECT_EQ(r.stop_reason, "the encoder took 1 frame(s) and has said nothing for 3.0s, even after a restart");
}

TEST_F(LoopTune, APutBackTheEncoderRefusesRestartsItAndTheStreamGoesOn) {
  // Only the target shape is refused here, so opening at 1080p still succeeds. The change fails
  // first, then the put-back, which leaves the encoder's state unknown and makes a restart the way
  // on.
  script_->refused_shapes[{1280, 720, 60}] = static_cast<platform::HRESULT>(0xC00D36B4u);
  script_->refusals_after = 1;  // the previous types will not go back in either
  script_->refuse_unasked_input = true;
  open({1920, 1080, 60});
  int writes_after = -1;
  hook = [&] {
    // Marks the count of writes when the restart is logged, so that the later check covers only
    // frames sent after it.
    if (writes_after < 0 && lines_with("a confirmed configuration") > 0) writes_after = writes_;
  };
  auto r = run();
  EXPECT_EQ(r.stop_reason, "you stopped it");
  EXPECT_EQ(r.ledger.lost, 1u);
  // Unlike a plain flush, this path goes through the restart hook, whose accounting reset counts
  // the restart.
  EXPECT_EQ(r.counters.restarted, 1u);
  EXPECT_EQ(lines_with("  encoder : restarted at 1920x1080 @ 60, 8000 kbps, a confirmed configuration"), 1u);
  EXPECT_EQ(lines_with("ENCODER_STATE_UNKNOWN"), 1u);
  // The failed change must not be recorded as in force: size, rate and bitrate are still those of
  // the opening.
  EXPECT_EQ(r.ledger.in_force, (Point{1920, 1080, 60, 8'000'000}));
  ASSERT_GE(writes_after, 0);
  EXPECT_GT(writes_, writes_after + 60) << "frames flow after the restart";
  EXPECT_EQ(r.counters.submit_failures, 0u);
  EXPECT_TRUE(handed_slots().empty());
  auto g = pool_->lock();
  EXPECT_EQ(g->output_width, 1920u) << "encoder and pool keep one size";
  EXPECT_EQ(g->ring.evicted, 0u);
}

}  // namespace
}  // namespace tamarin::session
