/*
 * Joins the engine's status cell and the session slot into one value for the page, and writes that
 * value as JSON under the page's key names. The snapshot is copied before the slot is locked, so
 * the two are not read at one instant.
 */
#include "commands/stream_status.h"

namespace commands {

using base::json::Ordered;

Ordered to_json(const StreamStatus& s) {
  Ordered o = Ordered::object();
  o["active"] = s.active;
  o["tarnId"] = base::json::optional(s.tarn_id);
  o["sourceId"] = base::json::optional(s.source_id);
  o["snapshot"] = tamarin::to_json(s.snapshot);
  o["healthLabel"] = std::string(s.health_label);
  o["picture"] = base::json::optional(s.picture);
  o["bitrateMbps"] = base::json::optional(s.bitrate_mbps);
  return o;
}

StreamStatus build_stream_status(StreamController& stream) {
  StreamStatus out;
  out.snapshot = tamarin::status_snapshot(stream.status);
  {
    auto slot = stream.session.lock();
    if (!slot.poisoned() && slot->has_value()) {
      const StreamSession& session = **slot;
      auto phase = out.snapshot.phase;
      bool phase_running =
          phase == tamarin::Phase::opening || phase == tamarin::Phase::live || phase == tamarin::Phase::stopping;
      bool thread_running = session.thread.has_value() && session.thread->valid() && !session.thread->is_finished();
      // Both are needed: a finished thread stays in the slot until it is joined, and a thread may
      // still be running after its phase has become stopped.
      if (thread_running && phase_running) {
        out.active = true;
        out.tarn_id = session.tarn_id;
        out.source_id = session.source_id;
      }
    }
  }
  out.health_label = tamarin::health_label(out.snapshot.health);
  if (const auto& op = out.snapshot.operating) {
    out.picture = std::to_string(op->height) + "p" + std::to_string(op->fps);
    // 6,000,000 bits per second becomes 6.0.
    out.bitrate_mbps = static_cast<double>(op->bitrate_bps) / 1'000'000.0;
  }
  return out;
}

bool is_streaming(StreamController& stream) { return build_stream_status(stream).active; }

}  // namespace commands
