// Side by side, in one run and interleaved: the engine streaming an X window
// of this program's own (a moving picture painted 60 times a second by a
// child process) to a far end in another process, the bare encoder on the
// same pictures at the same settings, and the same job as a GStreamer
// pipeline (ximagesrc, x264enc, rtph264pay, srtpenc, udpsink).
//
//   side_by_side_bench [--seconds S] [--rounds R] [--sizes 720,1080] [--fixed-rung]
//
// --fixed-rung holds the engine's encoder at the window's own size at 60 fps
// (the stream's tuner still moves the bitrate), so the engine encodes the
// same pictures as the bare encoder and GStreamer.
//
// Printed per job (medians over the rounds): CPU ms per frame, frames per
// second, the engine's capture-to-last-RTP latency against its encode time
// (p50/p95), RSS above the idle program, and the engine's CPU per thread.
// The machine's load average is printed at the start and the end.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libyuv.h>

#include "base/json.h"
#include "far_end.h"
#include "fixed_shape_encoders.h"
#include "numbered_capture.h"
#include "platform/fake/net.h"
#include "platform/fake/x11_client.h"
#include "platform/linux/mf_encoder_core.h"
#include "platform/mf.h"
#include "platform/net.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish_stack.h"
#include "tamarin/session.h"
#include "testsupport/support.h"
#include "timed_stack.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
using bench::finish;
using bench::Proc;
using bench::read_line;
using bench::self_exe;
using bench::spawn;
using Clock = std::chrono::steady_clock;

// Runs the same streaming work as several separate processes and compares what each one cost. With
// no mode argument main calls orchestrate, which starts this same executable again as a painter
// and as engine or bare encoder runs, one job at a time against one window. Each of those runs
// prints a single JSON line, which orchestrate parses into its Job; the GStreamer figures are
// worked out in the parent instead. The tables are then medians over the collected runs, looked up
// by JSON key and by position in the job list, so keys, positions and argument order must agree
// between the two sides.
constexpr uint32_t kFps = 60;
constexpr uint32_t kBitrate = 8'000'000;  // the engine's opening bitrate

// ---------------------------------------------------------------- measuring

double cpu_ms_self() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double rss_mb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// CPU ms of each thread of this process, by thread id, with its name.
std::map<int, std::pair<std::string, double>> thread_cpu() {
  std::map<int, std::pair<std::string, double>> out;
  // The kernel counts these times in clock ticks; at 100 ticks a second the finest step is 10 ms,
  // so short runs give coarse figures per thread.
  const double tick_ms = 1000.0 / double(sysconf(_SC_CLK_TCK));
  DIR* d = opendir("/proc/self/task");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A thread's name may itself hold spaces or brackets, so the last closing bracket marks its
    // end. A thread that exits after being listed leaves an empty string here and is skipped.
    auto open = s.find('('), close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // Skips the bracket and the space after it, so the first field read is the state, the third of
    // the line.
    std::istringstream rest(s.substr(close + 2));
    std::string field;
    std::vector<std::string> fields;
    while (rest >> field) fields.push_back(field);
    if (fields.size() < 13) continue;
    // Fields 14 and 15 of the line (utime, stime) are 11 and 12 after the name.
    double ms = (std::stod(fields[11]) + std::stod(fields[12])) * tick_ms;
    out[std::atoi(e->d_name)] = {s.substr(open + 1, close - open - 1), ms};
  }
  closedir(d);
  return out;
}

double median(std::vector<double> v) { return bench::percentile(std::move(v), 0.5); }

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// ---------------------------------------------------------------- engine

platform::mft::Backend backend_named(const std::string& name) {
  // Any name other than openh264 selects x264, so a mistyped encoder does not fail.
  return name == "openh264" ? platform::mft::Backend::OpenH264 : platform::mft::Backend::X264;
}

