#pragma once
// A "game" for the sound tests: a process that plays a short click every
// `period_ms` through a stream of its own and, as soon as the server has
// rendered each click into its sink's mix by its stream's own position (the
// play position less the sink's latency: the instant a game drawing its
// picture and starting its sound in the same tick makes them), prints "click <n> <instant> <asked>
// <after>": the instant on the monotonic clock in 100-ns units (as a game would
// flip its picture then), how long the server took to answer the timing query
// the instant comes from, and how long after the click the server's figures
// were taken (both in 100-ns units). The instant is as good as those two are
// short: a slow answer may carry a stamp taken late, and a report long after
// the click may reach back over a stretch where the stream ran dry. When
// `gap_every` is not 0, it stops writing for `gap_ms` half way after every
// gap_every-th click, so that its stream runs dry. With `corked_beside` it
// keeps a second stream open beside it, corked, that never plays (paused
// music, a voice chat on hold). When the sound server goes away it connects
// again once the server is back and plays on. Each time its stream runs dry
// other than in its own gaps (the server's underrun: the game or the server
// held up), it prints "underrun <instant>".
//
// A test program runs it as itself: a test file that includes this header
// plays instead of running its tests when started with BT_CLICK_GAME set
// (click_game_env gives it).

#include <pulse/pulseaudio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/pulse.h"

namespace platform::audio::testing {

struct ClickGame {
  int period_ms = 500;
  int seconds = 10;
  int gap_every = 0;
  int gap_ms = 80;
  bool corked_beside = false;
};

// One run of a sync test: the sound server, after how many clicks the game's
// stream runs dry each time (0: never), whether the server is restarted part
// way, the sink's output latency (0: the server's null sink, of about 10 ms;
// else a pipe sink drained at its pace holding about that many milliseconds,
// paced_sink.h), and whether the game keeps a corked stream open beside.
struct SyncCase {
  testsupport::PulseServer::Kind kind = testsupport::PulseServer::Kind::PulseAudio;
  int gap_every = 0;
  bool restart = false;
  int sink_ms = 0;
  bool corked_beside = false;
};

// The runs every sync test makes: each server, with and without a stream run
// dry, on a sink of a headset's latency (a 64 KiB pipe: 340 ms), with a corked
// stream beside the game's; and on a sink of 2.7 s (a 512 KiB pipe).
inline std::vector<SyncCase> sync_cases() {
  using K = testsupport::PulseServer::Kind;
  return {{K::PulseAudio, 0},
          {K::PulseAudio, 3},
          {K::PulseAudio, 0, false, 340},
          {K::PulseAudio, 0, false, 0, true},
          {K::PulseAudio, 0, false, 2730},
          {K::PipeWire, 0},
          {K::PipeWire, 3},
          {K::PipeWire, 0, false, 340},
          {K::PipeWire, 0, false, 0, true}};
}
// Each server restarted part way.
inline std::vector<SyncCase> restart_cases() {
  using K = testsupport::PulseServer::Kind;
  return {{K::PulseAudio, 0, true}, {K::PipeWire, 0, true}};
}

// "PulseAudio", "PipeWireRunningDry", "PulseAudioRestarted", "PulseAudioOnA340msSink", ...
inline std::string sync_case_name(const SyncCase& c) {
  return std::string(c.kind == testsupport::PulseServer::Kind::PipeWire ? "PipeWire" : "PulseAudio") +
         (c.gap_every ? "RunningDry" : "") + (c.restart ? "Restarted" : "") +
         (c.sink_ms ? "OnA" + std::to_string(c.sink_ms) + "msSink" : "") +
         (c.corked_beside ? "BesideACorkedStream" : "");
}

// The case in words, for the test's output.
inline std::string sync_case_text(const SyncCase& c) {
  return std::string(c.kind == testsupport::PulseServer::Kind::PipeWire ? "PipeWire" : "PulseAudio") +
         (c.gap_every ? ", the game's stream running dry every " + std::to_string(c.gap_every) + " clicks" : "") +
         (c.restart ? ", the server restarted after 3 s" : "") +
         (c.sink_ms ? ", a paced sink holding " + std::to_string(c.sink_ms) + " ms" : "") +
         (c.corked_beside ? ", a corked stream beside the game's" : "");
}

// A click: 2 ms of a 3 kHz sine at a level of 20,000, in silence.
inline constexpr int kClickFrames = 96;
inline constexpr int kClickLevel = 20'000;

inline std::map<std::string, std::string> click_game_env(const ClickGame& g) {
  return {{"BT_CLICK_GAME", std::to_string(g.period_ms) + " " + std::to_string(g.seconds) + " " +
                                std::to_string(g.gap_every) + " " + std::to_string(g.gap_ms) + " " +
                                (g.corked_beside ? "1" : "0")}};
}

// One click as the game reported it.
struct ClickReport {
  int64_t at = 0;       // the instant it played (100 ns)
  int64_t asked = 0;    // the timing query's round trip (100 ns)
  int64_t after = 0;    // how long after the click the server's figures were taken (100 ns)
  int64_t sink_us = 0;  // the sink's latency the server gave with them
  // The game's own timing held: the server answered within 2 ms, and the
  // figures were taken within 25 ms of the click (the stream holds 40 ms, so
  // it cannot have run dry in between).
  bool sound() const { return asked <= 20'000 && after <= 250'000; }
};

// How often the game's stream ran dry other than in its own gaps.
inline int underruns(const std::string& text) {
  int n = 0;
  for (size_t at = text.find("underrun "); at != std::string::npos; at = text.find("underrun ", at + 1)) ++n;
  return n;
}

inline std::map<int, ClickReport> click_reports(const std::string& text) {
  std::map<int, ClickReport> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string word;
    int n = 0;
    ClickReport r;
    if (words >> word && word == "click" && words >> n >> r.at >> r.asked >> r.after >> r.sink_us) out[n] = r;
  }
  return out;
}

