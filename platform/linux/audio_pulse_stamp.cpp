#include "platform/linux/audio_pulse_stamp.h"

#include <optional>

#include "platform/linux/audio_pulse_core.h"

namespace platform::audio::pulse {

namespace {

constexpr int64_t kSlack = 20'000;  // 2 ms (100-ns units) a stamp may lie past the arrival
// The server's figures are carried forward from when it took them at the
// nominal rate, while the sink's clock may run 0.5 % off: after 200 ms that is
// 1 ms. The library renews them only every second or so once a stream runs, so
// figures older than this are asked for anew.
constexpr int64_t kRenewAge = 2'000'000;

// By the server's last timing of the recording. The client library's
// interpolated latency is not used while these figures are good: it is
// smoothed, and after the server's timing jumps (a stream that ran dry on a
// busy machine) it was seen to lag by tens of milliseconds for seconds.
std::optional<int64_t> served(pa_stream* s, size_t frame_bytes, int64_t now) {
  const pa_timing_info* ti = frame_bytes > 0 ? pa_stream_get_timing_info(s) : nullptr;
  // Figures stamped on the server's clock only (a local server's is ours).
  if (!ti || !ti->synchronized_clocks || ti->read_index_corrupt || ti->write_index_corrupt || ti->read_index < 0 ||
      ti->write_index < 0)
    return std::nullopt;
  // Their age on the wall clock, which the server stamps them by.
  timeval wall{};
  pa_gettimeofday(&wall);
  const int64_t age = (int64_t(wall.tv_sec) - int64_t(ti->timestamp.tv_sec)) * 10'000'000 +
                      (int64_t(wall.tv_usec) - int64_t(ti->timestamp.tv_usec)) * 10;
  if (age > kRenewAge)
    if (pa_operation* op = pa_stream_update_timing_info(s, nullptr, nullptr)) pa_operation_unref(op);
  if (age < 0 || age > int64_t(kMostStampLatency) * 10) return std::nullopt;  // the wall clock was set
  if (ti->source_usec > kMostStampLatency) return std::nullopt;
  // Frames the server had recorded past the read index when it took the
  // figures (fewer than none once the client has read what came after them:
  // the figures are not renewed with every fragment). The sink's latency, which
  // a monitor's figures carry too, is not counted: the monitor records the mix
  // as the sink renders it, ahead of its output.
  const int64_t frames = (ti->write_index - ti->read_index) / int64_t(frame_bytes);
  const int64_t most = int64_t(kMostStampLatency) * kRate / 1'000'000;
  if (frames < -most || frames > most) return std::nullopt;
  return now - age - frames * int64_t(kTicksPerSecond) / kRate - int64_t(ti->source_usec) * 10;
}

}  // namespace

int64_t taken_at(pa_stream* s, size_t frame_bytes, int64_t now) {
  const int64_t readable =
      frame_bytes > 0 ? int64_t(pa_stream_readable_size(s) / frame_bytes) * int64_t(kTicksPerSecond) / kRate : 0;
  const int64_t arrival = now - readable;
  const auto believable = [&](int64_t at) {
    return at <= arrival + kSlack && at >= now - int64_t(kMostStampLatency) * 10;
  };
  if (auto at = served(s, frame_bytes, now); at && believable(*at)) return *at;
  pa_usec_t usec = 0;
  int negative = 0;
  if (pa_stream_get_latency(s, &usec, &negative) == 0 && usec <= kMostStampLatency) {
    // A monitor's latency counts the sink's negated; its rendering came that much before.
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    const int64_t sink = ti && ti->sink_usec <= kMostStampLatency ? int64_t(ti->sink_usec) * 10 : 0;
    const int64_t at = (negative ? now + int64_t(usec) * 10 : now - int64_t(usec) * 10) - sink;
    if (believable(at)) return at;
  }
  return arrival;
}

}  // namespace platform::audio::pulse
