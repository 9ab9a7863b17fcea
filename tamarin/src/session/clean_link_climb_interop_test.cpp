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
// The climb needs an encoder well inside the frame time. On a machine too slow
// or too busy for 1920x1080 at 60 the tuner rightly stops below the top; the
// test then judges that what held the stream back was the machine, as the
// stream's own figures show it (the tuner's machine pressure, or encode times
// too long for 60 fps to be climbed to), and that Chromium decodes pictures of
// the size the stream stopped at. Without such a reason the stream must reach
// the top, whatever the machine.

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

  // The median encode p95 over the stay at `shape`, in ms (0 when none was seen).
  double encode_p95_at(const std::string& shape) const {
    auto it = stays_.find(shape);
    return it == stays_.end() ? 0 : median(it->second.p95);
  }

  std::string text() const {
    std::string out;
    for (const auto& shape : order_) {
      const Stay& st = stays_.at(shape);
      const double p95_max = st.p95.empty() ? 0 : *std::max_element(st.p95.begin(), st.p95.end());
      out += base::format(
          "  %s, %d s to %d s: encode p50 %.1f ms, p95 %.1f ms (highest %.1f); sent %d kbit/s; "
          "estimate %d kbit/s\n",
          shape.c_str(), int(st.from), int(st.to), median(st.p50), median(st.p95), p95_max, int(median(st.sent) / 1000),
          int(median(st.estimate) / 1000));
      // Where the encode times stood against the tuner's bars: under 0.6 of the
      // frame time a pass may settle (and climb), from 0.8 on the machine is
      // under pressure (and the tuner encodes more cheaply).
      const auto share = [&](auto pred) {
        return st.p95.empty()
                   ? 0
                   : int(100.0 * double(std::count_if(st.p95.begin(), st.p95.end(), pred)) / double(st.p95.size()));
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
    return "the course:\n" + course.text() + "at each size:\n" + figures.text() +
           "the machine at its busiest: " + machine.text() + "\n";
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

  // Chromium decodes pictures of the size the stream is at: the top, or where
  // the machine held it.
  // Below the top the tuner may still step while Chromium catches up: the size
  // wanted is the one the stream is at when Chromium is asked.
  Point at = last.operating.value_or(Point{});
  std::pair<int, int> want{int(at.width), int(at.height)};
  std::pair<int, int> size = far.decoded_size();
  bool full_size = false, decoding = false;
  if (last.phase == Phase::live && last.operating) {
    full_size = testsupport::eventually(
        [&] {
          const Snapshot s = look();
          if (!top && s.operating) at = *s.operating;
          want = {int(at.width), int(at.height)};
          size = far.decoded_size();
          return size == want;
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

  // (The course and the figures are printed above.)
  ASSERT_EQ(last.phase, Phase::live) << "the stream ended at " << int(climbed_for) << " s\n" << log;
  if (top) {
    std::cout << "at 1920x1080 @ 60 after " << int(climbed_for) << " s" << std::endl;
  } else {
    // Below the top only for the machine: the tuner said so, or the encoder was
    // too slow at the last size for a pass to climb to 60 fps.
    const double p95 = figures.encode_p95_at(shape_text(at));
    const bool machine_pressure =
        figures.machine_pressure() || log.find("evidence: pressure machine") != std::string::npos;
    const bool too_slow_for_60 = p95 >= 0.6 * 1000.0 / 60;
    ASSERT_TRUE(machine_pressure || too_slow_for_60)
        << "the stream stopped at " << shape_text(at) << " within " << kClimbLimit.count()
        << " s, not at 1920x1080 @ 60, with no machine pressure and encode p95 " << p95 << " ms\n"
        << log;
    std::cout << "held at " << shape_text(at) << " for the machine (" << machine.text() << ", encode p95 " << p95
              << " ms" << (machine_pressure ? ", machine pressure" : "") << ")" << std::endl;
  }
  EXPECT_TRUE(full_size) << "Chromium decodes " << size.first << "x" << size.second << ", not " << want.first << "x"
                         << want.second;
  EXPECT_TRUE(decoding) << "Chromium stopped decoding at " << want.first << "x" << want.second;
  EXPECT_EQ(far.snapshot().stopped_because, "you stopped it");
}

}  // namespace
}  // namespace tamarin