// The sink's latency (ms) at the median of the reports: the latency the game's
// own stream is played out with.
inline double sink_latency_ms(const std::map<int, ClickReport>& reports) {
  std::vector<int64_t> v;
  for (const auto& [n, r] : reports) v.push_back(r.sink_us);
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return double(v[v.size() / 2]) / 1000;
}

// The instants of the clicks whose reports are sound.
inline std::map<int, int64_t> click_instants(const std::string& text) {
  std::map<int, int64_t> out;
  for (const auto& [n, r] : click_reports(text))
    if (r.sound()) out[n] = r.at;
  return out;
}

namespace click_game_detail {

inline int64_t now_100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// A timeval of the wall clock (the server's timing is stamped on it) as an
// instant of the monotonic clock, by their offset now.
inline int64_t monotonic_of(const timeval& tv) {
  timespec before{}, wall{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &after);
  const int64_t mono = (int64_t(before.tv_sec) + int64_t(after.tv_sec)) * 5'000'000 +
                       (int64_t(before.tv_nsec) + int64_t(after.tv_nsec)) / 200;
  const int64_t real = int64_t(wall.tv_sec) * 10'000'000 + wall.tv_nsec / 100;
  return mono - (real - (int64_t(tv.tv_sec) * 10'000'000 + int64_t(tv.tv_usec) * 10));
}

inline void on_ready(pa_context*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
inline void on_stream(pa_stream*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}
inline void on_timing(pa_stream*, int, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Underflows of the game's stream (counted on the loop's thread, read under its lock).
inline int& ran_dry() {
  static int n = 0;
  return n;
}

// The game's connection and its stream (and the corked one beside it).
struct Link {
  pa_context* ctx = nullptr;
  pa_stream* stream = nullptr;
  pa_stream* corked = nullptr;
  bool good() const {
    return ctx && stream && pa_context_get_state(ctx) == PA_CONTEXT_READY &&
           pa_stream_get_state(stream) == PA_STREAM_READY;
  }
};

inline void close_link(Link& l) {
  if (l.corked) {
    pa_stream_set_state_callback(l.corked, nullptr, nullptr);
    pa_stream_disconnect(l.corked);
    pa_stream_unref(l.corked);
  }
  if (l.stream) {
    pa_stream_set_state_callback(l.stream, nullptr, nullptr);
    pa_stream_set_write_callback(l.stream, nullptr, nullptr);
    pa_stream_disconnect(l.stream);
    pa_stream_unref(l.stream);
  }
  if (l.ctx) {
    pa_context_set_state_callback(l.ctx, nullptr, nullptr);
    pa_context_disconnect(l.ctx);
    pa_context_unref(l.ctx);
  }
  l = {};
}

// Connects and opens the stream (the loop locked); false when the server is not there.
inline bool open_link(pa_threaded_mainloop* loop, Link& l, const pa_sample_spec& spec, bool corked_beside) {
  l.ctx = pa_context_new(pa_threaded_mainloop_get_api(loop), "click game");
  pa_context_set_state_callback(l.ctx, on_ready, loop);
  if (pa_context_connect(l.ctx, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
  while (pa_context_get_state(l.ctx) != PA_CONTEXT_READY) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(l.ctx))) return false;
    pa_threaded_mainloop_wait(loop);
  }
  l.stream = pa_stream_new(l.ctx, "clicks", &spec, nullptr);
  if (!l.stream) return false;
  pa_stream_set_state_callback(l.stream, on_stream, loop);
  pa_stream_set_underflow_callback(
      l.stream, [](pa_stream*, void* n) { ++*static_cast<int*>(n); }, &ran_dry());
  pa_stream_set_write_callback(
      l.stream, [](pa_stream*, size_t, void* lp) { on_ready(nullptr, lp); }, loop);
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = 48 * 4 * 40;  // 40 ms
  attr.prebuf = uint32_t(-1);
  attr.minreq = 48 * 4 * 10;
  attr.fragsize = uint32_t(-1);
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                              PA_STREAM_AUTO_TIMING_UPDATE);
  if (pa_stream_connect_playback(l.stream, nullptr, &attr, flags, nullptr, nullptr) < 0) return false;
  while (pa_stream_get_state(l.stream) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(l.stream))) return false;
    pa_threaded_mainloop_wait(loop);
  }
  if (!corked_beside) return true;
  l.corked = pa_stream_new(l.ctx, "paused music", &spec, nullptr);
  if (!l.corked) return false;
  pa_stream_set_state_callback(l.corked, on_stream, loop);
  attr.prebuf = 0;
  if (pa_stream_connect_playback(l.corked, nullptr, &attr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0) return false;
  while (pa_stream_get_state(l.corked) != PA_STREAM_READY) {
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(l.corked))) return false;
    pa_threaded_mainloop_wait(loop);
  }
  return true;
}

