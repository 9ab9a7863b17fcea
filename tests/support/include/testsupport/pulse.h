#pragma once
// A private sound server for one test: PulseAudio, or PipeWire with its
// PulseAudio server and WirePlumber (on a private session bus). Its own
// runtime folder and socket, a null sink (and, when asked, a null source
// standing in for a capture card's input). On PulseAudio the sink does not
// rewind unless asked to. No other server is touched. The test process's
// PULSE_SERVER points at it while the object lives; players and tones for the
// "game" come with it. The whole server runs in one process group, killed
// with the object.

#include <string>
#include <vector>

#include "testsupport/support.h"

namespace testsupport {

class PulseServer {
 public:
  enum class Kind { PulseAudio, PipeWire };
  struct Options {
    std::string sink = "test_out";
    // A null source: its name and description (empty: none).
    std::string source;
    std::string source_description;
    Kind kind = Kind::PulseAudio;
    bool rewinds = false;  // PulseAudio's null sink rewinds
  };
  explicit PulseServer(Options options);
  PulseServer() : PulseServer(Options{}) {}
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False when the server's programs are missing or it did not come up in time.
  bool ready() const { return ready_; }
  std::string why_not() const { return why_not_; }
  Kind kind() const { return o_.kind; }
  // "unix:<dir>/native"
  std::string address() const;
  // For children that talk to the server (pulse clients and native PipeWire ones).
  std::map<std::string, std::string> env() const;
  const fs::path& dir() const { return dir_.path(); }

  // Stops the whole server (its sinks and sources go with it).
  void stop();
  // Starts it again on the same socket, with the sinks and sources it had.
  bool start();
  // Another null sink, in `channel_map` (e.g. "mono", "front-left,front-right").
  bool add_sink(const std::string& name, const std::string& channel_map);
  // Takes the null source away, or puts it back.
  bool unplug_source();
  bool plug_source();
  // pactl against this server.
  RunResult pactl(std::vector<std::string> args) const;

  // Writes one second of a stereo 16-bit 48 kHz sine (amplitude `amplitude`) and
  // starts a player of it, looped, as a child of the test: a shell whose own
  // child is pacat, so the player's sound comes from a descendant of its pid.
  std::unique_ptr<Child> play_tone(double hz, int amplitude, const std::string& name);
  // The tone file alone, and the shell line that plays it looped (to `sink`
  // when given, else to the server's own sink).
  fs::path write_tone(double hz, int amplitude, const std::string& name);
  static std::string player_line(const fs::path& tone, const std::string& sink = "");
  // A shell line that plays the tone, looped, through a native PipeWire client (pw-play).
  std::string native_player_line(double hz, int amplitude, const std::string& name);

 private:
  bool launch();
  bool load_sink(const std::string& name, const std::string& channel_map);

  Options o_;
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::vector<std::pair<std::string, std::string>> extra_sinks_;
  std::string source_module_;
  bool source_plugged_ = true;
  bool ready_ = false;
  std::string why_not_;
  std::string saved_server_;
  bool had_server_ = false;
};

// The power of `hz` in interleaved stereo samples (left channel), Goertzel.
double tone_power(const std::vector<int16_t>& stereo, double hz, double rate = 48'000);

}  // namespace testsupport
