/*
 * Works out a table of gains once, then applies it to blocks of interleaved float samples. The
 * constructor matches the two channel maps by raw position number, picks the input channels that
 * count and stores one row of weights per output channel. Applying only reads that table, so
 * blocks can be folded one after another with nothing carried between them.
 */
#include "platform/linux/audio_pulse_downmix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace platform::audio::pulse {

namespace {

constexpr float kSide = 0.70710678f;

struct Weights {
  float left = 0, right = 0;
};

// A channel map's position as the number the server sent. The protocol carries
// 0-255, more than the enumeration holds, so the slot is read as its
// underlying integer and never loaded as a position that does not exist.
int position_at(const pa_channel_map& m, unsigned i) {
  std::underlying_type_t<pa_channel_position_t> raw;
  static_assert(sizeof raw == sizeof m.map[i]);
  std::memcpy(&raw, &m.map[i], sizeof raw);
  return static_cast<int>(raw);
}

Weights weights_of(int position) {
  // Tested before the cast, so that the switch sees only numbers below the enumeration's end.
  if (position < 0 || position >= PA_CHANNEL_POSITION_MAX) return {0.5f, 0.5f};  // unknown: auxiliary
  switch (static_cast<pa_channel_position_t>(position)) {
    case PA_CHANNEL_POSITION_MONO:
      return {1, 1};
    case PA_CHANNEL_POSITION_FRONT_LEFT:
      return {1, 0};
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
      return {0, 1};
    case PA_CHANNEL_POSITION_FRONT_CENTER:
    case PA_CHANNEL_POSITION_REAR_CENTER:
    case PA_CHANNEL_POSITION_TOP_CENTER:
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
      return {kSide, kSide};
    case PA_CHANNEL_POSITION_LFE:
      return {0, 0};
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
      // The product is 0.5: the far side gets half of what the near side gets.
      return {1, kSide * kSide};
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
      return {kSide * kSide, 1};
    case PA_CHANNEL_POSITION_REAR_LEFT:
    case PA_CHANNEL_POSITION_SIDE_LEFT:
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return {kSide, 0};
    case PA_CHANNEL_POSITION_REAR_RIGHT:
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return {0, kSide};
    default:  // auxiliary channels
      return {0.5f, 0.5f};
  }
}

bool has(const pa_channel_map& m, int position) {
  for (unsigned i = 0; i < m.channels; ++i)
    if (position_at(m, i) == position) return true;
  return false;
}

}  // namespace

Downmix::Downmix(const pa_channel_map& sink, const pa_channel_map& stream, uint16_t out_channels, bool pipewire)
    : in_(sink.channels), out_(out_channels), w_(size_t(out_channels) * sink.channels, 0.0f) {
  std::vector<bool> kept(in_, false);
  bool any = false;
  // Sets the channel's own mark and gathers it into the overall answer in one expression.
  for (uint16_t i = 0; i < in_; ++i) any |= kept[i] = has(stream, position_at(sink, i));
  const bool folded = !any;  // the server folded the stream into channels it does not have
  if (folded) std::fill(kept.begin(), kept.end(), true);
  std::vector<Weights> w(in_);
  float sum_l = 0, sum_r = 0;
  for (uint16_t i = 0; i < in_; ++i) {
    // A skipped channel keeps zero weights and stays out of the sums, so it does not lower the
    // others: stereo on a 5.1 sink leaves a left sum of 1.
    if (!kept[i]) continue;
    w[i] = weights_of(position_at(sink, i));
    sum_l += w[i].left;
    sum_r += w[i].right;
  }
  float gain = folded && pipewire && in_ == 1 && stream.channels >= 2 ? kSide : 1.0f;
  for (uint16_t i = 0; i < in_; ++i) {
    // With all of 5.1 kept the left sum is 1 + 0.707 + 0.707 = 2.414, so front left gets 0.414,
    // rear left and centre 0.293 each. A side that nothing feeds has a zero sum and stays silent
    // instead of dividing by zero.
    float l = sum_l > 0 ? w[i].left / sum_l : 0, r = sum_r > 0 ? w[i].right / sum_r : 0;
    if (out_ == 1) {
      w_[i] = gain * (l + r) / 2;
    } else {
      w_[i] = gain * l;
      w_[size_t(in_) + i] = gain * r;
    }
  }
}

void Downmix::apply(const float* in, size_t frames, std::vector<int16_t>& out) const {
  size_t at = out.size();
  out.resize(at + frames * out_);
  int16_t* to = out.data() + at;
  for (size_t f = 0; f < frames; ++f) {
    const float* frame = in + f * in_;
    for (uint16_t o = 0; o < out_; ++o) {
      const float* row = w_.data() + size_t(o) * in_;
      float v = 0;
      for (uint16_t i = 0; i < in_; ++i)
        if (row[i] != 0) v += row[i] * frame[i];  // a left-out channel's NaN or infinity does not count
      // Clamping lets NaN through, and converting it to an integer gives no defined sample.
      if (std::isnan(v)) v = 0;
      // Clamped before scaling, since 32-bit float may exceed full scale and would overflow 16
      // bits.
      float x = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
      *to++ = static_cast<int16_t>(std::lrintf(x));
    }
  }
}

}  // namespace platform::audio::pulse
