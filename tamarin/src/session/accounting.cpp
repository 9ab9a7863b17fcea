/*
 * Turns a stream's counters into nine report lines and one verdict with a code. The pool's counts
 * are copied in first, the frame loop's come from the caller, and the verdict is then worked out
 * from those inputs alone. After checking for success it follows the frames from capture towards
 * the network and stops at the first stage whose count is zero.
 */
#include "tamarin/src/session/accounting.h"

#include "tamarin/src/convert/framepool.h"

#include "base/text.h"

namespace tamarin::session {

namespace {
std::string n(uint64_t v) { return std::to_string(v); }
}  // namespace

// Takes no lock itself. Placed and taken come from the ring inside the pool, the rest from the
// pool.
void take_pool_counts(FrameAccountingInputs& a, const media::FramePool& p) {
  a.frames_arrived = p.frames_arrived;
  a.placed = p.ring.placed;
  a.replaced = p.replaced;
  a.no_slot = p.no_slot;
  a.convert_errors = p.convert_errors;
  a.converted = p.converted;
  a.ready_takes = p.ready_takes;
  a.not_ready_polls = p.not_ready_polls;
  a.taken = p.ring.taken;
}

FrameAccounting frame_accounting(const FrameAccountingInputs& in, const std::string& source) {
  FrameAccounting a;
  std::string came_back = "came back     : " + n(in.outputs_answered) + " packet(s), " + n(in.output_events) +
                          " HaveOutput event(s), " + n(in.other_events) + " other event(s)";
  // The last event's type and status are shown only if one was seen. A status of 5 prints as
  // 0x00000005.
  if (in.other_event_seen != 0)
    came_back += " (last: type " + n(in.last_other_event_type) +
                 base::format(", status 0x%08x)", static_cast<unsigned>(in.last_other_event_status));
  a.lines = {
      "arrived       : " + n(in.frames_arrived) + " from " + source,
      "ready         : " + n(in.placed) + " published, " + n(in.replaced) + " replaced by a newer one, " +
          n(in.no_slot) + " dropped with no slot free",
      "converted     : " + n(in.converted) + " handed to the GPU, " + n(in.convert_errors) + " errors, " +
          n(in.not_ready_polls) + " looks at a frame still converting",
      "handed        : " + n(in.taken) + " ready frames taken by the encoder loop, " + n(in.ready_takes) +
          " with the GPU confirmed finished",
      "encoder asked : " + n(in.need_input_events) + " NeedInput event(s), " + n(in.input_credits) +
          " still owed to us",
      "handed over   : " + n(in.frames_submitted) + " accepted, " + n(in.submit_failures) + " refused, " +
          n(in.idle_passes) + " looks with nothing ready",
      came_back,
      "restarts      : " + n(in.restarted),
      "sent          : " + n(in.frames_sent) + " frame(s)",
  };
  // Tested first, so one sent frame gives code 6 whatever the other counts say. That matters when
  // the pool's counts are all 0 for a poisoned lock: the next test would otherwise report that
  // nothing arrived.
  if (in.frames_sent > 0) {
    a.code = 6;
    a.verdict = n(in.frames_sent) + " frame(s) reached your Tarn.";
  } else if (in.frames_arrived == 0) {
    a.code = 0;
    a.verdict = "No frames arrived from " + source + ".";
  } else if (in.taken == 0 && in.need_input_events > 0) {
    // Must come before the plain taken test below, which would also match. With 300 arrived and 0
    // taken, 5 requests from the encoder give code 2, and no requests give code 1.
    a.code = 2;
    a.verdict = n(in.frames_arrived) + " frame(s) arrived from " + source + " and the encoder asked " +
                n(in.need_input_events) + " time(s), but none was ever handed over.";
  } else if (in.taken == 0) {
    a.code = 1;
    a.verdict = n(in.frames_arrived) + " frame(s) arrived from " + source + ", but the encoder never asked for one.";
  } else if (in.frames_submitted == 0) {
    a.code = 3;
    a.verdict = "The encoder was handed " + n(in.submit_failures) + " frame(s) and refused every one.";
  } else if (in.outputs_answered == 0) {
    a.code = 4;
    a.verdict = n(in.frames_submitted) + " frame(s) went into the encoder and no picture ever came out.";
  } else {
    // Every earlier stage has a count here. For example, 300 arrived, 290 taken and submitted, 288
    // answered and 0 sent ends in code 5.
    a.code = 5;
    a.verdict = "The encoder produced " + n(in.outputs_answered) + " packet(s), but none reached your Tarn.";
  }
  return a;
}

}  // namespace tamarin::session
