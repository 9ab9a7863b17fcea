#pragma once
// A "game" for the sound tests: a process that plays a short click every
// `period_ms` through a stream of its own and, the moment each click plays by
// its stream's own play position, prints "click <n> <instant>" with the
// instant on the monotonic clock in 100-ns units (as a game would flip its
// picture then). When `gap_every` is not 0, it stops writing for `gap_ms` half
// way after every gap_every-th click, so that its stream runs dry.
//
// A test program runs it as itself: a test file that includes this header
// plays instead of running its tests when started with BT_CLICK_GAME set
// (click_game_env gives it).

#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace platform::audio::testing {

struct ClickGame {
  int period_ms = 500;
  int seconds = 10;
  int gap_every = 0;
  int gap_ms = 80;
};

// A click: 2 ms of a 3 kHz sine at a level of 20,000, in silence.
inline constexpr int kClickFrames = 96;
inline constexpr int kClickLevel = 20'000;

inline std::map<std::string, std::string> click_game_env(const ClickGame& g) {
  return {{"BT_CLICK_GAME", std::to_string(g.period_ms) + " " + std::to_string(g.seconds) + " " +
                                std::to_string(g.gap_every) + " " + std::to_string(g.gap_ms)}};
}

inline std::map<int, int64_t> click_instants(const std::string& text) {
  std::map<int, int64_t> out;
  std::istringstream in(text);
  std::string word;
  int n = 0;
  int64_t at = 0;
  while (in >> word) {
    if (word == "click" && in >> n >> at) out[n] = at;
  }
  return out;
}

namespace click_game_detail {

inline int64_t now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

inline void on_ready(pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
inline void on_stream(pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
inline void on_timing(pa_stream*, int, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

inline int play(const ClickGame& g) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_context* ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "click game");
  pa_context_set_state_callback(ctx, on_ready, loop);
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_start(loop);
  if (pa_context_connect(ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return 2;
  while (pa_context_get_state(ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) return 3;
    pa_threaded_mainloop_wait(loop);
  }
  pa_sample_spec spec{PA_SAMPLE_S16LE, 48'000, 2};
  pa_stream* s = pa_stream_new(ctx, "clicks", &spec, nullptr);
  pa_stream_set_state_callback(s, on_stream, loop);
  pa_stream_set_write_callback(s, [](pa_stream*, size_t, void* l) { on_ready(nullptr, l); }, loop);
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = 48 * 4 * 40;  // 40 ms
  attr.prebuf = uint32_t(-1);
  attr.minreq = 48 * 4 * 10;
  attr.fragsize = uint32_t(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(s, nullptr, &attr, flags, nullptr, nullptr) < 0) return 4;
  while (pa_stream_get_state(s) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) return 5;
    pa_threaded_mainloop_wait(loop);
  }
  const int64_t period = int64_t(g.period_ms) * 48;
  const int64_t total = int64_t(g.seconds) * 48'000;
  int64_t written = 0;
  int next_report = 1;
  int64_t paused_until = 0;
  int last_gap = 0;
  std::vector<int16_t> buf;
  for (;;) {
    const int64_t now = now_100ns();
    // Runs dry half way after every gap_every-th click.
    int done_clicks = int(written / period);
    if (g.gap_every > 0 && done_clicks > last_gap && done_clicks % g.gap_every == 0 &&
        written % period >= period / 2) {
      last_gap = done_clicks;
      paused_until = now + int64_t(g.gap_ms) * 10'000;
    }
    if (now >= paused_until && written < total) {
      size_t room = pa_stream_writable_size(s) / 4;
      if (room > 0) {
        buf.assign(room * 2, 0);
        for (size_t i = 0; i < room; ++i) {
          int64_t pos = written + int64_t(i);
          int64_t in_period = pos % period;
          if (pos >= period && in_period < kClickFrames) {
            auto v = int16_t(std::lrint(kClickLevel * std::sin(2 * M_PI * 3000 * double(in_period) / 48'000)));
            buf[2 * i] = buf[2 * i + 1] = v;
          }
        }
        pa_stream_write(s, buf.data(), room * 4, nullptr, 0, PA_SEEK_RELATIVE);
        written += int64_t(room);
      }
    }
    // The play position, fresh from the server.
    if (pa_operation* op = pa_stream_update_timing_info(s, on_timing, loop)) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
      pa_operation_unref(op);
    }
    pa_usec_t t = 0;
    if (pa_stream_get_time(s, &t) == 0) {
      const int64_t at = now_100ns();
      while (int64_t(next_report) * period < written) {
        const int64_t click_us = int64_t(next_report) * period * 1'000'000 / 48'000;
        if (int64_t(t) < click_us) break;
        std::printf("click %d %lld\n", next_report, static_cast<long long>(at - (int64_t(t) - click_us) * 10));
        std::fflush(stdout);
        ++next_report;
      }
    }
    if (written >= total && int64_t(next_report) * period >= total) break;
    pa_threaded_mainloop_unlock(loop);
    usleep(2'000);
    pa_threaded_mainloop_lock(loop);
  }
  pa_threaded_mainloop_unlock(loop);
  return 0;
}

// Plays instead of the tests when the program was started as the game.
struct Runner {
  Runner() {
    const char* spec = std::getenv("BT_CLICK_GAME");
    if (!spec) return;
    ClickGame g;
    std::istringstream in(spec);
    in >> g.period_ms >> g.seconds >> g.gap_every >> g.gap_ms;
    _exit(play(g));
  }
};
inline Runner runner;

}  // namespace click_game_detail
}  // namespace platform::audio::testing
