// The adaptation loop over a simulated uplink: every 500 ms the receiver
// reports and the statistics a real stack would give for the bitrate in force
// and the link's capacity go through readings, probe, autotune and the tune
// step on the scriptable encoder, with time injected.

#include "tamarin/src/adapt/pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>

#include "platform/fake/mf.h"

namespace tamarin::session {
namespace {

namespace mft = platform::mft;

// An uplink of a given capacity: what goes over it is sent, the rest is lost;
// while the stream asks for more than it carries the round trip grows.
struct Uplink {
  double capacity_bps = 8e6;
  double base_rtt_ms = 30;
  double extra_rtt_ms = 0;  // a rise in round trip with no loss
  double extra_loss = 0;    // a burst of loss with room to spare
  // Nothing gets through either way: the stream goes on into the dead link and
  // the far end hears none of it. Its first report after the outage counts the
  // gap as lost, or (as a far end that takes the jump for a restart) does not.
  bool dead = false;
  bool gap_is_loss = true;
  uint64_t sequence = 0, lost = 0, reports = 0, video_bytes = 0;
  double lost_carry = 0;
  // With a queue: a token bucket holding at most this much at the capacity
  // (0: none, the stretch's excess is lost at once and the round trip jumps).
  // The sender then knows how long its newest packet the far end had took.
  double queue_limit_ms = 0;
  double queue_ms = 0;
  double path_ms() const { return base_rtt_ms / 2 + queue_ms; }

  // One 500 ms stretch at `bps`: the counters the far end and the stack report.
  void carry(double bps) {
    double packets = bps * 0.5 / 8 / 1200;
    if (queue_limit_ms > 0 && !dead) {
      // What the bucket cannot hold past its limit is lost.
      double arriving_ms = 500.0 * bps / capacity_bps;  // of link time
      double room_ms = queue_limit_ms - queue_ms + 500.0;
      double overflow_ms = std::max(0.0, arriving_ms - room_ms);
      queue_ms = std::clamp(queue_ms + arriving_ms - 500.0, 0.0, queue_limit_ms);
      lost_carry += packets * overflow_ms / arriving_ms;
      auto whole_lost = static_cast<uint64_t>(lost_carry);
      lost_carry -= static_cast<double>(whole_lost);
      lost += whole_lost;
      sequence += static_cast<uint64_t>(packets);
      reports += 1;
      video_bytes += static_cast<uint64_t>(bps * 0.5 / 8);
      return;
    }
    if (dead) {
      sequence += static_cast<uint64_t>(packets);
      if (gap_is_loss) lost += static_cast<uint64_t>(packets);
      video_bytes += static_cast<uint64_t>(bps * 0.5 / 8);
      return;
    }
    double sent = std::min(bps, capacity_bps);
    double loss = std::max((bps - sent) / bps, extra_loss);
    lost_carry += packets * loss;
    auto whole_lost = static_cast<uint64_t>(lost_carry);
    lost_carry -= static_cast<double>(whole_lost);
    lost += whole_lost;
    sequence += static_cast<uint64_t>(packets);
    reports += 1;
    video_bytes += static_cast<uint64_t>(sent * 0.5 / 8);
  }
  double rtt_ms(double bps) const { return base_rtt_ms + extra_rtt_ms + (bps > capacity_bps ? 250 : 0); }
};

struct Sample {
  int64_t t_ms;
  Point in_force;
  std::string note, probe;
  uint32_t bitrate_changes, resolution_changes, fps_changes;
  std::string pressure;
  Health health;
  autotune::PrintedState printed;
  std::optional<double> estimate;
};

class Scenario : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = std::make_shared<mft::fake::FakeApi>();
    api_->set_global({script_});
    std::vector<mft::ActivatePtr> list;
    mft::RegisterTypeInfo h264{mft::MFMediaType_Video, mft::MFVideoFormat_H264};
    ASSERT_EQ(api_->MFTEnumEx(mft::MFT_CATEGORY_VIDEO_ENCODER, 0, nullptr, &h264, &list), platform::S_OK);
    ASSERT_EQ(list.at(0)->ActivateObject(&enc_.transform), platform::S_OK);
    ASSERT_EQ(enc_.transform->QueryEventGenerator(&enc_.events), platform::S_OK);
    enc_.api = api_;
    enc_.width = 1920;
    enc_.height = 1080;
    enc_.fps = 60;
    enc_.bitrate_bps = 8'000'000;
    enc_.preset_control = true;
    hooks_.resize_pool = [this](uint32_t w, uint32_t h, uint32_t) {
      pool_sizes_.push_back({w, h});
      return platform::Hr::ok();
    };
    hooks_.log = [this](std::string l) { lines_.push_back(std::move(l)); };
  }

