// A whole stream through a link just above the ladder's lowest rung: the test
// re-runs itself in a network namespace of its own, streams a noisy game window
// to headless Chromium, and cuts what the engine sends to 2.5 Mbit/s (a token
// bucket with a small queue; the far end's reports pass beside it) for 30 s.
// The stream must step below the limit for the loss it sees and say so; once it
// runs below the limit the viewer must decode again soon and keep decoding, no
// point below the limit may send above it, and the page's quality events must
// stay few.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
constexpr uint32_t kLimitBps = 2'500'000;
constexpr double kCutSeconds = 30;
const auto kShape = testing::uplink_shape("2.5mbit", "64kbit", "200ms");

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

TEST(ShapedFloorLink, TheViewerKeepsDecodingOnALinkJustAboveTheLowestRung) {
  if (!testsupport::in_own_network_namespace(kInsideVar, "ShapedFloorLink.*", {"tc", "Xvfb"}, 300s)) return;

  std::string err;
  if (testsupport::run({"ip", "link", "set", "lo", "up"}, 10s).status != 0) GTEST_SKIP() << "no loopback device";
  if (!tc(kShape, &err)) GTEST_SKIP() << "tc cannot put a token bucket on the loopback device: " << err;
  ASSERT_TRUE(tc(testing::kUnshape, &err)) << err;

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
  // A few seconds unshaped, so the stream runs at its opening point.
  std::this_thread::sleep_for(5s);
  {
    Snapshot s = far.snapshot();
    ASSERT_EQ(s.phase, Phase::live) << fail("the stream is not live");
  }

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

  // The cut, watched every 200 ms, and 10 s after it.
  const size_t lines_before = far.log_lines().size();
  ASSERT_TRUE(tc(kShape, &err)) << fail(err);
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

  // The figures. How soon the stream gets below the limit is the tuner's pace:
  // each step waits for its pressure to hold 2.5 s, and a pass whose readings
  // clear the pressure (no new receiver report, or resends that made up the
  // loss) starts that wait again, so it is reported. What is judged is what
  // follows: once the stream runs at a point below the limit, the viewer decodes
  // again soon and keeps decoding, and no such point sends above the limit.
  // `longest_freeze` is the longest stretch within [from, to] over which
  // Chromium decoded no frame, and where it began.
  struct Freeze {
    double length = 0, from = 0;
  };
  auto longest_freeze = [&](double from, double to) {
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
  };
  const Freeze after_5s = longest_freeze(5.0, kCutSeconds);
  std::optional<double> below_at, decoding_at;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& m = samples[i];
    if (m.t > kCutSeconds) break;
    if (!below_at && m.s.operating && m.s.operating->bitrate_bps < kLimitBps) below_at = m.t;
    if (below_at && !decoding_at && i > 0 && m.decoded > samples[i - 1].decoded) decoding_at = m.t;
  }
  const Freeze steady = decoding_at ? longest_freeze(*decoding_at, kCutSeconds) : Freeze{};
  const Sample* at_lift = &samples.front();
  for (const auto& m : samples)
    if (m.t <= kCutSeconds) at_lift = &m;
  // Each point's send rate, over the whole stay and from 1 s after the step
  // (the rate then no longer holds the step's own moment).
  struct Rung {
    double first = 0, sent = 0, sent_settled = 0;
    int n = 0, n_settled = 0;
    uint32_t bitrate_bps = 0;
  };
  std::map<std::string, Rung> rungs;
  std::vector<std::string> order;
  bool loss_note = false;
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
    if (m.s.note && m.s.note->find("packets are being lost, so") != std::string::npos) loss_note = true;
    if (m.s.note && notes.find(*m.s.note) == std::string::npos) notes += "  " + *m.s.note + "\n";
  }
  for (size_t i = lines_before; i < lines.size(); ++i)
    if (lines[i].find("packets are being lost, so") != std::string::npos) loss_note = true;

  auto secs = [](std::optional<double> t) { return t ? std::to_string(*t) + " s" : std::string("never"); };
  std::string figures = "on 2.5 Mbit/s for 30 s: below the limit at " + secs(below_at) + ", decoding again at " +
                        secs(decoding_at) + ", longest decode freeze after that " + std::to_string(steady.length) +
                        " s (from " + std::to_string(steady.from) + " s), after the first 5 s " +
                        std::to_string(after_5s.length) + " s (from " + std::to_string(after_5s.from) +
                        " s), packets lost " + std::to_string(at_lift->lost - samples.front().lost) + ", NACKs " +
                        std::to_string(at_lift->nacks - samples.front().nacks) + ", frames decoded " +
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

  // A machine too busy to encode the window at its rate steps down for itself and
  // never fills the link: nothing about the network can be shown then.
  bool network = false, machine = false;
  for (size_t i = lines_before; i < lines.size(); ++i) {
    network = network || lines[i].find("evidence: pressure network") != std::string::npos;
    machine = machine || lines[i].find("evidence: pressure machine") != std::string::npos;
  }
  if (machine && !network) GTEST_SKIP() << "the machine is too busy to fill the link\n" << figures;

  for (const auto& m : samples) {
    ASSERT_EQ(m.s.phase, Phase::live) << "the stream ended at " << m.t << " s\n" << figures;
  }
  EXPECT_TRUE(below_at) << "the stream never stepped below the limit\n" << figures;
  EXPECT_TRUE(loss_note) << "no step named the loss\n" << figures;
  EXPECT_EQ(far.snapshot().stopped_because, "you stopped it");
  for (const auto& name : order) {
    const Rung& r = rungs[name];
    if (r.bitrate_bps < kLimitBps && r.n_settled >= 5) {
      EXPECT_LT(r.sent_settled / r.n_settled, kLimitBps) << "the point " << name << " sent above the limit\n"
                                                         << figures;
    }
  }
  EXPECT_LE(picture_changes, 3) << "the picture changed too often\n" << figures;
  // With fewer than four CPUs, or more runnable work than CPUs, the viewer's
  // decoder, the X server and the encoder wait for each other, and the tuner also
  // steps for the machine: how soon Chromium decodes again and how often the
  // health changes are then the machine's figures as much as the stream's, so
  // there they are reported and not judged. Elsewhere the viewer decodes again
  // within 5 s of the stream going below the limit (a keyframe comes every 2 s,
  // and the queue it stood behind drains), then never stops for more than 3 s,
  // and the page hears of a change at most once every 3 s or so.
  const testsupport::Machine here = testsupport::machine();
  const bool late = !decoding_at || *decoding_at - *below_at > 5.0;
  const bool machine_figures = late || steady.length > 3.0 || quality_events > 12;
  if (machine_figures && !::testing::Test::HasFailure() && here.starved())
    GTEST_SKIP() << "the viewer's freeze and the quality events cannot be judged on " << here.text() << "\n" << figures;
  ASSERT_TRUE(decoding_at) << "the viewer never decoded again once the stream was below the limit\n" << figures;
  EXPECT_LE(*decoding_at - *below_at, 5.0) << "the viewer took too long to decode again\n" << figures;
  EXPECT_LE(steady.length, 3.0) << "the viewer stopped decoding below the limit\n" << figures;
  EXPECT_LE(quality_events, 12) << "the page was told of the quality too often\n" << figures;
}

}  // namespace
}  // namespace tamarin
