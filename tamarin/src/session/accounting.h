#pragma once
// Where the frames of a stream went, from capture to the network, and the
// verdict that names the first stage that lost them. The frame loop uses the
// verdict to end a stream that sent nothing; the final report prints it all.

#include <cstdint>
#include <string>
#include <vector>

namespace tamarin::media {
struct FramePool;
}

namespace tamarin::session {

struct FrameAccountingInputs {
  // The frame pool and its ring (0 when the pool lock is poisoned).
  uint64_t frames_arrived = 0, placed = 0, replaced = 0, no_slot = 0, convert_errors = 0, converted = 0,
           ready_takes = 0, not_ready_polls = 0, taken = 0;
  // The frame loop.
  uint64_t frames_sent = 0, need_input_events = 0, output_events = 0, other_events = 0, idle_passes = 0,
           frames_submitted = 0, submit_failures = 0, outputs_answered = 0;
  uint32_t restarted = 0, other_event_seen = 0, last_other_event_type = 0, last_other_event_status = 0,
           input_credits = 0;
};

struct FrameAccounting {
  std::string verdict;
  std::vector<std::string> lines;  // nine
  uint8_t code = 0;                // 0 to 6
};

// Copies the frame pool's and ring's counts into the inputs.
void take_pool_counts(FrameAccountingInputs& a, const media::FramePool& p);

FrameAccounting frame_accounting(const FrameAccountingInputs& in, const std::string& source_label);

}  // namespace tamarin::session
