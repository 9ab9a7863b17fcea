// The path's queue read from transport-wide feedback, over a simulated link at
// packet level: a bottleneck with a 200 ms drop-tail queue, the far end stamping
// arrivals as it reads its socket and reporting every 100 ms.

#include "tamarin/src/publish/path_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Link {
  // The bottleneck's rate for a packet sent at `t` ms.
  std::function<double(double)> capacity_bps = [](double) { return 20e6; };
  double queue_limit_ms = 200;
  double propagation_ms = 5;
  // When the far end reads a packet that reached its socket at `t` ms (a busy far
  // end reads late, in runs).
  std::function<double(double)> read_at = [](double t) { return t; };
  // When this side's socket write of a packet the pacer let go at `t` happens.
  std::function<double(double)> written_at = [](double t) { return t; };
  double free_at_ms = 0;
};

struct Run {
  struct Pass {
    double t_ms;
    PathFeedbackSnapshot snapshot;
  };
  std::vector<Pass> passes;  // the snapshot after each feedback
};

// Sends 1,200-byte packets at `bps(t)` for `ms`, the feedback every 100 ms of the
// far end's reading, read here 20 ms after it was sent.
Run run(Link link, const std::function<double(double)>& bps, double ms) {
  const Clock::time_point t0 = Clock::now();
  auto at = [&](double t) { return t0 + std::chrono::microseconds(static_cast<int64_t>(t * 1000)); };
  struct InFlight {
    rtc::PacketFeedback f;
    double read_ms;  // the far end's stamp; <0: lost
  };
  std::vector<InFlight> packets;
  uint16_t n = 0;
  for (double t = 0; t < ms;) {
    const double sent = link.written_at(t);
    rtc::PacketFeedback f{n++, 1, 0, 1200, at(sent), std::nullopt};
    const double service = 1200.0 * 8 / link.capacity_bps(sent) * 1000;
    const double start = std::max(sent, link.free_at_ms);
    double read = -1;
    if (start - sent <= link.queue_limit_ms) {
      link.free_at_ms = start + service;
      read = link.read_at(link.free_at_ms + link.propagation_ms);
    }
    packets.push_back({f, read});
    t += 1200.0 * 8 / bps(t) * 1000;
  }
  // The far end reports what it read in each 100 ms of its own clock, losses
  // when a later packet was read.
  Run r;
  PathQueue queue;
  PathFeedbackSnapshot snapshot;
  std::vector<bool> told(packets.size(), false);
  for (double report = 100; report < ms + 400; report += 100) {
    std::vector<rtc::PacketFeedback> feedback;
    size_t newest = 0;
    for (size_t i = 0; i < packets.size(); ++i)
      if (packets[i].read_ms >= 0 && packets[i].read_ms < report) newest = std::max(newest, i + 1);
    for (size_t i = 0; i < newest; ++i) {
      if (told[i]) continue;
      told[i] = true;
      rtc::PacketFeedback f = packets[i].f;
      if (packets[i].read_ms >= 0 && packets[i].read_ms < report)
        f.arrival_us = 1'000'000'000 + static_cast<int64_t>(packets[i].read_ms * 1000);
      else if (packets[i].read_ms >= 0)
        told[i] = false;  // read later: told then
      else
        f.arrival_us.reset();
      if (told[i]) feedback.push_back(f);
    }
    if (feedback.empty()) continue;
    queue.read(feedback, at(report + 20), snapshot);
    r.passes.push_back({report, snapshot});
  }
  return r;
}

double most(const Run& r, double from, double to, double PathFeedbackSnapshot::*field) {
  double m = 0;
  for (const auto& p : r.passes)
    if (p.t_ms >= from && p.t_ms < to) m = std::max(m, p.snapshot.*field);
  return m;
}

