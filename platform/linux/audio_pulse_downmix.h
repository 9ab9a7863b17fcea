#pragma once
// The game's sound is recorded in its sink's own channel map, as 32-bit float
// (a monitor's float samples may pass full scale), and folded here into the
// one or two channels the capture hands out.
//
// The sink's channels that the game's own stream has carry its sound as the
// game played it; the others hold what the server made up from them (an
// upmix: a centre from left and right, say) and are left out, so that stereo
// sound passes unchanged on any sink. What is kept is folded with weights
// (front 1, centre and rear 0.707, LFE 0) normalised per output channel so
// that a full-scale input never clips. When the sink has none of the
// stream's channels (a stereo game on a mono sink), the server has already
// folded the stream and every sink channel is taken; PipeWire's fold into
// mono is 3 dB louder than PulseAudio's (it keeps power, not level) and is
// brought back to level.

#include <pulse/channelmap.h>

#include <cstdint>
#include <vector>

namespace platform::audio::pulse {

class Downmix {
 public:
  Downmix() = default;
  Downmix(const pa_channel_map& sink, const pa_channel_map& stream, uint16_t out_channels, bool pipewire);
  uint16_t in_channels() const { return in_; }
  uint16_t out_channels() const { return out_; }
  // out[o] for input frame `in`: sum of weight(o, i) * in[i].
  float weight(uint16_t out, uint16_t in) const { return w_[size_t(out) * in_ + in]; }
  // Folds `frames` float frames into 16-bit frames (NaN is silence), appended to `out`.
  void apply(const float* in, size_t frames, std::vector<int16_t>& out) const;

 private:
  uint16_t in_ = 0, out_ = 0;
  std::vector<float> w_;
};

}  // namespace platform::audio::pulse
