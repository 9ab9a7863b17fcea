// Every picture a 60 fps window draws is captured through the X11 backend: the
// painter writes each picture's number into it and the capture reads it back.
//
// What is judged does not depend on the machine's speed: each picture is one
// of the paints, no paint is read whole twice, and every paint that stayed on
// screen for two frame times (the painter's own stamps say which) is captured
// whole. How many pictures a second that makes is
// printed here and measured by bench/x11_capture_bench.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/fake/x11_client.h"
#include "testsupport/picture_numbers.h"
#include "testsupport/support.h"

namespace platform::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fake::X11TestWindow;

constexpr gpu::FeatureLevel kLevels[] = {gpu::FeatureLevel::L11_0};
constexpr int kWidth = 1280, kHeight = 720;
constexpr auto kPeriod = std::chrono::microseconds(1'000'000 / 60);
constexpr auto kMeasured = 10s;
// The paints the painter holds on screen: about one in 32, at irregular
// intervals, so that no regular pattern of lost pictures can miss them all.
bool held(uint64_t n) { return (n * 0x9E3779B97F4A7C15ull) >> 59 == 0; }
// The moving picture's bottom row repeats every 16 pictures (its bands move 4
// pixels a picture and are 64 pixels a period); the number is in its top rows.
constexpr uint64_t kBottomRows = 16;

// One paint, by the painter's own clock: when it began and when the server had it.
struct Paint {
  Clock::time_point start, done;
};

// What the capture saw: the picture's number, whether its bottom row is that
// paint's own (the picture was read after the paint was drawn whole), and when
// it arrived.
struct Seen {
  uint32_t number;
  bool whole;
  Clock::time_point at;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Verdict {
  std::string pictures_of_no_paint;  // numbers read that were never painted
  std::string read_whole_twice;      // paints read whole more than once
  std::string missed;                // paints on screen for two frame times and not captured whole
  // Figures, printed and not judged.
  int paints = 0, late_paints = 0, steady_paints = 0, captured = 0, half_drawn = 0, unreadable = 0;
  double seconds = 0, lag_p50_ms = 0, lag_p95_ms = 0, load = 0;
  int cpus = 0;

  std::string figures() const {
    std::ostringstream o;
    o << captured << " pictures captured of " << paints << " paints in " << seconds << " s ("
      << (seconds > 0 ? captured / seconds : 0) << " a second; " << half_drawn << " half drawn, " << unreadable
      << " unreadable); " << late_paints << " paints began a frame time late, " << steady_paints
      << " stayed on screen two frame times; from paint to picture " << lag_p50_ms << " ms (p50), " << lag_p95_ms
      << " ms (p95); load " << load << " on " << cpus << " CPUs";
    return o.str();
  }
};

void add(std::string& list, uint32_t n, const std::string& detail = "") {
  if (list.size() > 400) return;
  list += " " + std::to_string(n) + detail;
}

// Judges the pictures of the paints that began in [from, to).
Verdict judge(const std::vector<Paint>& paints, const std::vector<Seen>& seen, Clock::time_point from,
              Clock::time_point to) {
  Verdict v;
  size_t first = 0, last = 0;  // the paints judged: [first, last)
  while (first < paints.size() && paints[first].start < from) ++first;
  last = first;
  while (last + 1 < paints.size() && paints[last].start < to) ++last;  // each judged paint has a next one
  v.paints = int(last - first);
  if (last > first) v.seconds = ms(paints[last].start - paints[first].start) / 1000;
  std::vector<int> whole(paints.size(), 0);
  std::vector<double> lags;
  for (const Seen& s : seen) {
    if (s.number >= paints.size()) {
      add(v.pictures_of_no_paint, s.number);
      continue;
    }
    if (s.number < first || s.number >= last) continue;
    const Paint& p = paints[s.number];
    v.captured += 1;
    if (s.whole) {
      whole[s.number] += 1;
      lags.push_back(ms(s.at - p.done));
    } else {
      // Read while its strips were still arriving (a paint slowed in the middle,
      // or one that began while the capture was reading): its rest then gives
      // the whole picture. Shown, not judged.
      v.half_drawn += 1;
    }
  }
  for (size_t n = first; n < last; ++n) {
    if (whole[n] > 1) add(v.read_whole_twice, uint32_t(n), " (" + std::to_string(whole[n]) + " times)");
    if (n > 0 && paints[n].start - paints[n - 1].start >= 2 * kPeriod) v.late_paints += 1;
    // Whole on screen from the end of its paint to the start of the next.
    if (paints[n + 1].start - paints[n].done >= 2 * kPeriod) {
      v.steady_paints += 1;
      if (whole[n] == 0)
        add(v.missed, uint32_t(n), " (" + std::to_string(ms(paints[n + 1].start - paints[n].done)) + " ms)");
    }
  }
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    v.lag_p50_ms = lags[lags.size() / 2];
    v.lag_p95_ms = lags[lags.size() * 95 / 100];
  }
  return v;
}