TEST(PathQueue, AQueueBuildingAtTheBottleneckShowsAsDelayAndThenAsLostVideo) {
  struct Cut {
    const char* name;
    double stream_bps, link_bps;
  };
  for (const Cut& c : {Cut{"3.5 Mbit/s into 2.5", 3.5e6, 2.5e6}, Cut{"6 Mbit/s into 3", 6e6, 3e6}}) {
    SCOPED_TRACE(c.name);
    constexpr double kCut = 3000;
    Link link;
    link.capacity_bps = [&](double t) { return t < kCut ? 40e6 : c.link_bps; };
    auto r = run(
        link, [&](double) { return c.stream_bps; }, kCut + 2000);
    EXPECT_LT(most(r, 500, kCut, &PathFeedbackSnapshot::queue_delay_ms), 2.0);
    EXPECT_EQ(most(r, 500, kCut, &PathFeedbackSnapshot::lost_ms), 0.0);
    // The queue reads most of its 200 ms once it is full and its newest packet
    // arrived; queue and lost video together pass 400 ms as soon as the lost video
    // makes up what the queue alone lacks, within a feedback interval and 100 ms.
    const double excess = (c.stream_bps - c.link_bps) / c.link_bps;  // queued or lost per ms of link time
    const double full_ms = 200 / excess;
    const double queue_ms = 200 * c.stream_bps / c.link_bps;
    const double bound_ms = full_ms + 200 + std::max(0.0, (400 - queue_ms) / excess) + 200;
    SCOPED_TRACE("the bound: " + std::to_string(bound_ms) + " ms");
    double first_over = -1;
    for (const auto& p : r.passes)
      if (first_over < 0 && p.snapshot.queued_ms + p.snapshot.lost_ms > 400) first_over = p.t_ms;
    EXPECT_GE(most(r, kCut, kCut + full_ms + 400, &PathFeedbackSnapshot::queue_delay_ms), 150.0);
    ASSERT_GT(first_over, 0) << "never read 400 ms";
    EXPECT_LE(first_over - kCut, bound_ms);
    printf("%s: over 400 ms %.0f ms after the cut\n", c.name, first_over - kCut);
    ASSERT_FALSE(r.passes.empty());
    ASSERT_TRUE(r.passes.back().snapshot.arrival_bps);
    EXPECT_NEAR(*r.passes.back().snapshot.arrival_bps, c.link_bps, c.link_bps * 0.05);
  }
}

TEST(PathQueue, LateReadsAtEitherEndAreNoQueue) {
  struct Case {
    const char* name;
    Link link;
    double most_ms;  // a packet's own time on the link; a burst on a narrow link queues a little
  };
  Link far_busy;  // the far end stalls 250 ms in every 400 and then reads all at once
  far_busy.read_at = [](double t) {
    const double phase = std::fmod(t, 400.0);
    return phase < 250 ? t - phase + 250 : t;
  };
  Link near_busy;  // this side's writes held up to 300 ms and let go as one burst
  near_busy.written_at = [](double t) {
    const double phase = std::fmod(t, 700.0);
    return phase < 300 ? t - phase + 300 : t;
  };
  Link shaped_busy = far_busy;  // both, held 150 ms, on a link with little room for the stream
  shaped_busy.capacity_bps = [](double) { return 6e6; };
  shaped_busy.written_at = [](double t) {
    const double phase = std::fmod(t, 700.0);
    return phase < 150 ? t - phase + 150 : t;
  };
  for (const Case& c : {Case{"a far end reading late", far_busy, 20}, Case{"a sender writing late", near_busy, 20},
                        Case{"both, on a link with a little room", shaped_busy, 100}}) {
    SCOPED_TRACE(c.name);
    auto r = run(
        c.link, [](double) { return 3.5e6; }, 10'000);
    // What such reads hold up shows in no packet's least delay while the stream
    // goes on (once it ends, its last packets have none behind them).
    for (const auto& p : r.passes) {
      if (p.t_ms < 9'500) {
        EXPECT_LT(p.snapshot.queued_ms + p.snapshot.lost_ms, c.most_ms) << p.t_ms;
      }
    }
    EXPECT_EQ(most(r, 0, 10'000, &PathFeedbackSnapshot::lost_ms), 0.0);
  }
}

}  // namespace
}  // namespace tamarin
