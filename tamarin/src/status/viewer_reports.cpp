/*
 * Reads viewers' playback reports from JSON, writes them back out, and drops those that have grown
 * too old. One field table drives the reading, while to_json lists the same keys by hand for the
 * writing. recent_readings prunes the caller's window before copying it, so asking for readings
 * also changes the window.
 */
#include <algorithm>

#include "tamarin/receivers.h"

namespace tamarin {

// Only viewerId must be present; any other key may be missing or null and then leaves its member
// empty. A new field needs a row here and a line in to_json, or it would be read but not written,
// or the reverse.
const base::json::RecordTable<ReceiverReading>& ReceiverReading::fields() {
  using R = ReceiverReading;
  // Built once, on the first call, and shared by later ones; C++ makes that first construction
  // thread-safe. Callers get a reference that stays valid while the program runs.
  static const base::json::RecordTable<R> table = base::json::RecordTable<R>("ReceiverReading")
                                                      .required("viewerId", &R::viewer_id)
                                                      .optional("decodedFps", &R::decoded_fps)
                                                      .optional("renderedFps", &R::rendered_fps)
                                                      .optional("droppedFraction", &R::dropped_fraction)
                                                      .optional("networkDropFraction", &R::network_drop_fraction)
                                                      .optional("freezeMs", &R::freeze_ms)
                                                      .optional("decodeMs", &R::decode_ms)
                                                      .optional("jitterBufferMs", &R::jitter_buffer_ms)
                                                      .optional("renderQueueMs", &R::render_queue_ms)
                                                      .optional("displayRefreshHz", &R::display_refresh_hz)
                                                      .optional("viewportWidth", &R::viewport_width)
                                                      .optional("viewportHeight", &R::viewport_height)
                                                      .optional("frameWidth", &R::frame_width)
                                                      .optional("frameHeight", &R::frame_height)
                                                      .optional("hardwareDecoder", &R::hardware_decoder)
                                                      .optional("decoderImplementation", &R::decoder_implementation)
                                                      .optional("codec", &R::codec);
  return table;
}

// Writes all 17 keys even when the viewer sent only a few, with null for the empty ones, in the
// order of the table above.
base::json::Ordered to_json(const ReceiverReading& r) {
  using base::json::optional;
  base::json::Ordered o = base::json::Ordered::object();
  o["viewerId"] = r.viewer_id;
  o["decodedFps"] = optional(r.decoded_fps);
  o["renderedFps"] = optional(r.rendered_fps);
  o["droppedFraction"] = optional(r.dropped_fraction);
  o["networkDropFraction"] = optional(r.network_drop_fraction);
  o["freezeMs"] = optional(r.freeze_ms);
  o["decodeMs"] = optional(r.decode_ms);
  o["jitterBufferMs"] = optional(r.jitter_buffer_ms);
  o["renderQueueMs"] = optional(r.render_queue_ms);
  o["displayRefreshHz"] = optional(r.display_refresh_hz);
  o["viewportWidth"] = optional(r.viewport_width);
  o["viewportHeight"] = optional(r.viewport_height);
  o["frameWidth"] = optional(r.frame_width);
  o["frameHeight"] = optional(r.frame_height);
  o["hardwareDecoder"] = optional(r.hardware_decoder);
  o["decoderImplementation"] = optional(r.decoder_implementation);
  o["codec"] = optional(r.codec);
  return o;
}

base::json::Ordered to_json(const Held& h) {
  base::json::Ordered o = base::json::Ordered::object();
  o["reading"] = to_json(h.reading);
  // The time of arrival sits beside the reading and not in it, so the viewer's own keys stay apart
  // from what was added on receipt.
  o["receivedAtMs"] = h.received_at_ms;
  return o;
}

void prune_stale_readings(ReceiverWindow& window, uint64_t now_ms) {
  auto stale = [now_ms](const Held& h) {
    // A reading stamped later than now gets age 0 and is kept; a plain unsigned subtraction would
    // wrap and drop it as ancient.
    uint64_t age = now_ms > h.received_at_ms ? now_ms - h.received_at_ms : 0;
    // The limit itself counts as stale: an age equal to kStaleReadingMs is removed, one
    // millisecond less is kept.
    return age >= kStaleReadingMs;
  };
  // remove_if moves the kept readings to the front in their old order, and erase then cuts off the
  // leftover tail.
  window.erase(std::remove_if(window.begin(), window.end(), stale), window.end());
}

std::vector<Held> recent_readings(ReceiverWindow& window, uint64_t now_ms) {
  prune_stale_readings(window, now_ms);
  // The result is a copy, so later changes to the window don't reach the caller's list.
  return std::vector<Held>(window.begin(), window.end());
}

}  // namespace tamarin
