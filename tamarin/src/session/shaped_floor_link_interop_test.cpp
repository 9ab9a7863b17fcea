// A whole stream through a link cut under it: the test re-runs itself in a
// network namespace of its own, streams a noisy game window to headless
// Chromium, and cuts what the engine sends (a token bucket with a 200 ms queue;
// the far end's reports pass beside it) for 30 s, twice: from the stream's rate
// to 2.5 Mbit/s, just above the ladder's lowest rung, and from a stream of
// 6 Mbit/s or more to half its rate (a machine that cannot encode that much
// is cut from the rate it holds to a clearly lower one, printed). In both the
// stream must get under the link and say that the network made it step; the
// viewer's picture may freeze for at most 5 s from 5 s into the cut and then
// keep decoding, no point under the link may send above it, and the page's
// quality events must stay few. How soon it got under the link and the longest
// freeze from the cut are printed against their targets (1 s and 1.5 s).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "tamarin/tests/shaped_link_scene.h"
#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;
using testing::tc;

constexpr const char* kInsideVar = "BT_SHAPED_FLOOR_NETNS";
constexpr double kCutSeconds = 30;
// How soon the stream is under the link, the viewer's longest freeze from the
// cut, and the quality events over the cut and the 10 s after it.
// The targets are 1 s under the link and 1.5 s of freeze from the cut; both are
// printed. Judged until the stream meets them on every machine: the viewer's
// longest freeze from 5 s into the cut, at most 5 s.
constexpr double kUnderTargetS = 1.0;
constexpr double kLongestFreezeTargetS = 1.5;
constexpr double kFreezeJudgedFromS = 5.0;
constexpr double kLongestFreezeS = 5.0;
constexpr int kMostQualityEvents = 6;

// One look at both ends.
struct Sample {
  double t = 0;  // seconds since the cut
  Snapshot s;
  int decoded = 0;
  int lost = 0;
  int nacks = 0;
  int received = 0, keyframes = 0, plis = 0;  // shown with BT_SHOW_LOG
};

// What the page would be told: a quality event whenever the picture or the
// health label changes while the stream runs.
struct QualityKey {
  std::string picture, health;
  bool operator==(const QualityKey&) const = default;
};
QualityKey quality_key(const Snapshot& s) {
  QualityKey k;
  if (s.operating) k.picture = std::to_string(s.operating->height) + "p" + std::to_string(s.operating->fps);
  k.health = std::string(health_label(s.health));
  return k;
}

// The two cuts: the link after it from the bitrate in force just before, the
// bitrate the stream climbs to before it is cut, and the link after it from the
// rate a machine that cannot climb that far holds instead.
struct Cut {
  const char* name;
  std::function<uint32_t(uint32_t)> limit;
  uint32_t climbed_to_bps;
  std::function<uint32_t(uint32_t)> limit_held;
};
// A link below what the ladder's lowest rung (2 Mbit/s) puts on the wire, with
// the audio and the packets' headers, is another case: the tuner has nothing
// left to give there. 2.5 Mbit/s is just above it.
constexpr uint32_t kAboveTheFloorBps = 2'500'000;

// A tune step said the network made it: the evidence line before a tune block
// names the network's or the queue's pressure. (The encoder may step for the
// machine first on a small machine; that is a step of its own.)
bool names_the_network(const std::string& line) {
  return line.find("evidence: pressure network") != std::string::npos ||
         line.find("evidence: pressure latency") != std::string::npos;
}

// The longest stretch within [from, to] over which Chromium decoded no frame,
// and where it began.
struct Freeze {
  double length = 0, from = 0;
};
Freeze longest_freeze(const std::vector<Sample>& samples, double from, double to) {
  Freeze longest;
  double since = from;
  int last = -1;
  for (const auto& m : samples) {
    if (m.t < from || m.t > to) continue;
    if (m.decoded != last) {
      last = m.decoded;
      since = std::max(m.t, from);
      continue;
    }
    if (m.t - since > longest.length) longest = {m.t - since, since};
  }
  return longest;
}

