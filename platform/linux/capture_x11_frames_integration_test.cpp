// Every picture a 60 fps window draws is captured through the X11 backend: the
// painter writes each picture's number into it and the capture reads it back,
// so a picture merged into the next or never read shows as a skipped number.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <sstream>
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
constexpr auto kPeriod = std::chrono::microseconds(1'000'000 / 60);
constexpr auto kMeasured = 10s;

// What the capture saw: each picture's number and when it arrived.
struct Seen {
  uint32_t number;
  Clock::time_point at;
};

struct Figures {
  int drawn = 0;          // numbers the painter drew from the first captured one to the last
  int captured = 0;       // pictures captured with a number
  int unreadable = 0;     // pictures captured without a readable number
  int repeated = 0;       // pictures whose number came before
  uint32_t skipped = 0;   // numbers drawn and never captured
  int seconds = 0;        // whole seconds measured
  int clean_seconds = 0;  // of them, those without a skipped number
  int late_paints = 0;    // paints that started a frame time or more after their deadline
  double lag_p50_ms = 0, lag_p95_ms = 0;  // from a paint's end to its picture's arrival
  double load = 0;
  std::string text() const {
    std::ostringstream o;
    o << captured << " pictures captured of " << drawn << " drawn (" << skipped << " skipped, " << repeated
      << " repeated, " << unreadable << " unreadable), " << clean_seconds << " of " << seconds
      << " seconds without a skip; from paint to picture " << lag_p50_ms << " ms (p50), " << lag_p95_ms
      << " ms (p95); " << late_paints << " late paints; load " << load << " on "
      << testsupport::usable_cpus() << " CPUs";
    return o.str();
  }
};

Figures judge(const std::vector<Seen>& seen, const std::vector<Clock::time_point>& painted, int unreadable,
              int late_paints) {
  Figures f;
  f.unreadable = unreadable;
  f.late_paints = late_paints;
  if (seen.empty()) return f;
  f.captured = int(seen.size());
  const auto t0 = seen.front().at;
  std::vector<uint32_t> per_second(size_t(std::chrono::duration_cast<std::chrono::seconds>(seen.back().at - t0).count()) + 1);
  for (size_t i = 1; i < seen.size(); ++i) {
    const uint32_t step = fake::picture_numbers_skipped(seen[i - 1].number, seen[i].number);
    if (seen[i].number == seen[i - 1].number) f.repeated += 1;
    f.skipped += step;
    per_second[size_t(std::chrono::duration_cast<std::chrono::seconds>(seen[i].at - t0).count())] += step;
  }
  f.drawn = int(fake::picture_numbers_skipped(seen.front().number, seen.back().number)) + 2;
  // The last second is cut short by the end of the measurement.
  f.seconds = int(per_second.size()) - 1;
  for (int s = 0; s < f.seconds; ++s) f.clean_seconds += per_second[size_t(s)] == 0 ? 1 : 0;
  std::vector<double> lags;
  for (const Seen& s : seen)
    if (s.number < painted.size()) lags.push_back(std::chrono::duration<double, std::milli>(s.at - painted[s.number]).count());
  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    f.lag_p50_ms = lags[lags.size() / 2];
    f.lag_p95_ms = lags[lags.size() * 95 / 100];
  }
  return f;
}

TEST(CaptureFrames, AWindowDrawingAt60FpsIsCapturedPictureByPicture) {
  testsupport::Xvfb xvfb("1920x1080x24");
  ASSERT_TRUE(xvfb.ok());
  std::shared_ptr<gpu::Device> device;
  Hr made = gpu::system().d3d11_create_device(nullptr, gpu::DriverType::Hardware,
                                              gpu::CREATE_DEVICE_BGRA_SUPPORT | gpu::CREATE_DEVICE_VIDEO_SUPPORT,
                                              kLevels, gpu::SDK_VERSION, &device);
  ASSERT_TRUE(device) << made.text();
  auto system = open_x11_capture(xvfb.display());

  X11TestWindow::Options o;
  o.width = 1280;
  o.height = 720;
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
  std::vector<Clock::time_point> painted;  // when each paint was done, by number
  std::vector<Seen> seen;
  int unreadable = 0;
  std::atomic<bool> measuring{false};
  ASSERT_TRUE(pool.value
                  ->add_frame_arrived([&](FramePool& p) {
                    for (;;) {
                      auto n = p.try_get_next_frame();
                      if (!n.ok() || !n.value) break;
                      auto s = n.value->surface();
                      if (s.ok() && s.value && measuring.load()) {
                        auto number = testsupport::picture_number(*s.value);
                        std::lock_guard lock(mu);
                        if (number) seen.push_back({*number, Clock::now()});
                        else unreadable += 1;
                      }
                      n.value->close();
                    }
                  })
                  .ok());
  ASSERT_TRUE(session.value->start_capture().is_ok());

  // The painter keeps absolute deadlines, as a game does; a paint that starts a
  // whole frame time late says the machine could not keep it at 60.
  std::atomic<bool> stop{false};
  std::atomic<int> late{0};
  std::thread painter([&] {
    auto next = Clock::now();
    for (uint64_t n = 0; !stop.load(); ++n) {
      if (Clock::now() - next >= kPeriod) late += 1;
      window.put_picture(n);
      const auto done = Clock::now();
      {
        std::lock_guard lock(mu);
        painted.push_back(done);
      }
      next += kPeriod;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(1s);  // past the first pictures and the mapping's damage
  const int late_before = late.load();
  measuring = true;
  std::this_thread::sleep_for(kMeasured);
  measuring = false;
  const int late_paints = late.load() - late_before;
  stop = true;
  painter.join();
  session.value->close();
  pool.value->close();

  Figures f;
  {
    std::lock_guard lock(mu);
    f = judge(seen, painted, unreadable, late_paints);
  }
  f.load = testsupport::load_average();
  std::cout << f.text() << std::endl;

  // Whatever the load: pictures arrive, each with its number.
  ASSERT_GT(f.captured, 60) << f.text();
  EXPECT_EQ(f.unreadable, 0) << f.text();
  // A machine too busy to paint at 60, or to give the capture its time, loses
  // pictures for want of CPU: the figures are shown, not judged.
  const int cpus = testsupport::usable_cpus();
  if (f.late_paints > 6 || f.load > cpus / 2.0 || testsupport::sanitized())
    GTEST_SKIP() << "the machine is too busy to judge the capture's rate: " << f.text();
  // At least 59.7 pictures a second, no paint taken twice (a picture half sent
  // when its wait ran out, then again whole), and a skip in one second at most.
  EXPECT_GE(f.captured, 597) << f.text();
  EXPECT_EQ(f.repeated, 0) << f.text();
  EXPECT_LE(f.seconds - f.clean_seconds, 1) << f.text();
}

}  // namespace
}  // namespace platform::capture
