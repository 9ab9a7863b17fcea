#pragma once
// A private PulseAudio server for one test: its own runtime folder and socket,
// a null sink (and, when asked, a null source standing in for a capture card's
// input). The sink does not rewind: a recording restricted to one sink input
// would otherwise hear it only after the sink's whole rewind window. No other server is touched. The test process's PULSE_SERVER points at
// it while the object lives; players and tones for the "game" come with it.

#include <string>
#include <vector>

#include "testsupport/support.h"

namespace testsupport {

class PulseServer {
 public:
  struct Options {
    std::string sink = "test_out";
    // A null source: its name and description (empty: none).
    std::string source;
    std::string source_description;
  };
  explicit PulseServer(Options options);
  PulseServer() : PulseServer(Options{}) {}
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // False when pulseaudio is missing or the server did not come up in time.
  bool ready() const { return ready_; }
  std::string why_not() const { return why_not_; }
  // "unix:<dir>/native"
  std::string address() const;
  // For children that talk to the server.
  std::map<std::string, std::string> env() const;
  const fs::path& dir() const { return dir_.path(); }

  // Writes one second of a stereo 16-bit 48 kHz sine (amplitude `amplitude`) and
  // starts a player of it, looped, as a child of the test: a shell whose own
  // child is pacat, so the player's sound comes from a descendant of its pid.
  std::unique_ptr<Child> play_tone(double hz, int amplitude, const std::string& name);
  // The tone file alone, and the shell line that plays it looped.
  fs::path write_tone(double hz, int amplitude, const std::string& name);
  static std::string player_line(const fs::path& tone);

 private:
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  bool ready_ = false;
  std::string why_not_;
  std::string saved_server_;
  bool had_server_ = false;
};

// The power of `hz` in interleaved stereo samples (left channel), Goertzel.
double tone_power(const std::vector<int16_t>& stereo, double hz, double rate = 48'000);

}  // namespace testsupport
