#pragma once
// The audio thread's encoder: 16-bit PCM gathered into 20 ms frames at
// 48,000 Hz and encoded as Opus at 96,000 bit/s, each packet with the tick of
// its first sample.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tamarin/src/sound/audio_timing.h"

struct OpusEncoder;

namespace tamarin::media {

class OpusStage {
 public:
  OpusStage() = default;
  ~OpusStage();
  OpusStage(const OpusStage&) = delete;
  OpusStage& operator=(const OpusStage&) = delete;

  // The encoder's error text on failure.
  std::optional<std::string> open(uint16_t capture_channels);

  // Adds one buffer starting at `tick`; every whole frame comes back as
  // (bytes, tick). Samples that the buffer does not go on from are dropped.
  template <class Emit>
  void add(uint64_t tick, const std::vector<int16_t>& samples, Emit&& emit) {
    if (!anchor_.place(tick, acc_.size() / in_channels_)) acc_.clear();
    acc_.insert(acc_.end(), samples.begin(), samples.end());
    const size_t chunk = in_channels_ * kOpusFrameTicks;
    size_t used = 0;
    while (acc_.size() - used >= chunk) {
      const uint64_t at = anchor_.take_frame();
      if (auto n = encode(acc_.data() + used)) emit(std::span<const uint8_t>(out_, *n), at);
      used += chunk;
    }
    acc_.erase(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(used));
  }

 private:
  static constexpr size_t kMaxPacket = 1'500;
  // One frame from `pcm`: the packet's length, nothing when the encoder refuses.
  std::optional<size_t> encode(const int16_t* pcm);

  OpusEncoder* enc_ = nullptr;
  std::vector<int16_t> acc_;
  uint8_t out_[kMaxPacket];
  size_t in_channels_ = 2;
  int enc_channels_ = 2;
  TickAnchor anchor_;
};

}  // namespace tamarin::media
