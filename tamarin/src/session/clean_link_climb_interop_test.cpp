// A whole stream of a 1920x1080 game window over a clean link (plain loopback)
// to headless Chromium: from its opening point the tuner must climb the ladder
// to its top, 1920x1080 at 60 fps, within what its holds allow (about three
// minutes), and Chromium must then decode pictures of that size.
//
// The window shows a scene that moves like a game: a detailed landscape panning
// under a drifting camera, sprites crossing it, a status bar and a small patch
// of sparks (fresh noise on 1/64 of the picture). The encoder has motion to
// search, detail to code and some bits to spend on every picture, yet x264 fits
// it into the ladder's bitrates; fresh noise over a whole 1080p picture would
// not fit them at any quality, and its encode time would stand for the picture
// rather than the machine.
//
// The climb needs an encoder well inside the frame time: on fewer than four
// CPUs, or a machine with more runnable work than CPUs, the test skips before
// it starts anything, and it skips after the run when the tuner held the stream
// back for the machine while the machine was that busy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/text.h"
#include "tamarin/tests/shaped_link_scene.h"
#include "testsupport/sfu_far_end.h"

namespace tamarin {
namespace {

using namespace std::chrono_literals;

// The tuner's holds: a probe every few seconds, 6 s settled before each step,
// 8 s between sizes; about three minutes from the opening point to the top.
constexpr std::chrono::seconds kClimbLimit = 240s;
// The game's process outlives the whole test (the browser's start, the first
// pictures, the climb, the size check and the stop), within CTest's limit.
constexpr std::chrono::seconds kGameLifetime = 590s;

bool at_top(const Point& p) { return p.width == 1920 && p.height == 1080 && p.fps == 60; }

std::string shape_text(const Point& p) { return base::format("%ux%u @ %u", p.width, p.height, p.fps); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the stream showed while at one picture shape: the encode times, the
// bitrate sent, the probe's estimate and states, and the tuner's notes.
struct Stay {
  double from = 0, to = 0;
  double frame_ms = 0;
  std::vector<double> p50, p95, sent, estimate;
  std::map<std::string, int> probe, pressure;
  std::vector<std::string> notes;
};

class Figures {
 public:
  void add(double t, const Snapshot& s) {
    if (s.phase != Phase::live || !s.operating) return;
    const std::string shape = shape_text(*s.operating);
    if (!stays_.count(shape)) {
      order_.push_back(shape);
      stays_[shape].from = t;
      stays_[shape].frame_ms = 1000.0 / std::max(s.operating->fps, 1u);
    }
    Stay& st = stays_[shape];
    st.to = t;
    if (s.encode_p50_ms) st.p50.push_back(*s.encode_p50_ms);
    if (s.encode_p95_ms) st.p95.push_back(*s.encode_p95_ms);
    if (s.send_bps) st.sent.push_back(*s.send_bps);
    if (s.estimate_bps) st.estimate.push_back(*s.estimate_bps);
    if (s.probe_state) st.probe[*s.probe_state]++;
    if (s.pressure) st.pressure[*s.pressure]++;
    if (s.note && std::find(st.notes.begin(), st.notes.end(), *s.note) == st.notes.end()) st.notes.push_back(*s.note);
  }

  bool machine_pressure() const {
    for (const auto& [shape, st] : stays_)
      if (st.pressure.count("machine")) return true;
    return false;
  }

  std::string text() const {
    std::string out;
    for (const auto& shape : order_) {
      const Stay& st = stays_.at(shape);
      const double p95_max = st.p95.empty() ? 0 : *std::max_element(st.p95.begin(), st.p95.end());
      out += base::format("  %s, %d s to %d s: encode p50 %.1f ms, p95 %.1f ms (highest %.1f); sent %d kbit/s; "
                          "estimate %d kbit/s\n",
                          shape.c_str(), int(st.from), int(st.to), median(st.p50), median(st.p95), p95_max,
                          int(median(st.sent) / 1000), int(median(st.estimate) / 1000));
      // Where the encode times stood against the tuner's bars: under 0.6 of the
      // frame time a pass may settle (and climb), from 0.8 on the machine is
      // under pressure (and the tuner encodes more cheaply).
      const auto share = [&](auto pred) {
        return st.p95.empty() ? 0 : int(100.0 * double(std::count_if(st.p95.begin(), st.p95.end(), pred)) /
                                        double(st.p95.size()));
      };
      out += base::format("    encode p95 under 0.6 of the frame in %d%% of looks, from 0.8 on in %d%%\n",
                          share([&](double v) { return v < 0.6 * st.frame_ms; }),
                          share([&](double v) { return v >= 0.8 * st.frame_ms; }));
      out += "    probe:";
      for (const auto& [state, n] : st.probe) out += " " + state + " " + std::to_string(n);
      out += "; pressure:";
      for (const auto& [what, n] : st.pressure) out += " " + what + " " + std::to_string(n);
      out += "\n";
      for (const auto& note : st.notes) out += "    note: " + note + "\n";
    }
    return out;
  }

 private:
  std::vector<std::string> order_;
  std::map<std::string, Stay> stays_;
};

testing::GameSpec climbing_game() {
  testing::GameSpec spec;
  spec.width = 1920;
  spec.height = 1080;
  spec.screen = "1920x1200x24";
  spec.title = "panning game";
  spec.paint = [](platform::fake::X11TestWindow& w, uint64_t n) { w.put_game_picture(n); };
  spec.period = std::chrono::microseconds(1'000'000 / 60);
  return spec;
}

TEST(CleanLinkClimb, AWindowOf1920x1080ClimbsToTheTopRungAndChromiumDecodesItAtThatSize) {
  testsupport::Machine machine = testsupport::machine();
  if (machine.starved())
    GTEST_SKIP() << "the climb needs four CPUs or more, not all busy, in a plain build; here are " << machine.text()
                 << ": the encoder cannot show its own speed";

  testing::Game game(kGameLifetime, climbing_game());
  ASSERT_TRUE(game.ok()) << game.why_not();
  testing::SfuFarEnd far;
  if (!far.usable()) GTEST_SKIP() << far.why_not();
  far.start_stream(game.resolver(), 30s);

  testing::Course course;
  Figures figures;
  const auto t0 = std::chrono::steady_clock::now();
  auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  auto look = [&] {
    Snapshot s = far.snapshot();
    course.note(seconds(), s);
    figures.add(seconds(), s);
    machine.load = std::max(machine.load, testsupport::load_average());
    return s;
  };
  auto all = [&] {
    return "the course:\n" + course.text() + "at each size:\n" + figures.text() + "the machine at its busiest: " + machine.text() + "\n";
  };
  auto fail = [&](const std::string& what) {
    far.stop_stream();
    return what + "\n" + all() + far.report().dump() + "\n" + far.log_text() + "\n" + far.browser_stderr();
  };
  ASSERT_TRUE(far.wait_decoded(30, 90s)) << fail("never decoded");

  // The climb, looked at four times a second.
  bool top = false;
  Snapshot last;
  const auto climb_end = std::chrono::steady_clock::now() + kClimbLimit;
  while (std::chrono::steady_clock::now() < climb_end) {
    last = look();
    if (last.phase != Phase::live) break;
    if (last.operating && at_top(*last.operating)) {
      top = true;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  const double climbed_for = seconds();

  // At the top, Chromium decodes pictures of that size.
  std::pair<int, int> size = far.decoded_size();
  bool full_size = false, decoding = false;
  if (top) {
    full_size = testsupport::eventually(
        [&] {
          look();
          size = far.decoded_size();
          return size == std::pair{1920, 1080};
        },
        30s, 200ms);
    const int decoded = far.frames_decoded();
    decoding = full_size && testsupport::eventually(
                                [&] {
                                  look();
                                  return far.frames_decoded() >= decoded + 60;
                                },
                                30s, 200ms);
    size = far.decoded_size();
  }
  look();

  ASSERT_TRUE(far.stop_stream(60s)) << all();
  const std::string log = far.log_text();
  if (std::getenv("BT_SHOW_LOG")) std::cout << log;
  std::cout << all() << std::flush;

  if (!top) {
    const bool machine_pressure = figures.machine_pressure() || log.find("evidence: pressure machine") != std::string::npos;
    if (machine_pressure && machine.starved())
      GTEST_SKIP() << "the tuner held the stream back for the machine, which was busy (" << machine.text() << ")\n"
                   << all();
  }
  // (The course and the figures are printed above.)
  ASSERT_EQ(last.phase, Phase::live) << "the stream ended at " << int(climbed_for) << " s\n" << log;
  ASSERT_TRUE(top) << "the stream did not reach 1920x1080 @ 60 within " << kClimbLimit.count() << " s\n" << log;
  std::cout << "at 1920x1080 @ 60 after " << int(climbed_for) << " s" << std::endl;
  EXPECT_TRUE(full_size) << "Chromium decodes " << size.first << "x" << size.second << ", not 1920x1080";
  EXPECT_TRUE(decoding) << "Chromium stopped decoding at 1920x1080";
  EXPECT_EQ(far.snapshot().stopped_because, "you stopped it");
}

}  // namespace
}  // namespace tamarin
