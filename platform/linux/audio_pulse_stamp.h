#pragma once
// When a recording's samples were taken, from the server's own timing of the
// recording: for a sink's monitor the instant the server rendered them into
// the sink's mix (the sink's output latency is its listener's, not the
// sound's), for an input the instant the source took them.

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/audio_pulse_timeline.h"

namespace platform::audio::pulse {

// In µs: figures saying samples were taken longer ago than a timeline keeps
// samples ahead (2 s) are no true figures.
inline constexpr pa_usec_t kMostStampLatency = PlacedSamples::kMostAheadFrames * 1'000'000 / 48'000;

// The instant (on the client's clock, read as `now`, 100-ns units) the first
// frame readable from `s` was taken: what the server had recorded past the read
// index and the source's own latency, at the instant it took those figures.
// Without usable figures (a server on another clock), the client library's
// latency with the sink's part taken out; without that, the arrival, as if
// the newest frame had just been taken. A figure that puts the readable frames
// after now, or further back than kMostStampLatency, is no true figure.
int64_t taken_at(pa_stream* s, size_t frame_bytes, int64_t now);

}  // namespace platform::audio::pulse
