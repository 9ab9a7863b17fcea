#pragma once
// One recording's samples placed on the mix's timeline by the instant the
// server rendered each of them into its sink's mix. The timeline counts 48,000 Hz frames of the
// system's monotonic clock from the mix's start; a recording counts frames of
// its sink's clock. Each piece that comes in says where its first frame was
// played; the samples follow one another from there, and the rate at which the
// recording's frames are laid out is corrected, without a break, so that the
// laid-out samples keep to those instants while the sink's clock runs off the
// system's (a few hundred ppm at most for real cards).
//
// The correction is a resampling by a four-point cubic (Hermite) interpolation
// at a rate set by the smoothed distance between where a piece was rendered and
// where the samples before it end: the sink's own rate, learnt from that
// distance over a few seconds, and the distance taken back at twice itself per
// second. So a sink up to kMostDrift off (0.6 %) is followed with no lasting
// distance, and the rate corrected by at most kMostCorrection (1 %).
// Resampling changes no sample abruptly, so it is silent on any material;
// moving single samples in quiet stretches would need quiet that a game's music
// need not have.
//
// A piece whose place lies more than kReplaceFrames from where the samples
// before it end, while the stamps keep evenly to their course, is placed
// where it was rendered instead. While they do not (a busy server times its
// fragments unevenly, by several milliseconds), one such piece follows on and
// costs nothing; the distance is taken only once most of the last pieces agree
// on it, or at once when it is too large for uneven timing, or when following
// on would put all the piece's samples where the mix has passed: a gap (the game's
// stream ran dry, the server stopped sending) leaves silence; a piece that
// belongs before samples not yet mixed takes their place (they came with an
// odd stamp). Samples whose place the mix has already passed are dropped, never
// moved later. A place the mix could not keep (more than kMostAheadFrames
// beyond what it has taken) is no true figure: that piece follows on from the
// samples before it. The sink's rate, once learnt, is kept through all of it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform::audio::pulse {

class PlacedSamples {
 public:
  // Stamps further off than this (6 ms) re-place a piece: at once while the
  // stamps keep evenly to their course; while the server times them unevenly
  // (a busy machine), when most of the last kWindow pieces agree on the
  // distance, or at once beyond kStepFrames (100 ms).
  static constexpr int64_t kReplaceFrames = 288;
  static constexpr int64_t kStepFrames = 4'800;
  static constexpr size_t kWindow = 9;
  // The most a sink's clock may run off the system's and be followed, and the
  // most the rate is corrected by.
  static constexpr double kMostDrift = 0.006;
  static constexpr double kMostCorrection = 0.01;
  // Samples laid out at most this far (2 s) ahead of the mix; more are dropped.
  static constexpr size_t kMostAheadFrames = 96'000;

  explicit PlacedSamples(uint16_t channels);

  // `frames` interleaved frames whose first was played at timeline position `at`
  // (frames, fractional). Null `samples`: a hole as long, played as silence.
  void put(double at, const int16_t* samples, size_t frames);
  // Adds what lies in [from, from + frames) to `sum` (interleaved, frames x
  // channels) and lets it go, with everything placed before it. True when
  // anything was added.
  bool take(int64_t from, size_t frames, int32_t* sum);
  // A piece came at timeline position `at` (the clock then); the mix waits only
  // for a recording that keeps giving.
  void heard(int64_t at) { heard_ = at; }
  const std::optional<int64_t>& last_heard() const { return heard_; }

  uint16_t channels() const { return channels_; }
  // Frames of silence put in gaps; frames dropped (too late, or taken over by
  // a later piece placed earlier); the rate in force (input frames per
  // timeline frame, 1 for none).
  uint64_t inserted() const { return inserted_; }
  uint64_t dropped() const { return dropped_; }
  // Pieces placed anew where they were rendered (a gap, a stamp off the course).
  uint64_t replaced() const { return replaced_; }
  double step() const { return step_; }
  // Where the next frame of the recording would be laid out (timeline frames).
  double next_place() const;
  // The place of the first frame laid out and not yet taken, and how many are.
  int64_t start() const { return start_; }
  size_t ready() const { return placed_ ? out_frames() : 0; }

 private:
  // How a piece's distance from where the samples before it end is taken:
  // followed on from (within the loop's reach, or odd), a step, or a distance
  // held over the window (`error` set to it).
  enum class Off { kFollows, kStep, kHeld };
  Off off_course(double& error, size_t frames);
  size_t out_frames() const { return (out_.size() - head_) / channels_; }
  void resample();
  void trim_out(size_t frames);  // drops frames from the end of what is laid out
  void drop_front(size_t frames);

  uint16_t channels_;
  bool placed_ = false, prime_ = false;
  // Laid out and waiting for the mix, from timeline position start_.
  std::vector<int16_t> out_;
  size_t head_ = 0;
  int64_t start_ = 0;
  // Input frames the interpolation still needs (the one before the next place and
  // the two after it), and the next place in them.
  std::vector<float> in_;
  double t_ = 0;
  double step_ = 1;
  double error_ = 0;   // smoothed, in timeline frames
  double uneven_ = 0;  // the pieces' smoothed distance from that, timeline frames
  uint64_t uneven_n_ = 0;
  double drift_ = 0;                      // how much faster than the timeline the sink's clock runs, learnt
  std::optional<int64_t> taken_;          // where the mix has taken up to
  std::array<double, kWindow> recent_{};  // the last pieces' distances, timeline frames
  size_t recent_at_ = 0, recent_n_ = 0;
  std::optional<int64_t> heard_;
  uint64_t inserted_ = 0, dropped_ = 0, replaced_ = 0;
};

}  // namespace platform::audio::pulse
