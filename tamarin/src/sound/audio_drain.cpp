// Draining the sound source: each waiting buffer as 16-bit PCM, with the
// position the source's clock gives it.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tamarin/src/sound/audio_capture.h"

namespace tamarin::media {

namespace {

namespace au = platform::audio;

// Samples of one buffer as 16-bit PCM.
std::vector<int16_t> buffer_samples(const au::CaptureBuffer& b, const AudioCapture& cap) {
  size_t count = size_t(b.frames) * cap.channels;
  std::vector<int16_t> out(count, 0);
  // Silent or missing data still yields the full count of zeros, so the sound after it keeps its
  // place in time.
  if ((b.flags & au::AUDCLNT_BUFFERFLAGS_SILENT) || !b.data) return out;
  if (cap.is_float) {
    for (size_t i = 0; i < count; ++i) {
      float v;
      std::memcpy(&v, b.data + i * 4, 4);
      out[i] = float_to_s16(v);
    }
  } else {
    std::memcpy(out.data(), b.data, count * 2);
  }
  return out;
}

}  // namespace

// 0.5 scales to 16383.5 and becomes 16383; -1 gives -32767, so -32768 is never produced. NaN is
// caught first because clamping would let it through to an integer conversion that has no defined
// result.
int16_t float_to_s16(float v) {
  if (std::isnan(v)) return 0;  // not a sample: silence
  double x = std::clamp(static_cast<double>(v), -1.0, 1.0) * 32767.0;
  x = std::clamp(x, -32768.0, 32767.0);
  return static_cast<int16_t>(std::trunc(x));
}

std::vector<KeptBuffer> drain(AudioCapture& cap) {
  std::vector<KeptBuffer> kept;
  for (;;) {
    auto size = cap.capture->get_next_packet_size();
    // A failed call discards the buffers already gathered by this drain, not only the current one.
    if (!size.ok()) return {};
    if (size.value == 0) break;
    auto got = cap.capture->get_buffer();
    if (!got.ok()) return {};
    const au::CaptureBuffer& b = got.value;
    if (b.frames == 0) {
      (void)cap.capture->release_buffer(0);
      break;
    }
    KeptBuffer k;
    // Copied out before the release, after which the buffer's memory is no longer ours to read.
    k.samples = buffer_samples(b, cap);
    if (!cap.capture->release_buffer(b.frames).is_ok()) return {};
    ++cap.buffers_seen;
    if (cap.buffers_seen == 1) {
      cap.first_device_position = b.device_position;
    } else if (cap.clock == AudioClock::Undecided) {
      // The second buffer settles the clock for the rest of the capture. If positions go 0 then
      // 480 it is Device; if they stay at 0 it is Counted, and with 480 frames in the first buffer
      // the second is placed at 480 from `frame_count`.
      cap.clock = b.device_position > cap.first_device_position ? AudioClock::Device : AudioClock::Counted;
    }
    bool counted = cap.clock == AudioClock::Counted || (cap.clock == AudioClock::Undecided && b.device_position == 0);
    k.position = counted ? cap.frame_count : b.device_position;
    cap.frame_count += b.frames;
    {
      auto g = cap.stats->lock();
      if (!g.poisoned()) {
        g->frames += b.frames;
        if (b.flags & au::AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) g->discontinuities += 1;
      }
    }
    k.qpc = b.qpc_position;
    kept.push_back(std::move(k));
  }
  return kept;
}

}  // namespace tamarin::media
