// Encode latency of the Linux encoder cores at every ladder rung, the way the
// stream meets it: one picture per frame time, each encode timed on the wall
// clock, on the engine's own moving pictures. Each rung runs idle and with
// half of the CPUs this program may use kept busy by a load it starts itself
// (a child process, so its CPU does not count in the encoder's).
//
//   encoder_headroom_bench [--seconds S] [--encoders x264,openh264]
//                          [--presets quality,balanced,speed] [--threads N]
//                          [--rungs 0,1,2,3] [--loads idle,busy]
//
// Printed per run: encode p50/p95 in ms, the p95 against the frame time's
// 0.5 (target), 0.6 (settle line) and 0.8 (pressure line), and CPU ms per
// frame. The machine's load average is printed at the start and the end.

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include "platform/fake/x11_client.h"
#include "platform/linux/mf_encoder_core.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace lb = platform::mft::linux_backend;

struct Rung {
  const char* name;
  uint32_t width, height, fps, bitrate;
};
// The stream's ladder, each rung at its opening bitrate.
const Rung kRungs[] = {
    {"Q1", 1280, 720, 30, 2'000'000},
    {"Q2", 1280, 720, 60, 3'500'000},
    {"Q3", 1600, 900, 60, 5'000'000},
    {"Q4", 1920, 1080, 60, 7'000'000},
};

struct Preset {
  const char* name;
  uint32_t value;  // the quality-versus-speed value the tune step sets
};
const Preset kPresets[] = {{"quality", 75}, {"balanced", 50}, {"speed", 25}};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(std::llround(double(v.size() - 1) * p))];
}

double cpu_ms_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return int(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

// A child process spinning `threads` threads until it is killed.
pid_t start_load(int threads) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  std::vector<std::thread> spin;
  for (int i = 0; i < threads; ++i)
    spin.emplace_back([] {
      volatile uint64_t x = 1;
      for (;;) x = x * 6364136223846793005ull + 1442695040888963407ull;
    });
  for (auto& t : spin) t.join();
  _exit(0);
}

