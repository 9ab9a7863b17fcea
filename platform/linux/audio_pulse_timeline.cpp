#include "platform/linux/audio_pulse_timeline.h"

#include <algorithm>
#include <cmath>

namespace platform::audio::pulse {

namespace {

constexpr double kRate = 48'000;
constexpr double kSmoothSeconds = 0.25;   // the distance is averaged over about this long
constexpr double kTakeBackSeconds = 0.5;  // a distance is taken back at 1/this per second
constexpr double kUnevenSeconds = 2;      // how unevenly pieces are stamped, learnt over about this long
// Stamps this even (a quarter of a millisecond on the average) keep to their
// course: a distance beyond the loop's reach is then taken at once.
constexpr double kEvenFrames = 12;
// The sink's rate is learnt from the distance over this long: four times the
// take-back, so that the two together settle without swinging past (a sink
// 0.5 % off leaves at most about 2 ms of distance on the way).
constexpr double kLearnSeconds = 4 * kTakeBackSeconds;

// Four-point cubic (Catmull-Rom) between x0 and x1 at f in [0, 1), kept within
// x0 and x1: next to a step (a hole, a stream run dry) the cubic swings past
// both, by up to an eighth of the step, and a loud sound would clip there. On
// smooth sound the bound costs nothing audible (at a 440 Hz peak the cubic
// rises above both neighbours by less than 0.05 %).
float hermite(float xm1, float x0, float x1, float x2, float f) {
  const float c1 = 0.5f * (x1 - xm1);
  const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
  const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
  const float v = ((c3 * f + c2) * f + c1) * f + x0;
  return std::clamp(v, std::min(x0, x1), std::max(x0, x1));
}

int16_t to_sample(float v) { return static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0f, 32767.0f))); }

}  // namespace

PlacedSamples::PlacedSamples(uint16_t channels) : channels_(channels ? channels : 1) {}

double PlacedSamples::next_place() const {
  const double pending = static_cast<double>(in_.size() / channels_) - t_;
  return static_cast<double>(start_) + static_cast<double>(out_frames()) + std::max(pending, 0.0) / step_;
}

PlacedSamples::Off PlacedSamples::off_course(double& error, size_t frames) {
  recent_[recent_at_] = error;
  recent_at_ = (recent_at_ + 1) % kWindow;
  recent_n_ = std::min(recent_n_ + 1, kWindow);
  const auto R = static_cast<double>(kReplaceFrames);
  // How unevenly the pieces before this one were stamped about the course:
  // their average until there are a few seconds of them, then over the last
  // few seconds. One odd stamp counts no more than a step would.
  const double uneven = uneven_;
  const double spread = std::min(std::abs(error - error_), static_cast<double>(kStepFrames));
  ++uneven_n_;
  uneven_ += std::max(1.0 / static_cast<double>(uneven_n_),
                      std::min(1.0, static_cast<double>(frames) / (kRate * kUnevenSeconds))) *
             (spread - uneven_);
  if (std::abs(error) <= R) return Off::kFollows;
  // Stamps that keep to their course: any distance beyond the loop's reach is
  // a step (a gap, samples stamped anew). So is one no uneven timing makes
  // (a stream corked and uncorked, a stall), and one after which the samples
  // would follow on only where the mix has passed them all.
  if (uneven <= kEvenFrames || std::abs(error) > static_cast<double>(kStepFrames) ||
      (error > 0 && taken_ && next_place() + static_cast<double>(frames) < static_cast<double>(*taken_)))
    return Off::kStep;
  // Within that, only a distance that most of the last pieces agree on: one
  // odd stamp costs nothing, the piece follows on.
  if (recent_n_ < kWindow) return Off::kFollows;
  std::array<double, kWindow> v = recent_;
  std::nth_element(v.begin(), v.begin() + kWindow / 2, v.end());
  const double median = v[kWindow / 2];
  if (std::abs(median) <= R || (median > 0) != (error > 0)) return Off::kFollows;
  error = median;
  return Off::kHeld;
}