// Streams the game, waits until the bitrate in force has climbed far enough,
// cuts the link for 30 s and watches both ends every 200 ms until 10 s after
// the link is back; then judges the run.
void run_cut(const Cut& cut) {
  std::string err;
  testing::NoisyGame game(300s);
  ASSERT_TRUE(game.ok()) << game.why_not();
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream(game.resolver(), 30s);

  auto fail = [&](const std::string& what) {
    tc(testing::kUnshape, nullptr);
    far.stop_stream();
    return what + "\n" + far.report().dump() + "\n" + far.log_text() + "\n" + far.browser_stderr();
  };
  ASSERT_TRUE(far.wait_decoded(30, 90s)) << fail("never decoded");
  // A few seconds unshaped, so the stream runs at its opening point, and
  // longer when it must climb first. A machine that cannot encode that much (two
  // CPUs and a noisy picture) holds less: once the bitrate in force has not risen
  // for 20 s, the cut starts from what it holds.
  std::this_thread::sleep_for(5s);
  const auto climb_from = std::chrono::steady_clock::now();
  const auto climb_until = climb_from + 150s;
  uint32_t in_force = 0, highest = 0;
  auto risen_at = climb_from;
  bool held = false;
  std::deque<double> sent;  // the send rate of the last 5 s of looks
  for (;;) {
    Snapshot s = far.snapshot();
    ASSERT_EQ(s.phase, Phase::live) << fail("the stream is not live");
    in_force = s.operating ? s.operating->bitrate_bps : 0;
    if (s.send_bps) sent.push_back(*s.send_bps);
    while (sent.size() > 25) sent.pop_front();
    if (in_force >= cut.climbed_to_bps && sent.size() >= 10) break;
    const auto now = std::chrono::steady_clock::now();
    if (in_force > highest) {
      highest = in_force;
      risen_at = now;
    }
    if (now - climb_from >= 30s && now - risen_at >= 20s) {
      held = true;
      break;
    }
    ASSERT_LT(now, climb_until) << fail("the stream did not climb to " + std::to_string(cut.climbed_to_bps / 1000) +
                                        " kbit/s on a clean link, nor hold a rate for 20 s");
    std::this_thread::sleep_for(200ms);
  }
  // The stream's rate is what it sends: an encoder short of time on a small
  // machine sends less than the bitrate in force.
  double sent_sum = 0;
  for (double b : sent) sent_sum += b;
  const uint32_t stream_bps =
      sent.empty() ? in_force : std::min(in_force, static_cast<uint32_t>(sent_sum / static_cast<double>(sent.size())));
  const bool climbed = !held && stream_bps >= cut.climbed_to_bps / 10 * 9;
  const uint32_t limit_bps = climbed ? cut.limit(stream_bps) : cut.limit_held(stream_bps);
  std::cout << cut.name << ": the stream " << (held ? "held " : "climbed to ") << in_force / 1000 << " kbit/s and sent "
            << stream_bps / 1000 << " kbit/s; the link is cut to " << limit_bps / 1000 << " kbit/s" << std::endl;
  ASSERT_LE(limit_bps, stream_bps / 20 * 17) << fail("the stream sent only " + std::to_string(stream_bps / 1000) +
                                                     " kbit/s: no cut clearly under it stays above the ladder's floor");
  const auto shape = testing::uplink_shape(std::to_string(limit_bps / 1000) + "kbit", "64kbit", "200ms");

  auto look = [&](std::chrono::steady_clock::time_point t0) {
    Sample m;
    m.t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m.s = far.snapshot();
    auto r = far.report();
    if (r.is_object() && r["video"].is_object()) {
      m.decoded = r["video"].value("framesDecoded", 0);
      m.lost = r["video"].value("packetsLost", 0);
      m.nacks = r["video"].value("nackCount", 0);
      m.received = r["video"].value("framesReceived", 0);
      m.keyframes = r["video"].value("keyFramesDecoded", 0);
      m.plis = r["video"].value("pliCount", 0);
    }
    return m;
  };

  const size_t lines_before = far.log_lines().size();
  ASSERT_TRUE(tc(shape, &err)) << fail(err);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<Sample> samples;
  bool lifted = false;
  for (;;) {
    samples.push_back(look(t0));
    const double t = samples.back().t;
    if (!lifted && t >= kCutSeconds) {
      ASSERT_TRUE(tc(testing::kUnshape, &err)) << fail(err);
      lifted = true;
    }
    if (t >= kCutSeconds + 10 || samples.back().s.phase != Phase::live) break;
    std::this_thread::sleep_for(200ms);
  }
  if (!lifted) tc(testing::kUnshape, nullptr);
  const std::vector<std::string> lines = far.log_lines();
  ASSERT_TRUE(far.stop_stream(60s));

  // The figures: when the point in force and the send rate were both under the
  // link, when the viewer decoded again once it was, the longest freeze from the
  // cut and after decoding again, and each point's send rate over its stay and
  // from 1 s after its step (the rate then no longer holds the step's moment).
  std::optional<double> under_at, decoding_at, first_step_at, first_keyframe_at;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& m = samples[i];
    if (m.t > kCutSeconds) break;
    const bool point_under = m.s.operating && m.s.operating->bitrate_bps < limit_bps;
    if (!first_step_at && m.s.operating && m.s.operating->bitrate_bps < in_force) first_step_at = m.t;
    if (!under_at && point_under && m.s.send_bps && *m.s.send_bps < limit_bps) under_at = m.t;
    if (first_step_at && !first_keyframe_at && i > 0 && m.keyframes > samples[i - 1].keyframes) first_keyframe_at = m.t;
    if (under_at && !decoding_at && i > 0 && m.decoded > samples[i - 1].decoded) decoding_at = m.t;
  }
  const Freeze from_cut = longest_freeze(samples, 0.0, kCutSeconds);
  const Freeze judged = longest_freeze(samples, kFreezeJudgedFromS, kCutSeconds);
  const Freeze steady = decoding_at ? longest_freeze(samples, *decoding_at, kCutSeconds) : Freeze{};
  const Sample* at_lift = &samples.front();
  for (const auto& m : samples)
    if (m.t <= kCutSeconds) at_lift = &m;
  struct Rung {
    double first = 0, sent = 0, sent_settled = 0;
    int n = 0, n_settled = 0;
    uint32_t bitrate_bps = 0;
  };
  std::map<std::string, Rung> rungs;
  std::vector<std::string> order;
  std::string notes;
  int quality_events = 0, picture_changes = 0;
  std::optional<QualityKey> key;
  for (const auto& m : samples) {
    if (m.s.phase != Phase::live) continue;
    QualityKey k = quality_key(m.s);
    if (key && !(*key == k)) ++quality_events;
    if (key && key->picture != k.picture) ++picture_changes;
    key = k;
    if (m.t > kCutSeconds) continue;
    if (m.s.operating) {
      const std::string name = autotune::point_text(*m.s.operating);
      if (!rungs.count(name)) {
        order.push_back(name);
        rungs[name].first = m.t;
        rungs[name].bitrate_bps = m.s.operating->bitrate_bps;
      }
      if (m.s.send_bps) {
        Rung& r = rungs[name];
        r.sent += *m.s.send_bps;
        r.n += 1;
        if (m.t - r.first >= 1.0) {
          r.sent_settled += *m.s.send_bps;
          r.n_settled += 1;
        }
      }
    }
    if (m.s.note && notes.find(*m.s.note) == std::string::npos) notes += "  " + *m.s.note + "\n";
  }
  bool network = false;
  for (size_t i = lines_before; i < lines.size(); ++i) network = network || names_the_network(lines[i]);

  auto secs = [](std::optional<double> t) { return t ? std::to_string(*t) + " s" : std::string("never"); };
  std::string figures = std::string(cut.name) + ": " + std::to_string(in_force / 1000) + " kbit/s in force, cut to " +
                        std::to_string(limit_bps / 1000) + " kbit/s for 30 s: first step at " + secs(first_step_at) +
                        ", under the link at " + secs(under_at) + ", first keyframe decoded after the step at " +
                        secs(first_keyframe_at) + ", decoding again at " + secs(decoding_at) +
                        ", longest freeze from the cut " + std::to_string(from_cut.length) + " s (from " +
                        std::to_string(from_cut.from) + " s), from 5 s into the cut " + std::to_string(judged.length) +
                        " s, after decoding again " + std::to_string(steady.length) + " s, packets lost " +
                        std::to_string(at_lift->lost - samples.front().lost) + ", NACKs " +
                        std::to_string(at_lift->nacks - samples.front().nacks) + ", PLIs " +
                        std::to_string(at_lift->plis - samples.front().plis) + ", frames decoded " +
                        std::to_string(at_lift->decoded - samples.front().decoded) + ", quality events " +
                        std::to_string(quality_events) + " (" + std::to_string(picture_changes) + " of the picture)\n";
  for (const auto& name : order) {
    const Rung& r = rungs[name];
    figures += "  from " + std::to_string(int(r.first)) + " s at " + name + ": sent " +
               (r.n ? std::to_string(int(r.sent / r.n / 1000)) + " kbit/s" : std::string("-")) + "\n";
  }
  figures += "notes:\n" + notes;
  std::cout << figures << std::flush;
  if (std::getenv("BT_SHOW_LOG")) {
    for (size_t i = lines_before; i < lines.size(); ++i) std::cout << lines[i] << "\n";
    for (const auto& m : samples)
      std::cout << "t " << m.t << " decoded " << m.decoded << " received " << m.received << " keyframes " << m.keyframes
                << " lost " << m.lost << " nacks " << m.nacks << " plis " << m.plis << " sent "
                << (m.s.send_bps ? *m.s.send_bps / 1000 : 0) << " kbit/s loss "
                << (m.s.loss_fraction ? *m.s.loss_fraction : -1) << " avail "
                << (m.s.estimate_bps ? *m.s.estimate_bps / 1000 : 0) << " rtt " << (m.s.rtt_ms ? *m.s.rtt_ms : -1)
                << " p95 " << m.s.encode_p95_ms.value_or(-1) << " cfps " << m.s.capture_fps.value_or(-1) << " pressure "
                << m.s.pressure.value_or("-") << " | " << m.s.note.value_or("-") << "\n";
  }

  for (const auto& m : samples) {
    ASSERT_EQ(m.s.phase, Phase::live) << "the stream ended at " << m.t << " s\n" << figures;
  }
  EXPECT_TRUE(network) << "no step said the network made it\n" << figures;
  ASSERT_TRUE(under_at) << "the stream never got under the link\n" << figures;
  std::cout << "under the link at " << *under_at << " s (target " << kUnderTargetS
            << " s), longest freeze from the cut " << from_cut.length << " s (target " << kLongestFreezeTargetS << " s)"
            << std::endl;
  EXPECT_EQ(far.snapshot().stopped_because, "you stopped it");
  for (const auto& name : order) {
    const Rung& r = rungs[name];
    if (r.bitrate_bps < limit_bps && r.n_settled >= 5) {
      EXPECT_LT(r.sent_settled / r.n_settled, limit_bps) << "the point " << name << " sent above the link\n" << figures;
    }
  }
  EXPECT_LE(judged.length, kLongestFreezeS) << "the viewer's picture froze too long\n" << figures;
  ASSERT_TRUE(decoding_at) << "the viewer never decoded again once the stream was under the link\n" << figures;
  EXPECT_LE(steady.length, 3.0) << "the viewer stopped decoding under the link\n" << figures;
  EXPECT_LE(picture_changes, 3) << "the picture changed too often\n" << figures;
  EXPECT_LE(quality_events, kMostQualityEvents) << "the page was told of the quality too often\n" << figures;
}

