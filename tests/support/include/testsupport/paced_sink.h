#pragma once
// A sink of a set output latency for the sound tests: PulseAudio's (or
// PipeWire's) pipe sink, its FIFO read by the test at the sink's rate. The FIFO
// holds what the sink has rendered and not yet "played", so the sink's latency
// is the pipe's size: 64 KiB is 340 ms at 48 kHz stereo, as a Bluetooth
// headset's. (A null sink will not do: its latency follows its clients'.) The
// reader keeps its pace from the first bytes, a set number of ppm off the
// system's clock when asked, and notes how far behind its pace it ever fell.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/pulse.h"

namespace testsupport {

class PacedReader {
 public:
  // Reads `path` at `frames_per_second` (4-byte frames) with a pipe of
  // `pipe_bytes`; the lag is watched from 2 s after the first bytes to
  // `watched` seconds.
  PacedReader(const std::string& path, double frames_per_second, int pipe_bytes, double watched = 1e9)
      : rate_(frames_per_second), pipe_bytes_(pipe_bytes), watched_(watched) {
    thread_ = std::thread([this, path] { run(path); });
  }
  ~PacedReader() {
    stop_ = true;
    thread_.join();
  }
  PacedReader(const PacedReader&) = delete;
  PacedReader& operator=(const PacedReader&) = delete;
  double worst_lag_ms() const { return worst_lag_ms_.load(); }
  // The pipe's size as the system made it (0 before the reader opened it).
  int pipe_bytes() const { return got_bytes_.load(); }

 private:
  void run(const std::string& path) {
    // The sink's clock is this thread's pace: where the system allows it, it
    // runs ahead of the machine's other work, as a sound card's would.
    sched_param prio{};
    prio.sched_priority = 10;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);
    int fd = -1;
    while (!stop_ && fd < 0) {
      fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (fd < 0) return;
    (void)fcntl(fd, F_SETPIPE_SZ, pipe_bytes_);  // the sink's latency is what the pipe holds
    got_bytes_ = fcntl(fd, F_GETPIPE_SZ);
    std::vector<uint8_t> buf(1 << 16);
    // The pace counts from the first bytes the sink hands over.
    std::optional<std::chrono::steady_clock::time_point> start;
    uint64_t taken = 0;
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      const double elapsed = start ? std::chrono::duration<double>(now - *start).count() : 0;
      const auto due = start ? uint64_t(elapsed * rate_) : uint64_t(4096);
      while (taken < due) {
        size_t want = std::min<size_t>(buf.size(), size_t(due - taken) * 4);
        ssize_t n = read(fd, buf.data(), want);
        if (n <= 0) break;
        if (!start) {
          start = std::chrono::steady_clock::now();
          break;
        }
        taken += uint64_t(n) / 4;
      }
      if (start && elapsed > 2 && elapsed < watched_) {
        const double lag = double(due - std::min(due, taken)) / rate_ * 1000;
        worst_lag_ms_.store(std::max(worst_lag_ms_.load(), lag));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    close(fd);
  }

  double rate_;
  int pipe_bytes_;
  double watched_;
  std::atomic<bool> stop_{false};
  std::atomic<double> worst_lag_ms_{0};
  std::atomic<int> got_bytes_{0};
  std::thread thread_;
};

// A pipe sink "paced" on `server` holding about `ms` milliseconds, made the
// default sink, and its reader (`ppm` off the system's clock). Empty, with the
// reason in `why`, when the server has no pipe sink.
struct PacedSink {
  std::unique_ptr<PacedReader> reader;
};

inline std::optional<PacedSink> paced_sink(PulseServer& server, int ms, std::string& why, int ppm = 0,
                                           double watched = 1e9) {
  const std::string fifo = (server.dir() / "paced.fifo").string();
  auto loaded = server.pactl({"load-module", "module-pipe-sink", "sink_name=paced", "file=" + fifo, "format=s16le",
                              "rate=48000", "channels=2"});
  if (loaded.status != 0) {
    why = "no pipe sink: " + loaded.err;
    return std::nullopt;
  }
  if (server.pactl({"set-default-sink", "paced"}).status != 0) {
    why = "the pipe sink could not be made the default";
    return std::nullopt;
  }
  int bytes = 4096;
  while (bytes < ms * 192) bytes *= 2;  // pipes come in powers of two pages
  PacedSink s;
  s.reader = std::make_unique<PacedReader>(fifo, 48'000 * (1 + ppm * 1e-6), bytes, watched);
  return s;
}

}  // namespace testsupport