  // On a failure the course of the stream, one line per change, shows what happened.
  void TearDown() override {
    if (!HasFailure()) return;
    std::string last;
    for (const auto& s : timeline_) {
      std::string line = autotune::point_text(s.in_force) + " | " + s.probe + " | " + s.note;
      if (line != last) printf("%7.1f s  %s\n", double(s.t_ms) / 1000, line.c_str());
      last = line;
    }
  }

  // Runs passes every 500 ms up to `until_ms` with the link as `shape` sets it.
  void run_until(int64_t until_ms, const std::function<void(int64_t, Uplink&)>& shape) {
    for (; now_ms_ <= until_ms; now_ms_ += 500) {
      shape(now_ms_, link_);
      double bps = tuner_.ledger().in_force.bitrate_bps;
      link_.carry(bps);
      rtc::StatsReport stats;
      rtc::OutboundRtpStats video;
      video.kind = "video";
      video.bytes_sent = link_.video_bytes;
      stats.outbound_rtp.push_back(video);
      stats.candidate_pairs.push_back(rtc::CandidatePairStats{});  // no round trip from the ICE layer
      // The stack hears the far end (its transport feedback) all the time while the link works.
      if (!link_.dead) heard_ms_ = now_ms_;
      stats.far_end_silence_ms = now_ms_ - heard_ms_;
      frames_ += 30;
      encoded_ += static_cast<uint64_t>(bps * 0.5 / 8);
      for (int i = 0; i < 30; ++i) tuner_.window().push(4.0, now_ms_);
      PeriodicInputs in;
      in.stats = &stats;
      // The far end sends its receiver report every `report_every_ms_`.
      if (!link_.dead && now_ms_ - last_report_ms_ >= report_every_ms_) {
        const uint32_t lost_before = reported_.total_lost;
        reported_ = ReceiverReportSnapshot{link_.rtt_ms(bps), ++report_count_, static_cast<uint32_t>(link_.sequence),
                                           static_cast<uint32_t>(link_.lost)};
        if (link_.queue_limit_ms > 0) {
          reported_.rtt_ms = link_.base_rtt_ms + link_.queue_ms;
          reported_.path_delay_ms = link_.path_ms() + jitter_ms_(now_ms_);
        }
        // Resends made up more than was lost since the report before.
        if (made_up_at_ms_ == now_ms_) made_up_ = link_.lost - lost_before + 5;
        reported_.total_lost = static_cast<uint32_t>(link_.lost - std::min(link_.lost, made_up_));
        last_report_ms_ = now_ms_;
      }
      in.reports = reported_;
      // The far end's transport-wide feedback, when it sends it: the queue and
      // what was lost over the last second, read 50 ms before the pass.
      const uint64_t lost_now = link_.lost;
      if (feedback_ && !link_.dead) {
        const double arrival_bps = std::min(bps, link_.capacity_bps);
        const double packets_per_s = arrival_bps / 8 / 1200;
        const double lost_last_s = static_cast<double>(lost_now - lost_two_ago_);
        in.path.feedbacks = ++feedbacks_;
        in.path_age_ms = 50;
        in.path.queue_delay_ms = link_.queue_ms;
        in.path.queued_ms = link_.queue_ms * bps / arrival_bps;
        in.path.lost_ms = std::min(1000.0, lost_last_s / packets_per_s * 1000);
        in.path.arrival_bps = arrival_bps;
      }
      lost_two_ago_ = lost_one_ago_;
      lost_one_ago_ = lost_now;
      in.frames_arrived = in.frames_submitted = frames_;
      in.encoded_bytes = encoded_;
      in.capture_width = 1920;
      in.capture_height = 1080;
      in.now_100ns = now_ms_ * 10'000;
      in.now_ms = now_ms_;
      PeriodicOutcome o = tuner_.pass(in, &enc_, hooks_, hooks_.log);
      ASSERT_FALSE(o.step.stop_reason);
      const auto& l = tuner_.ledger();
      // The health the status would show after this pass.
      Snapshot snap;
      snap.phase = Phase::live;
      snap.operating = l.in_force;
      snap.ceiling = o.ceiling;
      snap.pressure = readings::pressure_text(uint32_t(o.pressure));
      if (o.downgraded) downgraded_at_ = static_cast<uint64_t>(now_ms_);
      snap.downgraded_at_ms = downgraded_at_;
      snap.far_end_silent = o.readings.far_end_silent;
      timeline_.push_back(Sample{
          now_ms_, l.in_force, o.note, readings::probe_state_text(uint32_t(o.probe.state)), l.bitrate_changes,
          l.resolution_changes, l.fps_changes, *snap.pressure, classify_health(snap, static_cast<uint64_t>(now_ms_)),
          autotune::PrintedState{o.readings.availability, o.probe.state, o.probe.last_probe}, o.probe.estimate});
      ASSERT_EQ(o.ceiling, (Point{1920, 1080, 60, 0}));
      if (o.downgraded) downgrades_.push_back(now_ms_);
    }
  }