void stop_load(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

struct Pictures {
  uint32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> nv12;
};

Pictures make_pictures(uint32_t w, uint32_t h) {
  constexpr int kPictures = 120;
  Pictures p{w, h, {}};
  const uint32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint32_t> bgra;
  for (int n = 0; n < kPictures; ++n) {
    platform::fake::moving_picture(uint64_t(n), int(w), int(h), &bgra);
    std::vector<uint8_t> f(size_t(w) * h + size_t(cw) * ch * 2);
    libyuv::ARGBToNV12(reinterpret_cast<const uint8_t*>(bgra.data()), int(w) * 4, f.data(), int(w),
                       f.data() + size_t(w) * h, int(cw) * 2, int(w), int(h));
    p.nv12.push_back(std::move(f));
  }
  return p;
}

struct Result {
  double p50 = 0, p95 = 0, cpu_ms = 0, kbit = 0;
  bool ok = false;
};

Result run(const std::string& encoder, const Rung& r, const Preset& preset, uint32_t threads, const Pictures& pics,
           int seconds, bool paced) {
  auto core = encoder == "openh264" ? lb::make_openh264_core() : lb::make_x264_core();
  lb::CoreConfig c;
  c.width = r.width;
  c.height = r.height;
  c.fps = r.fps;
  c.bitrate_bps = r.bitrate;
  c.gop = 2 * r.fps;
  c.quality_vs_speed = kPresets[0].value;
  c.threads = threads;
  Result res;
  // As the stream gets there: opened at the quality preset, stepped down in place.
  if (!core->open(c)) return res;
  if (preset.value != c.quality_vs_speed && !core->set_quality(preset.value)) return res;
  lb::CoreOutput out;
  std::vector<double> times;
  size_t bytes = 0;
  const auto step = std::chrono::nanoseconds(1'000'000'000 / r.fps);
  auto next = Clock::now();
  double cpu0 = 0;
  const int warm = int(r.fps), frames = seconds * int(r.fps);
  for (int n = 0; n < warm + frames; ++n) {
    if (n == warm) {
      times.clear();
      bytes = 0;
      cpu0 = cpu_ms_self();
    }
    platform::mft::Nv12Planes p;
    p.y = pics.nv12[size_t(n) % pics.nv12.size()].data();
    p.uv = p.y + size_t(r.width) * r.height;
    p.y_stride = r.width;
    p.uv_stride = (r.width + 1) / 2 * 2;
    p.width = r.width;
    p.height = r.height;
    const auto t0 = Clock::now();
    (void)core->encode(p, int64_t(n) * 10'000'000 / r.fps, n == 0, &out);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    bytes += out.bytes.size();
    next += step;
    if (paced) std::this_thread::sleep_until(next);
  }
  res.cpu_ms = (cpu_ms_self() - cpu0) / frames;
  res.kbit = double(bytes) * 8 / 1000 / frames;
  res.p50 = percentile(times, 0.5);
  res.p95 = percentile(times, 0.95);
  res.ok = true;
  core->close();
  return res;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  for (std::string t; std::getline(ss, t, ',');) out.push_back(t);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  int seconds = 4;
  bool paced = true;
  uint32_t threads = 0;
  std::vector<std::string> encoders = {"x264", "openh264"}, presets = {"quality", "balanced", "speed"},
                           rungs = {"0", "1", "2", "3"}, loads = {"idle", "busy"};
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--seconds") seconds = std::stoi(a[i + 1]);
    if (a[i] == "--paced") paced = a[i + 1] != "0";
    if (a[i] == "--threads") threads = uint32_t(std::stoul(a[i + 1]));
    if (a[i] == "--encoders") encoders = split(a[i + 1]);
    if (a[i] == "--presets") presets = split(a[i + 1]);
    if (a[i] == "--rungs") rungs = split(a[i + 1]);
    if (a[i] == "--loads") loads = split(a[i + 1]);
  }
  const int cpus = usable_cpus();
  std::printf("load average at the start: %s; %d CPUs usable (%u on the machine), busy = %d spinning\n",
              load_average().c_str(), cpus, std::thread::hardware_concurrency(), cpus / 2);
  std::printf("%-9s %-4s %-9s %-5s %8s %8s %6s %5s %5s %5s %9s %9s\n", "encoder", "rung", "preset", "load", "p50 ms",
              "p95 ms", "frame", "<0.5", "<0.6", "<0.8", "cpu ms/fr", "kbit/fr");
  for (const auto& rs : rungs) {
    const Rung& r = kRungs[std::min<size_t>(std::stoul(rs), 3)];
    Pictures pics = make_pictures(r.width, r.height);
    const double frame_ms = 1000.0 / r.fps;
    for (const auto& enc : encoders)
      for (const auto& pn : presets) {
        const Preset* preset = &kPresets[0];
        for (const auto& p : kPresets)
          if (pn == p.name) preset = &p;
        if (enc == "openh264" && preset != &kPresets[0]) continue;  // no preset control
        for (const auto& load : loads) {
          const pid_t busy = load == "busy" ? start_load(cpus / 2) : 0;
          Result res = run(enc, r, *preset, threads, pics, seconds, paced);
          stop_load(busy);
          if (!res.ok) {
            std::printf("%-9s %-4s %-9s %-5s refused\n", enc.c_str(), r.name, preset->name, load.c_str());
            continue;
          }
          auto mark = [&](double f) { return res.p95 <= f * frame_ms ? "yes" : "NO"; };
          std::printf("%-9s %-4s %-9s %-5s %8.2f %8.2f %6.1f %5s %5s %5s %9.2f %9.1f\n", enc.c_str(), r.name,
                      preset->name, load.c_str(), res.p50, res.p95, frame_ms, mark(0.5), mark(0.6), mark(0.8),
                      res.cpu_ms, res.kbit);
          std::fflush(stdout);
        }
      }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
