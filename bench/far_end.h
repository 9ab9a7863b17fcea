#pragma once
// What the whole-run benchmarks share: child processes with pipes, the child
// that paints the benchmark's window, and a far
// end of our own WebRTC stack that runs in its own process (so its CPU and
// memory are not counted with the engine's) and answers offers line by line.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/fake/net.h"
#include "platform/fake/x11_client.h"
#include "platform/net.h"
#include "tamarin/publish/publisher.h"

namespace bench {

using base::json::Json;

// ---------------------------------------------------------------- children

struct Proc {
  pid_t pid = -1;
  FILE* in = nullptr;   // its stdin
  FILE* out = nullptr;  // its stdout
};

inline Proc spawn(const std::vector<std::string>& args, const std::string& display) {
  int to[2], from[2];
  if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to[0], 0);
    dup2(from[1], 1);
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(to[0]);
  close(from[1]);
  return Proc{pid, fdopen(to[1], "w"), fdopen(from[0], "r")};
}

inline std::string read_line(FILE* f) {
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF && c != '\n';) s.push_back(char(c));
  return s;
}

// Closes its stdin and waits for it; its CPU (children's rusage) is returned.
inline double finish(Proc& p) {
  if (p.in) std::fclose(p.in);
  p.in = nullptr;
  int status = 0;
  rusage u{};
  wait4(p.pid, &status, 0, &u);
  if (p.out) std::fclose(p.out);
  p.out = nullptr;
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

inline std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---------------------------------------------------------------- far end

inline rtc::MediaEngine far_engine() {
  rtc::MediaEngine m;
  (void)m.register_codec({tamarin::h264_capability(), tamarin::kH264PayloadType}, rtc::MediaKind::video);
  (void)m.register_codec({tamarin::opus_capability(), tamarin::kOpusPayloadType}, rtc::MediaKind::audio);
  m.register_feedback({"nack", ""}, rtc::MediaKind::video);
  m.register_feedback({"nack", "pli"}, rtc::MediaKind::video);
  return m;
}

// Answers each offer line on stdin with an answer line; ends when stdin closes.
inline int run_far_end() {
  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  auto rt = *rtc::Runtime::create(2, "far-rt");
  rtc::Api api(far_engine(), rtc::InterceptorRegistry{}, settings);
  auto pc = *api.new_peer_connection(rtc::Configuration{}, rt);
  for (;;) {
    std::string line = read_line(stdin);
    if (line.empty()) break;
    Json offer = Json::parse(line);
    (void)pc->set_remote_description(*rtc::SessionDescription::offer(offer["sdp"].get<std::string>()));
    auto a = pc->create_answer();
    auto gathered = pc->gathering_complete_promise();
    (void)pc->set_local_description(*a);
    gathered.wait_for(std::chrono::seconds(5));
    std::printf("%s\n", Json{{"sdp", pc->local_description()->sdp()}}.dump().c_str());
    std::fflush(stdout);
  }
  (void)pc->close();
  return 0;
}

// The painting child: a window of its own (its id on stdout), repainted 60
// times a second with a moving picture until its stdin closes.
inline int run_painter(int w, int h) {
  platform::fake::X11TestWindow::Options o;
  o.width = w;
  o.height = h;
  o.title = "benchmark window";
  o.pid = uint32_t(getpid());
  platform::fake::X11TestWindow win("", o);
  if (!win.ok()) return 1;
  std::printf("%lld\n", static_cast<long long>(win.id()));
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread watch([&] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    stop = true;
  });
  auto next = std::chrono::steady_clock::now();
  for (uint64_t n = 0; !stop.load(); ++n) {
    win.put_picture(n);
    next += std::chrono::microseconds(1'000'000 / 60);
    std::this_thread::sleep_until(next);
  }
  watch.join();
  return 0;
}

// A far end in a child process; answer(offer) gives its answer.
struct FarEnd {
  Proc proc = spawn({self_exe(), "--far"}, "");
  std::string answer(const std::string& offer) {
    std::fprintf(proc.in, "%s\n", Json{{"sdp", offer}}.dump().c_str());
    std::fflush(proc.in);
    return Json::parse(read_line(proc.out))["sdp"].get<std::string>();
  }
  ~FarEnd() { finish(proc); }
};

}  // namespace bench