  void run_through_an_outage(bool gap_is_loss);

  const Sample& at(int64_t t_ms) const {
    return *std::find_if(timeline_.begin(), timeline_.end(), [&](const Sample& s) { return s.t_ms >= t_ms; });
  }
  std::vector<const Sample*> between(int64_t from, int64_t to) const {
    std::vector<const Sample*> out;
    for (const auto& s : timeline_)
      if (s.t_ms >= from && s.t_ms < to) out.push_back(&s);
    return out;
  }
  bool note_seen(int64_t from, int64_t to, const std::string& part) const {
    for (auto* s : between(from, to))
      if (s->note.find(part) != std::string::npos) return true;
    return false;
  }
  size_t lines_with(const std::string& part) const {
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }

  std::shared_ptr<mft::fake::EncoderScript> script_ = std::make_shared<mft::fake::EncoderScript>();
  std::shared_ptr<mft::fake::FakeApi> api_;
  media::OpenedEncoder enc_;
  tune::TuneHooks hooks_;
  Adaptation tuner_{Point{1920, 1080, 60, 8'000'000}, 0};
  Uplink link_;
  int64_t now_ms_ = 500;
  int64_t report_every_ms_ = 500, last_report_ms_ = 0, heard_ms_ = 0;
  uint64_t report_count_ = 0;
  ReceiverReportSnapshot reported_;
  bool feedback_ = false;
  uint64_t feedbacks_ = 0, lost_one_ago_ = 0, lost_two_ago_ = 0;
  // What the sender's own view of the path delay adds (a busy machine reading
  // reports late), and lost packets the far end got from resends since.
  std::function<double(int64_t)> jitter_ms_ = [](int64_t) { return 0.0; };
  uint64_t made_up_ = 0;
  std::optional<int64_t> made_up_at_ms_;
  std::optional<uint64_t> downgraded_at_;
  uint64_t frames_ = 0, encoded_ = 0;
  std::vector<Sample> timeline_;
  std::vector<std::pair<uint32_t, uint32_t>> pool_sizes_;
  std::vector<int64_t> downgrades_;
  std::vector<std::string> lines_;
};

