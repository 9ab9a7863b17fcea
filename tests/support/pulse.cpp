/*
 * Runs a private PulseAudio or PipeWire server in a temporary folder and makes tones to play
 * through it. Starting launches the daemon, waits until pactl gets an answer on the socket, then
 * creates the null sinks and the optional source. Sinks added later and the plugged state of the
 * source are remembered, so a restart builds the same set again. The players are shell lines that
 * loop a generated tone, and a separate function measures how much of one frequency a recording
 * holds.
 */
#include "testsupport/pulse.h"

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace testsupport {

namespace {

std::string quoted(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// A missing program sets why_not_ and starts nothing. Otherwise PULSE_SERVER is changed for the
// whole test process, so that clients in it reach this server. The result of start() is not passed
// on here, so a caller has to look at the state afterwards.
PulseServer::PulseServer(Options o) : o_(std::move(o)) {
  if (o_.kind == Kind::PulseAudio && (!have_program("pulseaudio") || !have_program("pacat"))) {
    why_not_ = "pulseaudio or pacat is missing";
    return;
  }
  if (o_.kind == Kind::PipeWire) {
    for (const char* p : {"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pacat", "pw-play"})
      if (!have_program(p)) {
        why_not_ = std::string(p) + " is missing (the PipeWire tests need pipewire, pipewire-pulse and wireplumber)";
        return;
      }
  }
  if (!have_program("pactl")) {
    why_not_ = "pactl is missing";
    return;
  }
  if (const char* s = std::getenv("PULSE_SERVER")) {
    had_server_ = true;
    saved_server_ = s;
  }
  ::setenv("PULSE_SERVER", address().c_str(), 1);
  start();
}

PulseServer::~PulseServer() {
  stop();
  if (had_server_)
    ::setenv("PULSE_SERVER", saved_server_.c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

void PulseServer::stop() {
  if (!daemon_) return;
  daemon_->kill_group(15);
  if (!daemon_->wait(std::chrono::seconds(3))) {
    daemon_->kill_group(9);
    (void)daemon_->wait(std::chrono::seconds(5));
  }
  // The group's other members (the bus, WirePlumber) may outlive the shell that led it.
  ::kill(-daemon_->pid(), SIGKILL);
  daemon_.reset();
  std::error_code ec;
  // The next launch waits for these paths to appear. Left behind, they would end its waits before
  // the new daemons are listening.
  fs::remove(dir_.path() / "native", ec);
  fs::remove(dir_.path() / "bus", ec);
  fs::remove_all(dir_.path() / "xdg", ec);
  ready_ = false;
}

bool PulseServer::start() {
  // A busy machine now and then leaves a fresh PipeWire without its PulseAudio
  // socket until WirePlumber's own 20 s timeout, or without its sinks; a later
  // launch comes up.
  stop();
  // The first round needs no stop() since one has just run. After a third failure the last daemon
  // stays in daemon_ until the next stop().
  for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
    if (attempt > 0) stop();
    ready_ = launch();
  }
  return ready_;
}

bool PulseServer::launch() {
  const fs::path d = dir_.path();
  const std::string socket = (d / "native").string();
  Child::Options opts;
  opts.env = {{"PULSE_RUNTIME_PATH", d.string()},
              {"HOME", d.string()},
              {"XDG_CONFIG_HOME", (d / "config").string()},
              {"XDG_STATE_HOME", (d / "state").string()}};
  // The constructor put PULSE_SERVER in this process's environment, from which the daemon would
  // inherit it.
  opts.unset_env = {"PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"};
  std::vector<std::string> argv;
  if (o_.kind == Kind::PulseAudio) {
    argv = {"pulseaudio",
            "-n",
            "--daemonize=no",
            "--exit-idle-time=-1",
            "--use-pid-file=no",
            "--disable-shm=yes",
            "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
  } else {
    fs::create_directories(d / "xdg");
    ::chmod((d / "xdg").c_str(), 0700);
    opts.env["XDG_RUNTIME_DIR"] = (d / "xdg").string();
    // One shell leads the group: the bus first (WirePlumber exits without one),
    // then PipeWire, then its policy and its PulseAudio server.
    const std::string bus = "unix:path=" + (d / "bus").string();
    const std::string wire = (d / "xdg" / "pipewire-0").string();
    // Each wait loop gives up after 200 rounds of 0.05 s, about 10 s, and the script goes on
    // regardless. The final wait keeps the shell alive as leader of the group, which is the
    // process that running() looks at.
    argv = {"sh", "-c",
            "dbus-daemon --session --nofork --address=" + quoted(bus) +
                " & "
                "export DBUS_SESSION_BUS_ADDRESS=" +
                quoted(bus) +
                "; "
                "i=0; while [ ! -S " +
                quoted((d / "bus").string()) +
                " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                "pipewire & "
                "i=0; while [ ! -e " +
                quoted(wire) +
                " ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done; "
                "wireplumber & pipewire-pulse & wait"};
  }
  daemon_ = std::make_unique<Child>(argv, opts);
  // Up when a client can list its sinks.
  bool up = eventually(
      [&] {
        // The cheap checks come first, as a pactl call may take up to 5 s.
        if (!daemon_->running()) return false;
        if (!fs::exists(d / "native")) return false;
        return pactl({"info"}).status == 0;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50));
  if (!up) {
    why_not_ = "the test's sound server did not come up: " + daemon_->stderr_text();
    return false;
  }
  // A server that has just come up may refuse its first modules for a moment
  // (on two busy cores, for several of pactl's 5 s calls).
  auto soon = [](const std::function<bool()>& step) {
    return eventually(step, std::chrono::seconds(20), std::chrono::milliseconds(100));
  };
  bool ok = soon([&] { return load_sink(o_.sink, ""); });
  // A fresh server knows none of the sinks added earlier, so they are loaded again. After one
  // failure the rest are not tried.
  for (auto& [name, map] : extra_sinks_) ok = ok && soon([&, n = name, m = map] { return load_sink(n, m); });
  // A source that was unplugged before a restart stays unplugged.
  if (ok && !o_.source.empty() && source_plugged_) ok = plug_source();
  // Ready when the sink is listed and is the default.
  ok = ok && soon([&] {
         if (pactl({"set-default-sink", o_.sink}).status != 0) return false;
         auto r = pactl({"list", "short", "sinks"});
         return r.status == 0 && r.out.find(o_.sink) != std::string::npos;
       });
  if (!ok) why_not_ = "the test's sound server would not make its sinks: " + daemon_->stderr_text();
  return ok;
}

RunResult PulseServer::pactl(std::vector<std::string> args) const {
  // Naming the server outright makes the call independent of PULSE_SERVER in the environment.
  args.insert(args.begin(), {"pactl", "--server=" + address()});
  return run(std::move(args), std::chrono::seconds(5));
}

bool PulseServer::load_sink(const std::string& name, const std::string& channel_map) {
  std::string args = "sink_name=" + name + " rate=48000";
  if (!channel_map.empty()) {
    // Channels are counted by commas: "front-left,front-right" has one, which gives channels=2.
    size_t channels = 1 + size_t(std::count(channel_map.begin(), channel_map.end(), ','));
    args += " channels=" + std::to_string(channels) + " channel_map=" + channel_map;
  }
  if (o_.kind == Kind::PulseAudio) args += o_.rewinds ? " norewinds=0" : " norewinds=1";
  return pactl({"load-module", "module-null-sink", args}).status == 0;
}

bool PulseServer::add_sink(const std::string& name, const std::string& channel_map) {
  // Recorded before loading, so the next launch makes the sink even if this attempt fails.
  extra_sinks_.emplace_back(name, channel_map);
  return load_sink(name, channel_map);
}

// PulseAudio has a null source module. For PipeWire a null sink is given a source media class
// instead, so it is listed among the sources.
bool PulseServer::plug_source() {
  RunResult r;
  if (o_.kind == Kind::PulseAudio)
    r = pactl({"load-module", "module-null-source",
               "source_name=" + o_.source + " rate=48000 description=\"" + o_.source_description + "\""});
  else
    r = pactl({"load-module", "module-null-sink",
               "sink_name=" + o_.source + " rate=48000 media.class=Audio/Source/Virtual device.description=\"" +
                   o_.source_description + "\""});
  if (r.status != 0) return false;
  // pactl prints the index of the new module, which unplug_source() needs; "23\n" becomes "23".
  source_module_ = r.out.substr(0, r.out.find_first_of("\r\n"));
  source_plugged_ = true;
  return eventually(
      [&] {
        auto l = pactl({"list", "short", "sources"});
        // The tab ends the name column, so a longer name that merely begins with this one does not
        // match.
        return l.status == 0 && l.out.find(o_.source + "\t") != std::string::npos;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
}

bool PulseServer::unplug_source() {
  if (source_module_.empty()) return false;
  source_plugged_ = false;
  return pactl({"unload-module", source_module_}).status == 0;
}

std::string PulseServer::address() const { return "unix:" + (dir_.path() / "native").string(); }

std::map<std::string, std::string> PulseServer::env() const {
  std::map<std::string, std::string> e = {{"PULSE_SERVER", address()}, {"HOME", dir_.path().string()}};
  // Native PipeWire clients such as pw-play find the server's socket through this folder.
  if (o_.kind == Kind::PipeWire) e["XDG_RUNTIME_DIR"] = (dir_.path() / "xdg").string();
  return e;
}

// Writes one second of 16-bit stereo at 48 kHz, 192,000 bytes, with the same sample in both
// channels. A whole number of hertz completes its last cycle exactly at the end, so the file loops
// without a click. The amplitude must fit in 16 bits, at most 32767.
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

// Without a sink name pacat plays to the default sink, which launch() sets to o_.sink.
std::string PulseServer::player_line(const fs::path& tone, const std::string& sink) {
  // The feeding loop ends with the player (cat fails on the closed pipe).
  return "while cat " + quoted(tone.string()) +
         "; do :; done | pacat --rate=48000 --channels=2 --format=s16le --latency-msec=40" +
         (sink.empty() ? std::string() : " --device=" + sink);
}

std::string PulseServer::native_player_line(double hz, int amplitude, const std::string& name) {
  // Ten seconds of the tone as a WAV file (pw-play reads files through libsndfile).
  std::string one = read_file(write_tone(hz, amplitude, name));
  std::string pcm;
  for (int i = 0; i < 10; ++i) pcm += one;
  // Little-endian bytes whatever the host: 48,000 is 0xBB80, so four bytes come out as 80 BB 00
  // 00.
  auto le = [](uint32_t v, int n) {
    std::string b;
    for (int i = 0; i < n; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
    return b;
  };
  // The RIFF size leaves out its own first eight bytes, so it is the 44-byte header less 8, plus
  // the samples: 36 + 1,920,000 = 1,920,036. A frame is 4 bytes, hence 192,000 bytes a second.
  std::string wav = "RIFF" + le(uint32_t(36 + pcm.size()), 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) +
                    le(48'000, 4) + le(48'000 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(uint32_t(pcm.size()), 4) +
                    pcm;
  auto file = dir_.path() / (name + ".wav");
  write_file(file, wav);
  return "while pw-play --target=" + o_.sink + " --latency=40ms " + quoted(file.string()) + "; do :; done";
}

// The tone lasts as long as the returned Child, whose destruction kills the shell and its pipeline
// together.
std::unique_ptr<Child> PulseServer::play_tone(double hz, int amplitude, const std::string& name) {
  Child::Options opts;
  opts.env = env();
  return std::make_unique<Child>(std::vector<std::string>{"sh", "-c", player_line(write_tone(hz, amplitude, name))},
                                 opts);
}

// Goertzel's algorithm on the left channel only: a two-term recurrence gives the squared size of
// one frequency bin without a full transform. Dividing by n twice makes the result independent of
// length, so a sine of amplitude A over whole cycles gives about A²/4, or 16,000,000 for 8000.
// Empty input gives 0.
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