// One engine run in its own process. run_session occupies this thread while the stopper thread
// waits for the stream to go live, measures for the given seconds and then clears the running
// flag, which ends the session. The result goes out as one JSON line, and the exit code is 1 when
// no frame was written while measuring.
int run_engine(int w, int h, const std::string& encoder, int seconds, int64_t window, uint32_t pid, bool fixed) {
  // Read before the far end, the encoder and the session exist, so that their memory shows up as
  // the growth above it.
  const double idle_rss = rss_mb();
  auto far = std::make_unique<bench::FarEnd>();
  auto answer = [&](const std::string& offer) { return far->answer(offer); };

  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  std::vector<double> latencies;
  std::mutex mu;
  // A borrowed pointer to the stack that the publishing callback hands over to the session; it
  // lets the stopper switch the recording on and off.
  bench::TimedStack* timed = nullptr;
  tamarin::SessionServices sv;
  sv.rtc_settings = settings;
  sv.mf = platform::mft::linux_api_with(backend_named(encoder));
  if (fixed) sv.mf = std::make_shared<bench::FixedShapeApi>(sv.mf, uint32_t(w), uint32_t(h), kFps);
  // Every captured picture's number is read as the engine takes it.
  auto numbers = std::make_shared<bench::NumberLog>();
  // Wraps the capture system in place, so it has to be installed before run_session starts. The
  // same log is given to on_written below, which lets figures relate captured pictures to sent
  // ones.
  platform::capture::set_capture_system(
      std::make_shared<bench::NumberedCapture>(platform::capture::capture_system(), numbers));
  sv.publishing = [&] {
    auto s =
        std::make_unique<bench::TimedStack>(tamarin::session::webrtc_publish_stack(settings), &latencies, &mu, false);
    s->on_written([numbers](int64_t us) { numbers->sent(us); });
    timed = s.get();
    return s;
  };
  // Answers the session's requests in-process. The offers of both create and publish go to the far
  // end for a real SDP answer, redeem gets fixed ids, and other operations get an empty object.
  sv.post = [&](tamarin::SignalClient&, const Json& body) -> base::Result<Json> {
    std::string op = body.value("op", "");
    if (op == "redeem") return Json{{"lease", "l"}, {"publishId", "p"}, {"roomId", "r"}};
    if (op == "create" || op == "publish")
      return Json{{"answer", {{"sdp", answer(body["offer"]["sdp"].get<std::string>())}}}};
    return Json::object();
  };
  // Sends nothing, but stays in the loop until the session clears the flag, checking it between
  // sleeps of 100 ms.
  sv.heartbeat = [](tamarin::HeartbeatJob job, tamarin::HeartbeatWaker wk, std::chrono::milliseconds) {
    while (job.heartbeat_running->load()) wk.sleep_for(100ms);
  };

  tamarin::SessionRequest req;
  req.source_label = "the benchmark's window";
  req.pass = std::string(43, 'b');
  req.site_origin = "https://127.0.0.1:9";
  tamarin::WindowInfo info;
  info.exe_path = "/proc/" + std::to_string(pid) + "/exe";
  info.title = "benchmark window";
  info.hwnd = static_cast<platform::windows::HWND>(window);
  info.pid = pid;
  info.width = w;
  info.height = h;
  req.source = info;
  req.audio_source = tamarin::NoSoundInput{};
  auto running = std::make_shared<std::atomic<bool>>(true);
  tamarin::StatusCell status;
  std::atomic<bool> live{false};
  // These values and the thread maps are plain variables written by the stopper; this thread reads
  // them after join, which orders the accesses.
  double cpu0 = 0, cpu1 = 0, peak_rss = 0, sum_rss = 0;
  int rss_samples = 0;
  std::map<int, std::pair<std::string, double>> threads0, threads1;
  std::thread stopper([&] {
    while (!live.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(1s);  // past the start-up
    // Recording starts before the first CPU reading and stops after the last one, so the frames
    // counted and the CPU time cover nearly the same stretch.
    if (timed) timed->set_measuring(true);
    numbers->set_measuring(true);
    cpu0 = cpu_ms_self();
    threads0 = thread_cpu();
    auto end = Clock::now() + std::chrono::seconds(seconds);
    // Sampling ten times a second gives about 60 readings in a 6 second run, enough for a mean and
    // a peak without loading the process much.
    while (Clock::now() < end) {
      std::this_thread::sleep_for(100ms);
      double r = rss_mb();
      peak_rss = std::max(peak_rss, r);
      sum_rss += r;
      rss_samples += 1;
    }
    cpu1 = cpu_ms_self();
    threads1 = thread_cpu();
    if (timed) timed->set_measuring(false);
    numbers->set_measuring(false);
    // Cleared last, so the session's teardown falls outside both CPU readings.
    running->store(false);
  });
  tamarin::LastLineSink log{tamarin::LogSink([](std::string) {})};
  tamarin::run_session(
      std::move(req), log, running, status, [&] { live = true; }, sv);
  if (!live.load()) live = true;  // the stopper ends either way
  stopper.join();
  far.reset();
  auto snap = tamarin::status_snapshot(status);
  // Frames written while measuring (the status record's count moves only
  // with the periodic pass, half a second at a time).
  double frames = 0;
  {
    // The TimedStack was given this mutex along with the vector, so the vector is read under it.
    std::lock_guard lock(mu);
    // One latency is held per frame written, so 360 entries over 6 seconds give 60 fps.
    frames = double(latencies.size());
  }
  Json threads = Json::array();
  // A thread born after the first snapshot is counted from zero. One that ended before the second
  // snapshot is absent here, though its time is still in the process total.
  for (auto& [tid, named] : threads1) {
    double before = threads0.count(tid) ? threads0[tid].second : 0;
    double ms = named.second - before;
    if (ms > 0) threads.push_back(Json{{"name", named.first}, {"ms_per_frame", frames > 0 ? ms / frames : 0}});
  }
  Json out{{"cpu_ms_per_frame", frames > 0 ? (cpu1 - cpu0) / frames : 0},
           {"fps", frames / seconds},
           {"latency_p50_ms", bench::percentile(latencies, 0.5)},
           {"latency_p95_ms", bench::percentile(latencies, 0.95)},
           {"encode_p50_ms", snap.encode_p50_ms.value_or(0)},
           {"encode_p95_ms", snap.encode_p95_ms.value_or(0)},
           {"rss_idle_mb", idle_rss},
           {"rss_mean_mb", rss_samples ? sum_rss / rss_samples : 0},
           {"rss_peak_mb", peak_rss},
           {"threads", threads}};
  // Brings in the picture counts that orchestrate looks up, such as painter_fps, captured_fps,
  // skipped and clean_seconds_pct, none of which is set above.
  const Json pictures = numbers->figures(seconds);
  out.update(pictures);
  // The point the tuner held at the end: a stream it moved down encodes smaller pictures.
  if (snap.operating)
    out["operating"] = std::to_string(snap.operating->width) + "x" + std::to_string(snap.operating->height) + "@" +
                       std::to_string(snap.operating->fps);
  // The parent reads exactly one line, so the JSON has to stay on a single line and nothing else
  // may be printed to stdout before it.
  std::printf("%s\n", out.dump().c_str());
  return frames > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- bare encoder

int run_bare(int w, int h, const std::string& encoder, int seconds, uint32_t threads) {
  // The same pictures as the window's, converted beforehand (as the engine's
  // encoder receives them: NV12, BT.601 video range).
  constexpr int kPictures = 120;
  // Rounds up so that an odd last column or row still has a chroma sample: a width of 1281 gives
  // 641.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Making all the pictures first keeps painting and conversion out of the CPU figure. At 1280x720
  // each takes 921600 + 460800 = 1382400 bytes, about 166 MB for the 120, which is why the idle
  // memory is read after this loop.
  std::vector<std::vector<uint8_t>> nv12(kPictures);
  std::vector<uint32_t> bgra;
  for (int n = 0; n < kPictures; ++n) {
    platform::fake::moving_picture(uint64_t(n), w, h, &bgra);
    nv12[n].resize(size_t(w) * h + size_t(cw) * ch * 2);
    libyuv::ARGBToNV12(reinterpret_cast<const uint8_t*>(bgra.data()), w * 4, nv12[n].data(), w,
                       nv12[n].data() + size_t(w) * h, cw * 2, w, h);
  }
  const double idle_rss = rss_mb();  // with the pictures made: the encoder's own memory is what is left
  auto core = backend_named(encoder) == platform::mft::Backend::X264
                  ? platform::mft::linux_backend::make_x264_core()
                  : platform::mft::linux_backend::make_openh264_core();
  platform::mft::linux_backend::CoreConfig c;
  c.width = uint32_t(w);
  c.height = uint32_t(h);
  c.fps = kFps;
  c.bitrate_bps = kBitrate;
  // A keyframe distance of 120 frames, two seconds, the same as key-int-max in the GStreamer
  // pipeline.
  c.gop = 2 * kFps;
  c.quality_vs_speed = 75;  // the preset the engine's encoder opens at
  c.threads = threads;
  // Returning without a JSON line makes the parent report that the job gave no result.
  if (!core->open(c)) return 1;
  platform::mft::linux_backend::CoreOutput encoded;
  std::vector<double> times;
  // Encodes one picture and notes the wall time of the encode call alone. The planes point into
  // nv12, which repeats after 120 pictures, that is every two seconds.
  auto encode = [&](int n, int64_t t) {
    platform::mft::Nv12Planes p;
    p.y = nv12[n % kPictures].data();
    p.uv = p.y + size_t(w) * h;
    p.y_stride = uint32_t(w);
    p.uv_stride = uint32_t(cw * 2);
    p.width = uint32_t(w);
    p.height = uint32_t(h);
    auto t0 = Clock::now();
    (void)core->encode(p, t, n == 0, &encoded);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  };
  // One second of warm-up, as the engine's run has.
  auto next = Clock::now();
  int n = 0;
  for (; n < int(kFps); ++n) {
    // Times are in units of 100 ns. Multiplying before dividing keeps rounding from adding up:
    // frame 1 is at 166666 and frame 60 at exactly 10000000, one second.
    encode(n, int64_t(n) * 10'000'000 / kFps);
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  // Drops the warm-up's times but not n, so timestamps and pictures run on without a jump for the
  // encoder.
  times.clear();
  const double cpu0 = cpu_ms_self();
  double peak_rss = 0;
  const int frames = seconds * int(kFps);
  for (int i = 0; i < frames; ++i, ++n) {
    encode(n, int64_t(n) * 10'000'000 / kFps);
    // Every sixth frame is ten readings a second, the rate at which the engine run samples its
    // memory.
    if (i % 6 == 0) peak_rss = std::max(peak_rss, rss_mb());
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  // Taken before close, so shutting the encoder down is not charged to the frames.
  const double cpu1 = cpu_ms_self();
  core->close();
  Json out{{"cpu_ms_per_frame", (cpu1 - cpu0) / frames},
           {"fps", double(frames) / seconds},
           {"encode_p50_ms", bench::percentile(times, 0.5)},
           {"encode_p95_ms", bench::percentile(times, 0.95)},
           {"rss_idle_mb", idle_rss},
           {"rss_peak_mb", peak_rss}};
  std::printf("%s\n", out.dump().c_str());
  return 0;
}

// ---------------------------------------------------------------- GStreamer

Json run_gstreamer(const std::string& display, int64_t window, int seconds) {
  // Passed as num-buffers, which makes the source end the stream by itself, so the process exits
  // without being stopped.
  const int frames = seconds * int(kFps);
  // A fixed SRTP key: the pipeline's far end is a UDP port nobody reads.
  const std::string key = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D";
  // The settings mirror the other jobs: the bitrate is given in kbit/s, so 8000000 becomes 8000,
  // and use-damage=false fetches the whole window each time instead of just the changed areas.
  // With sync=false the sink sends packets as they arrive and does not wait for the clock.
  std::vector<std::string> args = {"/usr/bin/gst-launch-1.0",
                                   "-q",
                                   "ximagesrc",
                                   "display-name=" + display,
                                   "xid=" + std::to_string(window),
                                   "use-damage=false",
                                   "show-pointer=false",
                                   "num-buffers=" + std::to_string(frames),
                                   "!",
                                   "video/x-raw,framerate=60/1",
                                   "!",
                                   "videoconvert",
                                   "!",
                                   "video/x-raw,format=NV12",
                                   "!",
                                   "x264enc",
                                   "tune=zerolatency",
                                   "speed-preset=veryfast",
                                   "bitrate=" + std::to_string(kBitrate / 1000),
                                   "key-int-max=120",
                                   "!",
                                   "video/x-h264,profile=baseline",
                                   "!",
                                   "rtph264pay",
                                   "mtu=1200",
                                   "config-interval=-1",
                                   "!",
                                   "srtpenc",
                                   "key=" + key,
                                   "rtp-cipher=aes-128-icm",
                                   "rtp-auth=hmac-sha1-80",
                                   "!",
                                   "udpsink",
                                   "host=127.0.0.1",
                                   "port=9",
                                   "sync=false",
                                   "async=false"};
  auto t0 = Clock::now();
  Proc p = spawn(args, display);
  // Waits for the pipeline to end and gives its CPU time in ms. This covers the whole process,
  // start-up included, whereas the other jobs leave out their first second.
  double cpu = finish(p);
  // Wall time includes start-up too, so 360 frames in 6.2 s are reported as 58.1 fps.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return Json{{"cpu_ms_per_frame", cpu / frames}, {"fps", frames / secs}};
}

// ---------------------------------------------------------------- orchestration

struct Job {
  std::string name;
  std::vector<Json> runs;
};

// Runs lacking the key are left out instead of counting as zero, since the kinds of job report
// different keys.
double med(const Job& j, const char* key) {
  std::vector<double> v;
  for (auto& r : j.runs)
    if (r.contains(key)) v.push_back(r[key].get<double>());
  return median(v);
}

// Runs the jobs strictly one after another so that they do not compete for the processor, and
// keeps one painter and window per size for all of them. Returns 1 when the X server or the window
// cannot be had.
int orchestrate(int seconds, int rounds, std::vector<int> heights, bool fixed) {
  std::printf("load average at the start: %s (%ld cores)\n", load_average().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  testsupport::Xvfb xvfb("1920x1080x24");
  if (!xvfb.ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  const bool gst = access("/usr/bin/gst-launch-1.0", X_OK) == 0;
  for (int height : heights) {
    // Any height other than 1080 gets a width of 1280, so a size of 900 means 1280x900.
    const int width = height == 1080 ? 1920 : 1280;
    Proc painter = spawn({self_exe(), "--paint", std::to_string(width), std::to_string(height)}, xvfb.display());
    // The painter's first line is its window id. An empty or unreadable line turns into 0 and ends
    // the program.
    int64_t window = std::atoll(read_line(painter.out).c_str());
    if (window == 0) return 1;
    // The tables and ratios below use these positions: 0 and 2 are the engine, 1 and 3 the bare
    // encoder for the same codec, and 4 is GStreamer if it is installed. New jobs belong at the
    // end.
    std::vector<Job> jobs = {{"engine x264", {}}, {"bare x264", {}}, {"engine openh264", {}}, {"bare openh264", {}}};
    if (gst) jobs.push_back({"gstreamer x264", {}});
    for (int r = 0; r < rounds; ++r) {
      for (size_t k = 0; k < jobs.size(); ++k) {
        // With five jobs, round 1 runs them in the order 1, 2, 3, 4, 0, which spreads slow changes
        // in the machine's load over the jobs.
        Job& j = jobs[(k + size_t(r)) % jobs.size()];  // a different job first each round
        Json result;
        if (j.name.rfind("gstreamer", 0) == 0) {
          result = run_gstreamer(xvfb.display(), window, seconds);
        } else {
          const bool engine = j.name.rfind("engine", 0) == 0;
          const std::string enc = j.name.find("openh264") != std::string::npos ? "openh264" : "x264";
          // The order must match what main unpacks for each mode, with the window and the
          // painter's process id after the shared arguments.
          std::vector<std::string> args = {
              self_exe(), engine ? "--engine" : "--bare", std::to_string(width), std::to_string(height),
              enc,        std::to_string(seconds)};
          if (engine) {
            args.push_back(std::to_string(window));
            args.push_back(std::to_string(painter.pid));
            if (fixed) args.push_back("fixed");
          }
          Proc p = spawn(args, xvfb.display());
          std::string line = read_line(p.out);
          finish(p);
          // A child that failed leaves a line that does not parse. That run is skipped and the
          // medians use the remaining ones.
          try {
            result = Json::parse(line);
          } catch (...) {
            std::fprintf(stderr, "%s gave no result\n", j.name.c_str());
            continue;
          }
        }
        j.runs.push_back(result);
      }
    }
    finish(painter);

    std::printf("\n%dx%d at %u fps, %d s per run, median of %d rounds%s\n", width, height, kFps, seconds, rounds,
                fixed ? ", the engine held at this size" : "");
    std::printf("  %-18s %10s %7s %18s %18s %12s\n", "job", "cpu ms/fr", "fps", "latency p50/p95", "encode p50/p95",
                "rss +MB");
    for (auto& j : jobs) {
      // The difference of two medians, shown further down as 0.0 for a job whose first run carries
      // no memory figures, as with GStreamer.
      double rss = med(j, "rss_peak_mb") - med(j, "rss_idle_mb");
      std::printf("  %-18s %10.2f %7.1f %8.2f /%7.2f  %8.2f /%7.2f %12.1f\n", j.name.c_str(),
                  med(j, "cpu_ms_per_frame"), med(j, "fps"), med(j, "latency_p50_ms"), med(j, "latency_p95_ms"),
                  med(j, "encode_p50_ms"), med(j, "encode_p95_ms"),
                  j.runs.empty() || !j.runs[0].contains("rss_idle_mb") ? 0.0 : rss);
    }
    std::printf("  %-18s %12s %12s %8s %10s %16s\n", "pictures", "painter fps", "captured fps", "sent fps", "skipped",
                "skip-free s (%)");
    // Just the two engine jobs, as the others do not report picture counts.
    for (size_t e : {size_t(0), size_t(2)})
      if (!jobs[e].runs.empty())
        std::printf("  %-18s %12.2f %12.2f %8.2f %10.1f %16.1f\n", jobs[e].name.c_str(), med(jobs[e], "painter_fps"),
                    med(jobs[e], "captured_fps"), med(jobs[e], "fps"), med(jobs[e], "skipped"),
                    med(jobs[e], "clean_seconds_pct"));
    // CPU per frame of job a over that of job b: 6.0 ms against 4.0 ms prints 1.50. It prints 0.00
    // when b has no positive figure.
    auto ratio = [&](size_t a, size_t b) {
      double d = med(jobs[b], "cpu_ms_per_frame");
      return d > 0 ? med(jobs[a], "cpu_ms_per_frame") / d : 0.0;
    };
    std::printf("  engine / bare x264     : %.2f\n", ratio(0, 1));
    std::printf("  engine / bare openh264 : %.2f\n", ratio(2, 3));
    if (gst) std::printf("  engine / gstreamer x264: %.2f\n", ratio(0, 4));
    // Roughly what capture, conversion, packetizing and sending add to encoding, for example 9.5 -
    // 6.0 = 3.5 ms. It subtracts two percentiles and is not the percentile of each frame's
    // difference.
    for (size_t e : {size_t(0), size_t(2)})
      if (!jobs[e].runs.empty())
        std::printf("  %s capture->last RTP p95 - encode p95: %.2f ms\n", jobs[e].name.c_str(),
                    med(jobs[e], "latency_p95_ms") - med(jobs[e], "encode_p95_ms"));
    for (size_t e : {size_t(0), size_t(2)}) {
      if (jobs[e].runs.empty()) continue;
      std::printf("  %s operating point at the end of each run:", jobs[e].name.c_str());
      for (auto& r : jobs[e].runs) std::printf(" %s", r.value("operating", std::string("-")).c_str());
      std::printf("\n");
      std::printf("  %s threads, ms per frame (median run):\n", jobs[e].name.c_str());
      std::map<std::string, std::vector<double>> per;
      for (auto& r : jobs[e].runs) {
        // Threads of one name are added up within a run before the median is taken over the runs,
        // so two workers at 0.2 and 0.3 ms count as 0.5. A run without that name adds no value,
        // not a zero.
        std::map<std::string, double> sum;
        for (auto& t : r["threads"]) sum[t["name"].get<std::string>()] += t["ms_per_frame"].get<double>();
        for (auto& [n, v] : sum) per[n].push_back(v);
      }
      for (auto& [n, v] : per)
        if (median(v) >= 0.01) std::printf("    %-16s %6.2f\n", n.c_str(), median(v));
    }
  }
  std::printf("\nload average at the end: %s\n", load_average().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose other end has gone then fails with an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  // The child modes are tested before any option is read, because orchestrate starts this same
  // executable with them.
  if (!a.empty() && a[0] == "--far") return bench::run_far_end();
  if (a.size() >= 3 && a[0] == "--paint") return bench::run_painter(std::stoi(a[1]), std::stoi(a[2]));
  if (a.size() >= 7 && a[0] == "--engine")
    return run_engine(std::stoi(a[1]), std::stoi(a[2]), a[3], std::stoi(a[4]), std::stoll(a[5]),
                      uint32_t(std::stoul(a[6])), a.size() >= 8 && a[7] == "fixed");
  // --bare W H ENCODER SECONDS [THREADS]: one bare-encoder run (THREADS tries another x264 thread count).
  if (a.size() >= 5 && a[0] == "--bare")
    return run_bare(std::stoi(a[1]), std::stoi(a[2]), a[3], std::stoi(a[4]),
                    a.size() >= 6 ? uint32_t(std::stoul(a[5])) : 0);
  // By default each size takes three rounds of up to five jobs at 6 s each, about a minute and a
  // half plus start-up time.
  int seconds = 6, rounds = 3;
  bool fixed = false;
  std::vector<int> heights = {720, 1080};
  for (auto& arg : a)
    if (arg == "--fixed-rung") fixed = true;
  // This flag has no value, so it is removed to leave clean pairs of option and value for the loop
  // below.
  std::erase(a, std::string("--fixed-rung"));
  // Steps over pairs; a last option without a value is ignored, and so is an unknown option
  // together with its value.
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    if (a[i] == "--seconds") seconds = std::stoi(a[i + 1]);
    if (a[i] == "--rounds") rounds = std::stoi(a[i + 1]);
    if (a[i] == "--sizes") {
      // Replaces the default sizes instead of adding to them: "720" alone runs one size.
      heights.clear();
      std::stringstream ss(a[i + 1]);
      for (std::string t; std::getline(ss, t, ',');) heights.push_back(std::stoi(t));
    }
  }
  return orchestrate(seconds, rounds, heights, fixed);
}