void PlacedSamples::put(double at, const int16_t* samples, size_t frames) {
  if (frames == 0 || !std::isfinite(at)) return;
  bool fresh = !placed_ || prime_;
  prime_ = false;
  // A place the mix could not keep: the piece follows on from the samples before it.
  if (placed_ && taken_ && at > double(*taken_) + double(kMostAheadFrames)) at = next_place();
  if (placed_) {
    double error = at - next_place();
    const Off off = off_course(error, frames);
    if (off == Off::kFollows && std::abs(error) > static_cast<double>(kReplaceFrames)) {
      // An odd stamp: the piece follows on from the samples before it, and
      // tells the loop nothing.
    } else if (off == Off::kFollows) {
      const double seconds = static_cast<double>(frames) / kRate;
      error_ += std::min(1.0, seconds / kSmoothSeconds) * (error - error_);
      // A piece stamped ahead of the samples: the sink runs slower than the
      // timeline (fewer of its frames to a timeline frame), and the other way.
      drift_ =
          std::clamp(drift_ - error_ * seconds / (kRate * kTakeBackSeconds * kLearnSeconds), -kMostDrift, kMostDrift);
    } else {
      // Placed where it was rendered: the interpolation starts again there (the
      // two or three frames it still held are let go); the sink's rate stays.
      // A distance that held over the window is taken as the window says it,
      // not as this one piece's stamp does.
      if (off == Off::kHeld) at = next_place() + error;
      fresh = true;
      ++replaced_;
      for (size_t i = 0; i < recent_n_; ++i) recent_[i] -= error;
      const auto want = static_cast<int64_t>(std::llround(at));
      const int64_t end = start_ + static_cast<int64_t>(out_frames());
      if (want > end) {
        const auto gap = static_cast<size_t>(want - end);
        out_.resize(out_.size() + gap * channels_, 0);
        inserted_ += gap;
      } else if (want >= start_) {
        trim_out(static_cast<size_t>(end - want));
      } else {
        // Before all that is laid out: that came with an odd stamp and goes;
        // of this piece only what the mix has passed is late.
        trim_out(out_frames());
        out_.clear();
        head_ = 0;
        const int64_t mixed = taken_ ? std::max(*taken_, want) : want;
        start_ = mixed;
        const auto late = static_cast<size_t>(std::min<int64_t>(mixed - want, static_cast<int64_t>(frames)));
        dropped_ += late;
        frames -= late;
        if (samples) samples += late * channels_;
        if (frames == 0) {
          in_.clear();
          prime_ = true;  // the interpolation starts again with the next piece
          return;
        }
      }
    }
  } else {
    placed_ = true;
    start_ = static_cast<int64_t>(std::llround(at));
    if (taken_ && start_ < *taken_) {  // partly late already
      const auto late = static_cast<size_t>(std::min<int64_t>(*taken_ - start_, static_cast<int64_t>(frames)));
      dropped_ += late - static_cast<size_t>(std::clamp<int64_t>(-start_, 0, static_cast<int64_t>(late)));
      frames -= late;
      if (samples) samples += late * channels_;
      start_ += static_cast<int64_t>(late);
      if (frames == 0) {
        placed_ = false;
        return;
      }
    }
    out_.clear();
    head_ = 0;
  }
  if (fresh) {
    error_ = 0;
    // The frame before the first is taken as the first itself.
    in_.assign(channels_, 0.0f);
    if (samples)
      for (uint16_t c = 0; c < channels_; ++c) in_[c] = samples[c];
    t_ = 1;
  }
  step_ = 1 + std::clamp(drift_ - error_ / (kRate * kTakeBackSeconds), -kMostCorrection, kMostCorrection);
  const size_t at_in = in_.size();
  in_.resize(at_in + frames * channels_, 0.0f);
  if (samples)
    for (size_t i = 0; i < frames * channels_; ++i) in_[at_in + i] = samples[i];
  resample();
  if (out_frames() > kMostAheadFrames) {
    const size_t over = out_frames() - kMostAheadFrames;
    drop_front(over);
    start_ += static_cast<int64_t>(over);
    dropped_ += over;
  }
}

void PlacedSamples::resample() {
  const size_t n = in_.size() / channels_;
  if (n < 3) return;
  for (;;) {
    const auto i = static_cast<size_t>(t_);
    if (i < 1 || i + 2 >= n) break;
    const float f = static_cast<float>(t_ - static_cast<double>(i));
    const float* p = in_.data() + (i - 1) * channels_;
    for (uint16_t c = 0; c < channels_; ++c)
      out_.push_back(to_sample(hermite(p[c], p[channels_ + c], p[2 * channels_ + c], p[3 * channels_ + c], f)));
    t_ += step_;
  }
  // Keep the frame before the next place and everything after it.
  const auto keep_from = static_cast<size_t>(t_) - 1;
  if (keep_from > 0 && keep_from <= n) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(keep_from * channels_));
    t_ -= static_cast<double>(keep_from);
  }
}

void PlacedSamples::trim_out(size_t frames) {
  frames = std::min(frames, out_frames());
  out_.resize(out_.size() - frames * channels_);
  dropped_ += frames;
}

void PlacedSamples::drop_front(size_t frames) {
  head_ += std::min(frames, out_frames()) * channels_;
  if (head_ == out_.size()) {
    out_.clear();
    head_ = 0;
  } else if (head_ > 4096 && head_ * 2 > out_.size()) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

bool PlacedSamples::take(int64_t from, size_t frames, int32_t* sum) {
  taken_ = from + static_cast<int64_t>(frames);
  if (!placed_) return false;
  if (start_ < from) {
    const auto late = static_cast<size_t>(std::min<int64_t>(from - start_, static_cast<int64_t>(out_frames())));
    drop_front(late);
    // Samples rendered before the mix began are none of its sound.
    dropped_ += late - static_cast<size_t>(std::clamp<int64_t>(-start_, 0, static_cast<int64_t>(late)));
    // What had no samples there stays silent; the recording goes on after it.
    start_ = from;
  }
  const int64_t offset = start_ - from;
  if (offset >= static_cast<int64_t>(frames)) return false;
  const size_t n = std::min(out_frames(), frames - static_cast<size_t>(offset));
  const int16_t* p = out_.data() + head_;
  int32_t* to = sum + static_cast<size_t>(offset) * channels_;
  for (size_t i = 0; i < n * channels_; ++i) to[i] += p[i];
  drop_front(n);
  start_ += static_cast<int64_t>(n);
  return n > 0;
}

}  // namespace platform::audio::pulse
