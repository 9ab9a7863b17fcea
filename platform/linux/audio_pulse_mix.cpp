#include "platform/linux/audio_pulse_mix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace platform::audio::pulse {

void Mix::start(int64_t now) {
  started_at_ = now;
  emitted_ = 0;
  heard_any_ = false;
}

double Mix::position_of(int64_t instant) const {
  return double(instant - started_at_) * kRate / double(kTicksPerSecond);
}

int64_t Mix::instant_of(uint64_t frames) const { return started_at_ + int64_t(frames * kTicksPerSecond / kRate); }

uint64_t Mix::clock_frames(int64_t now) const {
  const int64_t elapsed = now - started_at_;
  return elapsed > 0 ? uint64_t(elapsed) * kRate / kTicksPerSecond : 0;
}

std::optional<int64_t> Mix::laid_out(const Recordings& recordings, uint64_t clock, bool* any) const {
  std::optional<int64_t> end;
  recordings([&](PlacedSamples& r) {
    if (any) *any = true;
    const auto& heard = r.last_heard();
    if (!heard || int64_t(clock) - *heard > kIdleFrames) return;  // gives no sound: not waited for
    // A recording with nothing laid out holds the mix where it is.
    const int64_t e = r.ready() ? r.start() + int64_t(r.ready()) : std::min(r.start(), int64_t(emitted_));
    end = end ? std::min(*end, e) : e;
  });
  return end;
}

std::optional<QueuedPacket> Mix::next(int64_t now, const Recordings& recordings) {
  if (now - started_at_ <= 0) return std::nullopt;
  const uint64_t clock = clock_frames(now);
  if (clock <= emitted_) return std::nullopt;
  uint32_t flags = 0;
  const uint64_t limit = kRate / 5;
  if (clock - emitted_ > limit + kMostWaitFrames) {  // the loop was held up: skip what can no longer be sent
    uint64_t skip = (clock - emitted_ - limit - kMostWaitFrames) / kGrainFrames * kGrainFrames;
    emitted_ += skip;
    flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
  }
  // Up to what every recording giving sound holds and the clock has passed;
  // never less than the slowest recording may be waited for. While none gives
  // sound, the wait's length behind the clock.
  // At the start, the recordings' first fragments come late (their streams
  // have only just been connected): nothing is handed out until one has come
  // or the start's wait is over.
  if (!heard_any_)
    recordings([&](PlacedSamples& r) {
      if (r.last_heard()) heard_any_ = true;
    });
  const uint64_t least = !heard_any_ && clock < kStartWaitFrames ? 0
                         : clock > kMostWaitFrames               ? clock - kMostWaitFrames
                                                                 : 0;
  uint64_t ready = clock;
  bool open = false;
  if (auto end = laid_out(recordings, clock, &open))
    ready = std::min(ready, uint64_t(std::max<int64_t>(*end, 0)));
  else if (open)
    ready = least;
  if (std::max(ready, least) <= emitted_) return std::nullopt;
  uint64_t due = std::max(ready, least) - emitted_;
  due -= due % kGrainFrames;
  if (due < kPacketFrames) return std::nullopt;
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
  p.qpc_position = uint64_t(instant_of(emitted_));
  emitted_ += due;
  return p;
}

int64_t Mix::next_due(int64_t now, const Recordings& recordings) const {
  bool any = false;
  const auto end = laid_out(recordings, clock_frames(now), &any);
  if (end ? *end >= int64_t(emitted_ + kPacketFrames) : !any) return instant_of(emitted_ + kPacketFrames);
  return instant_of(emitted_ + kPacketFrames + kMostWaitFrames);
}

void Mix::count(const PlacedSamples& p) {
  inserted_ += p.inserted();
  dropped_ += p.dropped();
  replaced_ += p.replaced();
}

std::string Mix::figures() const {
  return std::to_string(inserted_) + " frames of silence in gaps, " + std::to_string(dropped_) + " frames dropped, " +
         std::to_string(replaced_) + " pieces placed anew, rate corrected by up to " +
         std::to_string(most_correction_ppm_) + " ppm";
}

}  // namespace platform::audio::pulse
