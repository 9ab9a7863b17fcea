/*
 * Validates viewers' playback readings and keeps them in a window ordered by time of storing,
 * oldest first. desktop_report_receiver supplies the clock and holds the lock while store_reading
 * changes the window, then turns the outcome into a reply.
 */
#include "commands/receivers_command.h"

#include <algorithm>

namespace commands {

bool is_plain_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    // Explicit ranges keep the locale out of it and refuse bytes above 0x7F.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

StoreOutcome store_reading(tamarin::ReceiverWindow& window, tamarin::ReceiverReading reading, uint64_t now_ms) {
  if (!is_plain_id(reading.viewer_id)) return StoreOutcome::refused;
  tamarin::prune_stale_readings(window, now_ms);
  auto same = std::find_if(window.begin(), window.end(),
                           [&](const tamarin::Held& h) { return h.reading.viewer_id == reading.viewer_id; });
  if (same != window.end()) {
    // A stamp ahead of the clock gives age 0, hence too_soon; plain unsigned subtraction would
    // wrap to a huge age.
    uint64_t age = now_ms > same->received_at_ms ? now_ms - same->received_at_ms : 0;
    if (age < kReportSpacingMs) return StoreOutcome::too_soon;
    // Erasing before the size check lets a returning viewer reuse its own place without evicting
    // another.
    window.erase(same);
  }
  while (window.size() >= kMaxHeldReadings) window.pop_front();
  window.push_back(tamarin::Held{std::move(reading), now_ms});
  return StoreOutcome::stored;
}

base::Result<std::string> desktop_report_receiver(AppState& state, tamarin::ReceiverReading reading) {
  const uint64_t now = state.now_unix_ms();
  auto g = state.stream.receivers.lock();
  if (g.poisoned()) return base::Error(std::string(kBadViewerSentence));
  switch (store_reading(*g, std::move(reading), now)) {
    case StoreOutcome::stored:
      return std::string("stored");
    case StoreOutcome::too_soon:
      return std::string("too_soon");
    case StoreOutcome::refused:
      break;
  }
  return base::Error(std::string(kBadViewerSentence));
}

}  // namespace commands
