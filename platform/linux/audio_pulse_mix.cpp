#include "platform/linux/audio_pulse_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::audio::pulse {

void Mix::start(int64_t now) {
  started_at_ = now;
  emitted_ = 0;
}

double Mix::position_of(int64_t instant) const {
  return double(instant - started_at_) * kRate / double(kTicksPerSecond);
}

std::optional<QueuedPacket> Mix::next(int64_t now, const Recordings& recordings) {
  int64_t elapsed = now - started_at_;
  if (elapsed <= 0) return std::nullopt;
  uint64_t clock_frames = uint64_t(elapsed) * kRate / kTicksPerSecond;
  if (clock_frames <= kHoldBackFrames + emitted_) return std::nullopt;
  uint64_t due = clock_frames - kHoldBackFrames - emitted_;
  uint32_t flags = 0;
  const uint64_t limit = kRate / 5;
  if (due > limit) {  // the loop was held up: skip what can no longer be sent
    uint64_t skip = (due - limit) / kPacketFrames * kPacketFrames;
    emitted_ += skip;
    due -= skip;
    flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  }
  // Whole 5 ms packets keep every packet's counter position exact.
  due -= due % kPacketFrames;
  if (due == 0) return std::nullopt;
  const size_t count = size_t(due) * channels_;
  std::vector<int32_t> sum(count, 0);
  bool any = false;
  recordings([&](PlacedSamples& r) {
    if (r.take(int64_t(emitted_), size_t(due), sum.data())) any = true;
    const auto ppm = int64_t(std::llround(std::abs(r.step() - 1) * 1e6));
    most_correction_ppm_ = std::max(most_correction_ppm_, ppm);
  });
  QueuedPacket p;
  p.frames = static_cast<uint32_t>(due);
  p.bytes.resize(count * 2);
  for (size_t i = 0; i < count; ++i) {
    int16_t v = static_cast<int16_t>(std::clamp(sum[i], -32768, 32767));
    std::memcpy(&p.bytes[i * 2], &v, 2);
  }
  if (!any) flags |= AUDCLNT_BUFFERFLAGS_SILENT;
  p.flags = flags;
  p.device_position = emitted_;
  p.qpc_position = uint64_t(started_at_) + emitted_ * kTicksPerSecond / kRate;
  emitted_ += due;
  return p;
}

void Mix::count(const PlacedSamples& p) {
  inserted_ += p.inserted();
  dropped_ += p.dropped();
}

std::string Mix::figures() const {
  return std::to_string(inserted_) + " frames of silence in gaps, " + std::to_string(dropped_) +
         " frames dropped, rate corrected by up to " + std::to_string(most_correction_ppm_) + " ppm";
}

}  // namespace platform::audio::pulse
