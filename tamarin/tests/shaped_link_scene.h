#pragma once
// For the whole-stream tests with a window as the source: the token bucket the
// shaped-link tests put on the loopback device of their own network namespace,
// the course of operating points, and the game the stream captures (a window on
// an X server of the test's, owned by a process of the test's, repainted every
// frame: with fresh noise for the shaped links, so the encoder sends what it is
// asked for).

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.h"
#include "platform/fake/x11_client.h"
#include "tamarin/session.h"
#include "tamarin/src/adapt/decide.h"
#include "testsupport/netns.h"
#include "testsupport/support.h"

namespace tamarin::testing {

using namespace std::chrono_literals;

inline bool tc(std::vector<std::string> args, std::string* err) {
  args.insert(args.begin(), "tc");
  auto r = testsupport::run(args, 10s);
  if (r.status != 0 && err) *err = r.out + r.err;
  return r.status == 0;
}

inline const std::vector<std::string> kUnshape = {"qdisc", "del", "dev", "lo", "root"};

// An uplink bottleneck: the same token bucket on the loopback device, but only
// for what the engine sends. The far end's RTCP (its receiver reports, resend
// requests and keyframe requests) and the TCP of the site and the browser's
// driver pass beside it, as they would on their own downlink: a single bucket
// for both directions would queue and drop the very reports the tuner steers
// by, which no real uplink does. RTCP is told by its packet type (201-207 in
// the second byte of the UDP payload, in the clear in SRTCP too; RFC 5761);
// RTP payload types stay below, and the engine's own sender reports (200) wait
// in the bucket with its media, so the round trip they measure holds the queue.
inline std::vector<std::vector<std::string>> uplink_shape(const std::string& rate, const std::string& burst,
                                                          const std::string& latency) {
  std::vector<std::vector<std::string>> commands = {
      {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1", "r2q", "100000"},
      {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit"},
      {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", "10gbit"},
      {"qdisc", "add", "dev", "lo", "parent", "1:2", "handle", "20:", "tbf", "rate", rate, "burst", burst, "latency",
       latency},
  };
  // The same three UDP rules for each IP version; `at` is the RTCP packet type's
  // offset from the IP header (a 20- or 40-byte header, then 8 bytes of UDP).
  int prio = 0;
  for (const auto& [protocol, match, at] :
       {std::array<std::string, 3>{"ip", "ip", "29"}, std::array<std::string, 3>{"ipv6", "ip6", "49"}}) {
    auto udp = [&](std::initializer_list<std::string> more, const std::string& flow) {
      std::vector<std::string> c = {
          "filter", "add",   "dev", "lo",       "parent", "1:",  "protocol", protocol, "prio", std::to_string(++prio),
          "u32",    "match", match, "protocol", "17",     "0xff"};
      c.insert(c.end(), more);
      c.insert(c.end(), {"flowid", flow});
      return c;
    };
    commands.push_back(udp({"match", "u8", "0xc8", "0xff", "at", at}, "1:2"));  // sender reports: in the bucket
    commands.push_back(udp({"match", "u8", "0xc8", "0xf8", "at", at}, "1:1"));  // the rest of RTCP: beside it
    commands.push_back(udp({}, "1:2"));                                         // all other UDP: in the bucket
  }
  return commands;
}

// Runs each tc command in turn; on a failure the ones before are undone.
inline bool tc(const std::vector<std::vector<std::string>>& commands, std::string* err) {
  for (const auto& c : commands)
    if (!tc(c, err)) {
      tc(kUnshape, nullptr);
      return false;
    }
  return true;
}

// The points the status record showed, one entry per change.
struct Course {
  std::vector<std::pair<double, Point>> points;
  void note(double t, const Snapshot& s) {
    if (!s.operating) return;
    if (points.empty() || !(points.back().second == *s.operating)) points.emplace_back(t, *s.operating);
  }
  std::string text() const {
    std::string out;
    for (auto& [t, p] : points) out += std::to_string(int(t)) + " s: " + autotune::point_text(p) + "\n";
    return out;
  }
};

// What a game's window is: its size, the X screen it is on, and how each of its
// pictures is painted (once every `period`).
struct GameSpec {
  int width = 1280;
  int height = 720;
  std::string screen = "1280x800x24";
  std::string title = "noisy game";
  std::function<void(platform::fake::X11TestWindow&, uint64_t)> paint;
  std::chrono::microseconds period{16'000};
};

// Paints picture after picture, one every period (or as fast as it can when a
// picture takes longer).
class Painter {
 public:
  Painter(platform::fake::X11TestWindow& w, const GameSpec& spec)
      : thread_([this, &w, paint = spec.paint, period = spec.period] {
          auto next = std::chrono::steady_clock::now();
          for (uint64_t n = 0; !stop_; ++n) {
            paint(w, n);
            next += period;
            const auto now = std::chrono::steady_clock::now();
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The X server, a process standing for the game and its window, painted as the
// spec says. Check ok() (or why_not()) before use.
class Game {
 public:
  Game(std::chrono::seconds lifetime, GameSpec spec) : x_(spec.screen) {
    if (!x_.ok()) {
      why_not_ = "no X server";
      return;
    }
    setenv("DISPLAY", x_.display().c_str(), 1);
    // No sound server: the stream goes on without the game's sound.
    setenv("PULSE_SERVER", ("unix:" + (runtime_.path() / "no-sound-server").string()).c_str(), 1);
    platform::capture::set_capture_system(platform::capture::open_x11_capture(x_.display()));
    game_ = std::make_unique<testsupport::Child>(std::vector<std::string>{"sleep", std::to_string(lifetime.count())});
    const auto exe = "/proc/" + std::to_string(game_->pid()) + "/exe";
    if (!testsupport::eventually(
            [&] {
              std::error_code ec;
              return std::filesystem::read_symlink(exe, ec).filename() == "sleep";
            },
            10s)) {
      why_not_ = "the game's process did not start";
      return;
    }
    platform::fake::X11TestWindow::Options wo;
    wo.width = spec.width;
    wo.height = spec.height;
    wo.title = spec.title;
    wo.pid = static_cast<uint32_t>(game_->pid());
    window_ = std::make_unique<platform::fake::X11TestWindow>(x_.display(), wo);
    if (!window_->ok()) {
      why_not_ = "the game's window did not open";
      return;
    }
    painter_ = std::make_unique<Painter>(*window_, spec);
    info_.exe_path = exe;
    info_.title = wo.title;
    info_.hwnd = static_cast<platform::windows::HWND>(window_->id());
    info_.pid = wo.pid;
    info_.width = wo.width;
    info_.height = wo.height;
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& why_not() const { return why_not_; }
  SourceResolver resolver() const {
    return [info = info_] { return base::Result<CaptureSource>(info); };
  }

 private:
  testsupport::Xvfb x_;
  testsupport::TempDir runtime_;
  std::unique_ptr<testsupport::Child> game_;
  std::unique_ptr<platform::fake::X11TestWindow> window_;
  std::unique_ptr<Painter> painter_;
  WindowInfo info_;
  bool ok_ = false;
  std::string why_not_;
};

// The shaped-link tests' game: a 1280x720 window repainted every frame with
// fresh noise, so the encoder sends what it is asked for.
class NoisyGame : public Game {
 public:
  explicit NoisyGame(std::chrono::seconds lifetime)
      : Game(lifetime,
             GameSpec{.paint = [](platform::fake::X11TestWindow& w, uint64_t n) { w.put_noisy_picture(n); }}) {}
};

}  // namespace tamarin::testing