// Plays; when the server goes away, connects again as soon as it is back (for
// up to 60 s: a test's server may take two launches of 20 s) and plays on from where it was: the clicks that were
// written and not yet played are lost and not reported.
inline int play(const ClickGame& g) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_lock(loop);
  pa_threaded_mainloop_start(loop);
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48'000, 2};
  Link link;
  if (!open_link(loop, link, spec, g.corked_beside)) return 3;
  const int64_t period = int64_t(g.period_ms) * 48;
  const int64_t total = int64_t(g.seconds) * 48'000;
  int64_t written = 0;
  int64_t base = 0;  // the game's frames written before this stream
  int next_report = 1;
  int64_t paused_until = 0;
  int last_gap = 0;
  std::vector<int16_t> buf;
  for (;;) {
    if (!link.good()) {
      close_link(link);
      const int64_t give_up = now_100ns() + 600'000'000;
      std::fprintf(stderr, "the server went away after %lld frames; connecting again\n",
                   static_cast<long long>(written));
      while (!open_link(loop, link, spec, g.corked_beside)) {
        const char* why = link.ctx ? pa_strerror(pa_context_errno(link.ctx)) : "no context";
        close_link(link);
        if (now_100ns() > give_up) {
          std::fprintf(stderr, "could not connect again: %s\n", why);
          return 6;
        }
        pa_threaded_mainloop_unlock(loop);
        usleep(50'000);
        pa_threaded_mainloop_lock(loop);
      }
      base = written;
      while (int64_t(next_report) * period < written) ++next_report;
      std::fprintf(stderr, "connected again\n");
    }
    pa_stream* s = link.stream;
    const int64_t now = now_100ns();
    // Runs dry half way after every gap_every-th click.
    int done_clicks = int(written / period);
    if (g.gap_every > 0 && done_clicks > last_gap && done_clicks % g.gap_every == 0 && written % period >= period / 2) {
      last_gap = done_clicks;
      paused_until = now + int64_t(g.gap_ms) * 10'000;
    }
    // An underflow the game did not make itself (the stream holds 40 ms; its
    // gaps and 40 ms after them are its own, and so is the start).
    if (ran_dry() > 0) {
      if (now > paused_until + 400'000 && written > 48 * 100 && written < total)
        std::printf("underrun %lld\n", static_cast<long long>(now));
      ran_dry() = 0;
    }
    const size_t writable = pa_stream_writable_size(s);
    if (now >= paused_until && written < total && writable != size_t(-1)) {
      size_t room = writable / 4;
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
        if (pa_stream_write(s, buf.data(), room * 4, nullptr, 0, PA_SEEK_RELATIVE) == 0) written += int64_t(room);
      }
    }
    // The position the server has rendered to, fresh from it: its read
    // index (the play position less the sink's latency), at the instant the
    // server took it. The client's interpolated time is not used: it is
    // smoothed, and the game may be held up between reading it and reading
    // the clock.
    const int64_t asked = now_100ns();
    if (pa_operation* op = pa_stream_update_timing_info(s, on_timing, loop)) {
      while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop);
      pa_operation_unref(op);
    }
    const int64_t answered = now_100ns();
    const pa_timing_info* ti = link.good() ? pa_stream_get_timing_info(s) : nullptr;
    if (ti && ti->synchronized_clocks && !ti->read_index_corrupt) {
      const int64_t taken = monotonic_of(ti->timestamp);
      const int64_t position =
          base * 1'000'000 / 48'000 + int64_t(pa_bytes_to_usec(uint64_t(std::max<int64_t>(ti->read_index, 0)), &spec));
      while (int64_t(next_report) * period < written) {
        const int64_t click_us = int64_t(next_report) * period * 1'000'000 / 48'000;
        if (position < click_us) break;
        std::printf("click %d %lld %lld %lld %lld\n", next_report,
                    static_cast<long long>(taken - (position - click_us) * 10),
                    static_cast<long long>(answered - asked), static_cast<long long>((position - click_us) * 10),
                    static_cast<long long>(ti->sink_usec));
        std::fflush(stdout);
        ++next_report;
      }
    }
    if (written >= total && int64_t(next_report) * period >= total) break;
    pa_threaded_mainloop_unlock(loop);
    usleep(2'000);
    pa_threaded_mainloop_lock(loop);
  }
  close_link(link);
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
  return 0;
}

// Plays instead of the tests when the program was started as the game.
struct Runner {
  Runner() {
    const char* spec = std::getenv("BT_CLICK_GAME");
    if (!spec) return;
    ClickGame g;
    std::istringstream in(spec);
    int corked = 0;
    in >> g.period_ms >> g.seconds >> g.gap_every >> g.gap_ms >> corked;
    g.corked_beside = corked != 0;
    _exit(play(g));
  }
};
inline Runner runner;

}  // namespace click_game_detail
}  // namespace platform::audio::testing
