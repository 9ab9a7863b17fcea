#include "testsupport/pulse.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace testsupport {

PulseServer::PulseServer(Options o) {
  if (!have_program("pulseaudio") || !have_program("pacat")) {
    why_not_ = "pulseaudio or pacat is missing";
    return;
  }
  std::string socket = (dir_.path() / "native").string();
  std::vector<std::string> argv = {"pulseaudio",
                                   "-n",
                                   "--daemonize=no",
                                   "--exit-idle-time=-1",
                                   "--use-pid-file=no",
                                   "--disable-shm=yes",
                                   "--load=module-null-sink sink_name=" + o.sink + " rate=48000 norewinds=1"};
  if (!o.source.empty())
    argv.push_back("--load=module-null-source source_name=" + o.source + " rate=48000 description=\"" +
                   o.source_description + "\"");
  argv.push_back("--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1");
  Child::Options opts;
  opts.env = {{"PULSE_RUNTIME_PATH", dir_.path().string()}, {"HOME", dir_.path().string()},
              {"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
  opts.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"};
  daemon_ = std::make_unique<Child>(argv, opts);
  if (const char* s = std::getenv("PULSE_SERVER")) {
    had_server_ = true;
    saved_server_ = s;
  }
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  // Up when a client can list its sinks.
  ready_ = eventually(
      [&] {
        if (!daemon_->running()) return false;
        auto r = run({"pactl", "--server=" + address(), "list", "short", "sinks"}, std::chrono::seconds(5));
        return r.status == 0 && r.out.find(o.sink) != std::string::npos;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(100));
  if (!ready_) why_not_ = "the test's PulseAudio did not come up: " + daemon_->stderr_text();
}

PulseServer::~PulseServer() {
  if (daemon_) daemon_->kill_group(15);
  if (daemon_) (void)daemon_->wait(std::chrono::seconds(5));
  if (had_server_)
    ::setenv("PULSE_SERVER", saved_server_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

std::string PulseServer::address() const { return "unix:" + (dir_.path() / "native").string(); }

std::map<std::string, std::string> PulseServer::env() const {
  return {{"PULSE_SERVER", address()}, {"HOME", dir_.path().string()}};
}

fs::path PulseServer::write_tone(double hz, int amplitude, const std::string& name) {
  auto file = dir_.path() / (name + ".raw");
  std::string bytes(48'000 * 4, '\0');
  for (int i = 0; i < 48'000; ++i) {
    auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 48'000.0)));
    std::memcpy(&bytes[size_t(i) * 4], &v, 2);
    std::memcpy(&bytes[size_t(i) * 4 + 2], &v, 2);
  }
  write_file(file, bytes);
  return file;
}

std::string PulseServer::player_line(const fs::path& tone) {
  return "while :; do cat '" + tone.string() + "'; done | pacat --rate=48000 --channels=2 --format=s16le --latency-msec=40";
}

std::unique_ptr<Child> PulseServer::play_tone(double hz, int amplitude, const std::string& name) {
  Child::Options opts;
  opts.env = env();
  return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", player_line(write_tone(hz, amplitude, name))},
                                 opts);
}

double tone_power(const std::vector<int16_t>& stereo, double hz, double rate) {
  double k = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  size_t n = stereo.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    double s = stereo[i * 2] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  double p = s1 * s1 + s2 * s2 - k * s1 * s2;
  return n ? p / double(n) / double(n) : 0.0;
}

}  // namespace testsupport