TEST(ShapedFloorLink, TheViewerKeepsDecodingWhenTheLinkIsCutUnderTheStream) {
  if (!testsupport::in_own_network_namespace(kInsideVar, "ShapedFloorLink.*", {"tc", "Xvfb"}, 560s)) return;
  std::string err;
  if (testsupport::run({"ip", "link", "set", "lo", "up"}, 10s).status != 0) GTEST_SKIP() << "no loopback device";
  if (!tc(testing::uplink_shape("2500kbit", "64kbit", "200ms"), &err))
    GTEST_SKIP() << "tc cannot put a token bucket on the loopback device: " << err;
  ASSERT_TRUE(tc(testing::kUnshape, &err)) << err;

  const Cut cuts[] = {
      {"to 2.5 Mbit/s", [](uint32_t) { return 2'500'000u; }, 3'000'000,
       [](uint32_t bps) { return std::max(kAboveTheFloorBps, std::min(2'500'000u, bps / 4 * 3)); }},
      {"to half a stream of 6 Mbit/s or more", [](uint32_t bps) { return bps / 2; }, 6'000'000,
       [](uint32_t bps) { return std::max(kAboveTheFloorBps, bps / 2); }},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.name);
    run_cut(cut);
    if (::testing::Test::IsSkipped()) return;
  }
}

}  // namespace
}  // namespace tamarin
