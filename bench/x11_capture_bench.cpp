// Window capture through the X11 backend: a 1920x1080 window that repaints all
// the time, captured on the backend's own thread under a private Xvfb.
// Reports pictures per second and the capture thread's CPU time per picture.
//
//   build/default/bench/x11_capture_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/capture.h"
#include "platform/fake/x11_client.h"

namespace {

using namespace platform;

// A private X server on a free display number.
struct PrivateX {
  // Stays -1 when no child was forked, and the destructor then has nothing to stop.
  pid_t pid = -1;
  std::string display;
  PrivateX() {
    // The server reports its display number through this pipe. If the pipe or the start fails,
    // display stays empty and the benchmark skips.
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      // Reached only when exec fails; _exit keeps the child from running the parent's exit
      // handlers or flushing its copied stdio buffers.
      _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file when
    // the child dies without writing.
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    close(fds[0]);
    // Output of "99" and a newline becomes ":99".
    if (!num.empty()) display = ":" + num;
  }
  ~PrivateX() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Counts the calling thread only, so it has to be called on the thread being measured.
int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BM_X11Capture1080p(benchmark::State& state) {
  PrivateX x;
  if (x.display.empty()) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  fake::X11TestWindow::Options o;
  o.width = 1920;
  o.height = 1080;
  o.title = "bench";
  o.pid = 1;
  fake::X11TestWindow window(x.display, o);

  constexpr gpu::FeatureLevel levels[] = {gpu::FeatureLevel::L11_0};
  std::shared_ptr<gpu::Device> device;
  Hr made = gpu::system().d3d11_create_device(nullptr, gpu::DriverType::Hardware,
                                              gpu::CREATE_DEVICE_BGRA_SUPPORT | gpu::CREATE_DEVICE_VIDEO_SUPPORT,
                                              levels, gpu::SDK_VERSION, &device);
  if (!made) return state.SkipWithError(made.text().c_str());
  auto system = capture::open_x11_capture(x.display);
  auto item = system->create_for_window(window.id());
  if (!item.ok()) return state.SkipWithError("capture could not be set up");
  auto pool = system->create_free_threaded(device, capture::PixelFormat::B8G8R8A8UIntNormalized, 2, item.value->size());
  if (!pool.ok()) return state.SkipWithError("capture could not be set up");
  auto session = pool.value->create_capture_session(item.value);
  if (!session.ok()) {
    state.SkipWithError("capture could not be set up");
    return;
  }

  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> capture_cpu_ns{0};
  std::atomic<int64_t> first_cpu{-1};
  // Takes every frame that is ready, then reads the CPU clock here because this handler runs on
  // the capture thread.
  auto handler = pool.value->add_frame_arrived([&](capture::FramePool& p) {
    for (;;) {
      auto f = p.try_get_next_frame();
      if (!f.ok() || !f.value) break;
      f.value->close();
      ++frames;
    }
    int64_t now = thread_cpu_ns();
    int64_t expected = -1;
    first_cpu.compare_exchange_strong(expected, now);
    // A running total for the thread, not a difference; the benchmark subtracts its own starting
    // value.
    capture_cpu_ns = now;
  });
  if (!handler.ok()) return state.SkipWithError(handler.status.text().c_str());

  // Keeps the window changing: whole-window fills in alternating colours.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    uint32_t c = 0;
    while (painting) window.fill((c++ & 1) ? 0x204080 : 0x804020);
  });

  if (Hr started = session.value->start_capture(); !started) {
    // The painter has to be joined on this path too, since destroying a joinable thread ends the
    // program.
    painting = false;
    painter.join();
    return state.SkipWithError(started.text().c_str());
  }
  while (frames.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // Both baselines are taken after the first five frames, which leaves start-up cost out of the
  // figures.
  int64_t start_frames = frames.load();
  int64_t start_cpu = capture_cpu_ns.load();
  for (auto _ : state) {
    // One iteration waits for at least one more frame than was counted at its start.
    int64_t target = frames.load() + 1;
    while (frames.load() < target) std::this_thread::yield();
  }
  // Frames are counted from the handler's total, not from iterations, as several can arrive within
  // one iteration.
  int64_t got = frames.load() - start_frames;
  int64_t cpu = capture_cpu_ns.load() - start_cpu;
  painting = false;
  painter.join();
  // The handler refers to this function's atomics, so capture is shut down before they go out of
  // scope.
  session.value->close();
  pool.value->close();

  state.counters["fps"] = benchmark::Counter(double(got), benchmark::Counter::kIsRate);
  // Nanoseconds to milliseconds, then per frame: 12000000 ns over 6 frames gives 2.0.
  state.counters["capture_cpu_ms_per_frame"] = got > 0 ? double(cpu) / 1e6 / double(got) : 0.0;
  state.SetItemsProcessed(got);
}
// Wall time is used because this thread only waits while other threads do the work.
BENCHMARK(BM_X11Capture1080p)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
