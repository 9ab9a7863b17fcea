#pragma once
// Reading a process loopback with each frame's instant, finding the clicks of
// the click game in it, and comparing their instants with the game's own.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <vector>

#include "base/clock.h"
#include "testsupport/audio_loopback.h"

namespace platform::audio::testing {

struct Stamped {
  std::vector<int16_t> left;        // the left channel
  std::vector<int64_t> qpc;         // each frame's instant (100 ns)
  std::vector<double> age_ms;       // how long after its first frame was played each packet was read
  std::vector<double> last_age_ms;  // and after its last frame was played
};

// Reads for `span`; every frame with the instant its packet's position gives.
// With `failures`, through failed calls (read_packets).
inline void read_stamped(Opened& o, std::chrono::milliseconds span, Stamped& out, uint64_t* failures = nullptr) {
  read_packets(
      o, span,
      [&](const CaptureBuffer& b) {
        const int64_t now = base::system_clock().perf_100ns();
        out.age_ms.push_back(double(now - int64_t(*b.qpc_position)) / 1e4);
        const int64_t last = int64_t(*b.qpc_position) + int64_t(b.frames ? b.frames - 1 : 0) * 10'000'000 / 48'000;
        out.last_age_ms.push_back(double(now - last) / 1e4);
        for (uint32_t i = 0; i < b.frames; ++i) {
          int16_t v = 0;
          if (b.data) std::memcpy(&v, b.data + size_t(i) * 4, 2);
          out.left.push_back(v);
          out.qpc.push_back(int64_t(*b.qpc_position) + int64_t(i) * 10'000'000 / 48'000);
        }
      },
      failures);
}

// The instants of the clicks' first frames: a loud frame after at least 50 ms of quiet.
inline std::vector<int64_t> onsets(const Stamped& s) {
  std::vector<int64_t> out;
  size_t quiet = 0;
  for (size_t i = 0; i < s.left.size(); ++i) {
    if (std::abs(int(s.left[i])) > 2'000) {
      if (quiet >= 2'400) out.push_back(s.qpc[i]);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return out;
}

struct Figures {
  size_t pairs = 0;
  double median = 0, p10 = 0, p90 = 0;  // ms, captured minus played
  std::vector<double> offsets;          // each pair's, in the order heard
};

// Each onset paired with the game's instant nearest to it (within 100 ms).
inline Figures compare(const std::vector<int64_t>& heard, const std::map<int, int64_t>& played) {
  std::vector<double> d;
  for (int64_t h : heard) {
    double best = 1e9;
    for (const auto& [n, p] : played)
      if (std::abs(double(h - p)) < std::abs(best)) best = double(h - p);
    if (std::abs(best) < 1e6) d.push_back(best / 1e4);
    if (std::getenv("BT_SHOW_CLICKS")) std::cout << "  click at " << h / 10'000 << " ms: " << best / 1e4 << " ms\n";
  }
  Figures f;
  f.pairs = d.size();
  f.offsets = d;
  if (d.empty()) return f;
  std::sort(d.begin(), d.end());
  auto at = [&](double q) { return d[std::min(d.size() - 1, size_t(q * double(d.size())))]; };
  f.median = at(0.5);
  f.p10 = at(0.1);
  f.p90 = at(0.9);
  return f;
}

}  // namespace platform::audio::testing