// The bottom rows of the moving picture, by number modulo kBottomRows, as B G R
// bytes; a picture is whole when its bottom row is its own number's.
std::vector<std::vector<uint8_t>> bottom_rows() {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint32_t> px;
  for (uint64_t n = 0; n <= kBottomRows; ++n) {
    fake::moving_picture(n, kWidth, kHeight, &px);
    std::vector<uint8_t> row;
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t v = px[size_t(kHeight - 1) * kWidth + size_t(x)];
      row.insert(row.end(), {uint8_t(v & 0xFF), uint8_t((v >> 8) & 0xFF), uint8_t((v >> 16) & 0xFF)});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

bool bottom_row_is(const gpu::Texture2D& picture, const std::vector<uint8_t>& want) {
  if (picture.desc().width != uint32_t(kWidth) || picture.desc().height != uint32_t(kHeight)) return false;
  const uint8_t* row = picture.data() + size_t(kHeight - 1) * picture.row_pitch();
  for (int x = 0; x < kWidth; ++x)
    if (row[x * 4] != want[size_t(x) * 3] || row[x * 4 + 1] != want[size_t(x) * 3 + 1] ||
        row[x * 4 + 2] != want[size_t(x) * 3 + 2])
      return false;
  return true;
}

TEST(CaptureFrames, AWindowDrawingAt60FpsIsCapturedPaintByPaint) {
  const auto bottoms = bottom_rows();
  // The shortcut holds: the rows repeat after kBottomRows pictures and differ from one picture to the next.
  ASSERT_EQ(bottoms.front(), bottoms.back());
  for (uint64_t n = 0; n + 1 < kBottomRows; ++n) ASSERT_NE(bottoms[n], bottoms[n + 1]) << n;

  testsupport::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  std::shared_ptr<gpu::Device> device;
  Hr made = gpu::system().d3d11_create_device(nullptr, gpu::DriverType::Hardware,
                                              gpu::CREATE_DEVICE_BGRA_SUPPORT | gpu::CREATE_DEVICE_VIDEO_SUPPORT,
                                              kLevels, gpu::SDK_VERSION, &device);
  ASSERT_TRUE(device) << made.text();
  auto system = open_x11_capture(xvfb.display());

  X11TestWindow::Options o;
  o.width = kWidth;
  o.height = kHeight;
  o.title = "numbered pictures";
  o.pid = 1;
  X11TestWindow window(xvfb.display(), o);
  ASSERT_TRUE(window.ok());

  auto item = system->create_for_window(window.id());
  ASSERT_TRUE(item.ok()) << item.status.text();
  // As many buffers as the session's capture asks for.
  auto pool = system->create_free_threaded(device, PixelFormat::B8G8R8A8UIntNormalized, 2, item.value->size());
  ASSERT_TRUE(pool.ok()) << pool.status.text();
  auto session = pool.value->create_capture_session(item.value);
  ASSERT_TRUE(session.ok());

  std::mutex mu;
  std::vector<Paint> paints;  // by number
  std::vector<Seen> seen;
  std::vector<Clock::time_point> unreadable;  // when pictures without a number arrived
  ASSERT_TRUE(pool.value
                  ->add_frame_arrived([&](FramePool& p) {
                    for (;;) {
                      auto n = p.try_get_next_frame();
                      if (!n.ok() || !n.value) break;
                      auto s = n.value->surface();
                      if (s.ok() && s.value) {
                        const auto at = Clock::now();
                        auto number = testsupport::picture_number(*s.value);
                        const bool whole = number && bottom_row_is(*s.value, bottoms[*number % kBottomRows]);
                        std::lock_guard lock(mu);
                        if (number)
                          seen.push_back({*number, whole, at});
                        else
                          unreadable.push_back(at);
                      }
                      n.value->close();
                    }
                  })
                  .ok());
  ASSERT_TRUE(session.value->start_capture().is_ok());

  // The painter keeps absolute deadlines, as a game does, and stamps each paint.
  // Some paints (held()) it holds for three frame times, as a game does when
  // it stalls, so that paints which stay on screen come on every machine.
  std::atomic<bool> stop{false};
  std::thread painter([&] {
    auto next = Clock::now();
    for (uint64_t n = 0; !stop.load(); ++n) {
      const auto start = Clock::now();
      window.put_picture(n);
      const auto done = Clock::now();
      {
        std::lock_guard lock(mu);
        paints.push_back({start, done});
      }
      next += kPeriod;
      // Held from the end of its paint, even when the painter is behind its deadlines.
      if (held(n)) next = std::max(next, done + 3 * kPeriod);
      std::this_thread::sleep_until(next);
    }
  });
  // Judged: the paints after the first second (past the first pictures and the
  // mapping's damage), for kMeasured.
  const auto from = Clock::now() + 1s, to = from + kMeasured;
  std::this_thread::sleep_until(to + 2 * kPeriod);
  stop = true;
  painter.join();
  // The last paints' pictures are on their way.
  std::this_thread::sleep_for(500ms);
  session.value->close();
  pool.value->close();

  Verdict v;
  {
    std::lock_guard lock(mu);
    v = judge(paints, seen, from, to);
    // (Before the first paint the window is blank.)
    v.unreadable = int(std::count_if(unreadable.begin(), unreadable.end(), [&](auto at) { return at >= from; }));
  }
  v.load = testsupport::load_average();
  v.cpus = testsupport::usable_cpus();
  std::cout << v.figures() << std::endl;

  ASSERT_GT(v.paints, 0) << v.figures();
  EXPECT_EQ(v.unreadable, 0) << "pictures that hold no paint's number; " << v.figures();
  EXPECT_EQ(v.pictures_of_no_paint, "") << "numbers that were never painted; " << v.figures();
  EXPECT_EQ(v.read_whole_twice, "") << "paints read whole more than once; " << v.figures();
  EXPECT_EQ(v.missed, "") << "paints on screen for two frame times (how long in brackets) and not captured whole; "
                          << v.figures();
}

}  // namespace
}  // namespace platform::capture