TEST_F(Scenario, EightThenTwoThenEightMegabitsWithALossBurstAndARoundTripRise) {
  // 8 Mbit/s for 40 s.
  run_until(40'000, [](int64_t, Uplink& l) { l.capacity_bps = 8e6; });
  // Starts at Q2's floor with no estimate, then climbs as the probe finds room.
  EXPECT_EQ(timeline_.front().in_force, (Point{1280, 720, 60, 3'500'000}));
  EXPECT_EQ(timeline_.front().note, "starting at Q2, 1280x720 at 60");
  EXPECT_EQ(pool_sizes_.front(), std::make_pair(1280u, 720u)) << "the frame pool follows the size";
  const Point high = at(40'000).in_force;
  EXPECT_GT(high.bitrate_bps, 3'500'000u) << "the probe let it step up";
  EXPECT_TRUE(note_seen(0, 40'000, "there is room, so sending more bits"));
  EXPECT_GE(lines_with("    last probe     : success"), 1u);
  EXPECT_EQ(enc_.bitrate_bps, high.bitrate_bps) << "the encoder runs at the point in force";

  // The uplink falls to 2 Mbit/s: loss and a long round trip.
  run_until(70'000, [](int64_t, Uplink& l) { l.capacity_bps = 2e6; });
  EXPECT_TRUE(note_seen(40'000, 45'000, "of packets are being lost, so "));
  EXPECT_EQ(at(41'500).probe, "cooldown") << "two congested reports back the probe off";
  const Point low = at(70'000).in_force;
  EXPECT_LE(low.bitrate_bps, 2'000'000u) << "the stream stepped below the link's capacity";
  EXPECT_EQ(low.width, 1280u);
  EXPECT_EQ(low.fps, 30u) << "down to Q1";
  EXPECT_TRUE(note_seen(40'000, 70'000, "so dropping to Q1 at 1280x720 and 30fps"));
  EXPECT_FALSE(downgrades_.empty());
  EXPECT_GE(at(70'000).fps_changes, 1u);

  // Back to 8 Mbit/s: after the longest backoff (four in a row: 60 s) the probe
  // finds room and the ladder climbs again.
  run_until(250'000, [](int64_t, Uplink& l) { l.capacity_bps = 8e6; });
  EXPECT_EQ(at(110'000).in_force, at(70'000).in_force) << "no probe within 60 s of the last backoff";
  const Point back = at(250'000).in_force;
  EXPECT_GT(tune::pixel_rate(back), tune::pixel_rate(low));
  EXPECT_GT(back.bitrate_bps, 3'500'000u);
  EXPECT_TRUE(note_seen(70'000, 250'000, "settled, so climbing to Q2 at 1280x720"));

  // A burst of loss with room to spare: the tuner names it and gives bits back.
  uint32_t cuts_before = at(250'000).bitrate_changes;
  run_until(256'000, [](int64_t t, Uplink& l) { l.extra_loss = t < 254'000 ? 0.05 : 0.0; });
  EXPECT_TRUE(note_seen(250'000, 256'000, "% of packets are being lost, so "));
  EXPECT_GT(at(256'000).bitrate_changes, cuts_before);
  EXPECT_LT(at(256'000).in_force.bitrate_bps, at(250'000).in_force.bitrate_bps);

  // A round trip of 450 ms with no loss: the probe backs off.
  run_until(270'000, [](int64_t t, Uplink& l) { l.extra_rtt_ms = t < 266'000 ? 420 : 0; });
  bool cooled = false;
  for (auto* s : between(260'000, 266'000)) cooled = cooled || s->probe == "cooldown";
  EXPECT_TRUE(cooled);

  // The counts only grow, and every tune block is preceded by its evidence.
  for (size_t i = 1; i < timeline_.size(); ++i) {
    EXPECT_GE(timeline_[i].bitrate_changes, timeline_[i - 1].bitrate_changes);
    EXPECT_GE(timeline_[i].resolution_changes, timeline_[i - 1].resolution_changes);
  }
  for (size_t i = 0; i < lines_.size(); ++i)
    if (lines_[i] == "  tune:" && lines_[i - 1].rfind("  evidence:", 0) != 0) {
      EXPECT_EQ(lines_[i - 1].rfind("    ", 0), 0u) << "a second tune block follows the first: " << i;
    }
  EXPECT_EQ(tuner_.ledger().refused, 0u);
  EXPECT_EQ(tune::pixel_rate(tuner_.ledger().lowest), tune::pixel_rate(low));
  EXPECT_EQ(tuner_.ledger().highest.width, 1920u) << "the climb back reached Q4";
  EXPECT_GE(lines_with("    last probe     : reverted"), 1u) << "the probe past 8 Mbit/s was undone";
}

TEST_F(Scenario, AFarEndReportingOnceASecondUnderFivePercentLossThenClean) {
  report_every_ms_ = 1'000;
  // 20 s clean on a roomy link, then 10 s of 5 % loss, then clean again.
  run_until(20'000, [](int64_t, Uplink& l) { l.capacity_bps = 20e6; });
  const Point before = at(20'000).in_force;
  const size_t blocks_before = lines_with("  AUTOTUNE");
  run_until(30'000, [](int64_t, Uplink& l) { l.extra_loss = 0.05; });
  run_until(45'000, [](int64_t, Uplink& l) { l.extra_loss = 0; });

  // The first report of the loss arrives at 21 s: every pass from then on reads
  // it, so the pressure holds and the first step, 2.5 s later, names the loss.
  const Sample* first_step = nullptr;
  for (auto* s : between(20'500, 45'000))
    if (s->in_force.bitrate_bps < before.bitrate_bps || s->in_force.fps < before.fps) {
      first_step = s;
      break;
    }
  ASSERT_NE(first_step, nullptr) << "the stream never gave bits back";
  EXPECT_EQ(first_step->t_ms, 23'500);
  const std::regex lost(R"(^[45]\.\d% of packets are being lost, so .*)");
  EXPECT_TRUE(std::regex_match(first_step->note, lost)) << first_step->note;
  EXPECT_NE(first_step->note.find(" lost, so sending fewer bits"), std::string::npos) << first_step->note;
  EXPECT_EQ(first_step->in_force.width, before.width) << "fewer bits before a smaller picture";
  EXPECT_EQ(first_step->in_force.fps, before.fps);
  // Further steps under the loss: fewer bits again, or a rung down; each names the loss.
  for (auto* s : between(first_step->t_ms, 30'500)) {
    if (s->note.find(", so ") == std::string::npos) continue;
    EXPECT_TRUE(std::regex_match(s->note, lost)) << s->t_ms << ": " << s->note;
  }

  // The probe counts each report once: the first lossy report alone does not back it
  // off, the second (one second later) does.
  EXPECT_NE(at(21'500).probe, "cooldown");
  EXPECT_EQ(at(22'000).probe, "cooldown");

  // Under the loss the pressure and the health stay put from pass to pass.
  for (auto* s : between(21'000, 30'500)) {
    EXPECT_EQ(s->pressure, "network") << s->t_ms;
    EXPECT_EQ(s->health, Health::connection_limited) << s->t_ms;
  }
  // Once a clean report has come, the loss is no longer named.
  EXPECT_FALSE(note_seen(31'500, 45'000, "of packets are being lost"));

  // Reports once a second leave the network readings complete on every pass.
  for (auto* s : between(2'000, 45'000))
    EXPECT_EQ(s->printed.availability, readings::Availability::AVAILABLE) << s->t_ms;
  // One AUTOTUNE block per change of what it shows, not one per pass.
  size_t changes = 0;
  for (size_t i = 0; i < timeline_.size(); ++i)
    if (i == 0 || !(timeline_[i].printed == timeline_[i - 1].printed)) ++changes;
  EXPECT_EQ(lines_with("  AUTOTUNE"), changes + 1) << "and the one AUTOTUNE ACTIVE block";
  EXPECT_LE(lines_with("  AUTOTUNE") - blocks_before, 6u) << "the loss, the backoff, the cooldown's end and a probe";
}

// 12 s in which nothing gets through, after 40 s on a roomy link with a far end
// reporting once a second (its last report before the outage at 40 s, the first
// after it at 52.5 s).
void Scenario::run_through_an_outage(bool gap_is_loss) {
  report_every_ms_ = 1'000;
  link_.gap_is_loss = gap_is_loss;
  run_until(40'000, [](int64_t, Uplink& l) { l.capacity_bps = 20e6; });
  run_until(52'000, [](int64_t, Uplink& l) { l.dead = true; });
  run_until(70'000, [](int64_t, Uplink& l) { l.dead = false; });

  // Silent from 3,001 ms after the far end was last heard until its first report
  // after the outage: disconnected, and no estimate.
  for (auto* s : between(40'000, 43'500)) EXPECT_NE(s->health, Health::disconnected) << s->t_ms;
  for (auto* s : between(43'500, 52'500)) {
    EXPECT_EQ(s->health, Health::disconnected) << s->t_ms;
    EXPECT_FALSE(s->estimate) << s->t_ms;
  }
  for (auto* s : between(52'500, 70'500)) EXPECT_NE(s->health, Health::disconnected) << s->t_ms;

  // The outage counts as no quiet time: no probe starts within 6 s of the first
  // report after it, and the stream does not climb on the strength of it.
  const Sample& before = at(40'000);
  for (auto* s : between(52'500, 58'500)) {
    if (before.probe != "probing") {
      EXPECT_NE(s->probe, "probing") << s->t_ms;
    }
    EXPECT_LE(s->in_force.bitrate_bps, before.in_force.bitrate_bps) << s->t_ms;
    if (s->estimate && before.estimate) {
      EXPECT_LE(*s->estimate, *before.estimate) << s->t_ms;
    }
  }
}

TEST_F(Scenario, AnOutageReadsDisconnectedAndShowsNoRoomWhenTheFarEndCountsTheGapAsLost) {
  run_through_an_outage(true);
  // The first report after the outage covers all of it: one congested report,
  // which alone backs nothing off.
  EXPECT_EQ(at(52'500).pressure, "network") << at(52'500).note;
  EXPECT_NE(at(53'000).probe, "cooldown");
}

TEST_F(Scenario, AnOutageReadsDisconnectedAndShowsNoRoomWhenTheFarEndTakesTheGapForARestart) {
  run_through_an_outage(false);
  EXPECT_EQ(at(52'500).pressure, "none");
  EXPECT_FALSE(note_seen(52'500, 70'500, "of packets are being lost"));
}

// A stream whose link is cut under it, through a 200 ms bucket, with a far end
// reporting once a second: the queue ahead of the viewer (what queued and what
// was lost on the way) is latency pressure, and the stream gets under the link
// at the first report after the cut, in one step, without flicker after it.
// With transport-wide feedback the same holds with a far end that reports only
// every 5 s (RFC 3550's interval): the feedback alone shows the queue.
TEST_F(Scenario, ACutLinkIsReadAsQueuedVideoAndSteppedUnderAtTheFirstReport) {
  struct Cut {
    const char* name;
    double warm_bps;                   // the link before the cut
    std::function<double(double)> to;  // the link after it, from the stream's bitrate
    double least_stream_bps;           // what the stream runs at when cut, at least
    bool feedback;
    int64_t report_every_ms;
  };
  const std::vector<Cut> cuts = {
      {"to 2.5 Mbit/s", 4.6e6, [](double) { return 2.5e6; }, 3.5e6, false, 1'000},
      {"to half a stream of 6 Mbit/s or more", 12e6, [](double bps) { return bps / 2; }, 6e6, false, 1'000},
      {"to 2.5 Mbit/s, with feedback", 4.6e6, [](double) { return 2.5e6; }, 3.5e6, true, 5'000},
      {"to half a stream of 6 Mbit/s or more, with feedback", 12e6, [](double bps) { return bps / 2; }, 6e6, true,
       5'000},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    feedback_ = c.feedback;
    feedbacks_ = lost_one_ago_ = lost_two_ago_ = 0;
    SetUp();
    timeline_.clear();
    tuner_ = Adaptation(Point{1920, 1080, 60, 8'000'000}, 0);
    link_ = Uplink{};
    link_.queue_limit_ms = 200;
    now_ms_ = 500;
    last_report_ms_ = 0;
    report_every_ms_ = c.report_every_ms;
    report_count_ = 0;
    reported_ = {};
    // (A far end reporting every 5 s lets the probe climb more slowly.)
    const int64_t warm_ms = c.report_every_ms * 60;
    run_until(warm_ms, [&](int64_t, Uplink& l) { l.capacity_bps = c.warm_bps; });
    const double stream = at(warm_ms).in_force.bitrate_bps;
    ASSERT_GE(stream, c.least_stream_bps);
    const double link = c.to(stream);
    // Cut just after a report: the next one comes a report interval later.
    const int64_t kCut = warm_ms + 500;
    run_until(kCut + 40'000, [&](int64_t t, Uplink& l) { l.capacity_bps = t >= kCut ? link : c.warm_bps; });

    const Sample* under = nullptr;
    for (auto* s : between(kCut, kCut + 40'000))
      if (s->in_force.bitrate_bps < link) {
        under = s;
        break;
      }
    ASSERT_NE(under, nullptr) << "never under the link of " << link;
    EXPECT_LE(under->t_ms - kCut, 1'000) << under->note;
    EXPECT_NE(under->note.find("ms of video is queued, so "), std::string::npos) << under->note;
    EXPECT_EQ(under->pressure, "latency");
    // Once under, it stays under until the probe may look for room again (15 s
    // after its backoff), with few quality changes in the 40 s.
    for (auto* s : between(under->t_ms, kCut + 15'000)) EXPECT_LT(s->in_force.bitrate_bps, link) << s->t_ms;
    int events = 0;
    for (auto* s : between(kCut, kCut + 40'000))
      if (!(s->in_force == at(s->t_ms - 500).in_force)) ++events;
    EXPECT_LE(events, 6);
  }
}

// On a roomy link whose reports show a path delay grown now and then (a busy
// machine reading late: up to 600 ms) with no loss, the queue never reads as
// pressure and the climb is as ever.
TEST_F(Scenario, ACleanLinkReadLateByABusyMachineNeverShowsLatency) {
  link_.queue_limit_ms = 200;
  report_every_ms_ = 1'000;
  jitter_ms_ = [](int64_t t) { return (t / 1000) % 7 == 3 ? 600.0 : double((t / 1000) % 5) * 20; };
  run_until(120'000, [](int64_t, Uplink& l) { l.capacity_bps = 40e6; });
  for (const auto& s : timeline_) EXPECT_NE(s.pressure, "latency") << s.t_ms << ": " << s.note;
  EXPECT_EQ(tuner_.ledger().highest.width, 1920u) << "the climb reached Q4";
}

// Resends that made up the loss leave one report with no loss to read: that
// pass keeps the network's pressure and its start, so the step comes when it
// would have.
TEST_F(Scenario, AReportWhoseLossResendsMadeUpKeepsThePressure) {
  report_every_ms_ = 1'000;
  run_until(20'000, [](int64_t, Uplink& l) { l.capacity_bps = 20e6; });
  const Point before = at(20'000).in_force;
  made_up_at_ms_ = 22'000;  // the report then counts fewer lost than the one at 21 s
  run_until(26'000, [](int64_t, Uplink& l) { l.extra_loss = 0.05; });
  EXPECT_EQ(at(22'000).pressure, "network") << at(22'000).note;
  EXPECT_EQ(at(22'500).pressure, "network") << at(22'500).note;
  const Sample* first_step = nullptr;
  for (auto* s : between(20'500, 26'000))
    if (!(s->in_force == before)) {
      first_step = s;
      break;
    }
  ASSERT_NE(first_step, nullptr);
  EXPECT_EQ(first_step->t_ms, 23'500) << first_step->note;
}

TEST_F(Scenario, AnEncoderOpenedOffTheLadderThatRefusesTheFirstRungStillGivesBitsAndPictureUnderLoss) {
  // The encoder opened at the capture size, no rung, and will not take Q2.
  script_->refused_shapes[{1280, 720, 60}] = static_cast<platform::HRESULT>(0xC00D36B4u);
  enc_.width = 2560;
  enc_.height = 1440;
  tuner_ = Adaptation(Point{2560, 1440, 60, 8'000'000}, 0);
  run_until(30'000, [](int64_t, Uplink& l) {
    l.capacity_bps = 20e6;
    l.extra_loss = 0.05;
  });
  EXPECT_EQ(lines_with("RETAINED_PREVIOUS (format refused: the driver will not take this picture, 0xC00D36B4)"), 1u);
  EXPECT_LE(lines_with("    result    : BLOCKED"), 1u) << "the refused shape is not asked for on every pass";
  // At once on a rung the encoder takes, then fewer bits under the loss.
  const Point landed = at(1'500).in_force;
  EXPECT_EQ(landed.width, 1280u);
  EXPECT_EQ(landed.fps, 30u) << "Q1";
  EXPECT_FALSE(downgrades_.empty());
  EXPECT_LT(at(30'000).in_force.bitrate_bps, landed.bitrate_bps);
  EXPECT_EQ(enc_.bitrate_bps, at(30'000).in_force.bitrate_bps) << "the encoder runs at the point in force";
  EXPECT_TRUE(note_seen(1'000, 30'000, "% of packets are being lost, so sending fewer bits"));
  EXPECT_EQ(tuner_.ledger().refused, 1u);
}

}  // namespace
}  // namespace tamarin::session
