#pragma once
// Viewers' playback reports: the window keeps one per viewer, at most six,
// none older than ten seconds, and a viewer may report once in 250 ms.

#include <string_view>

#include "base/result.h"
#include "commands/app_state.h"
#include "tamarin/receivers.h"

namespace commands {

inline constexpr std::string_view kBadViewerSentence = "that viewer id is not one a page would send";
inline constexpr size_t kMaxHeldReadings = 6;
inline constexpr uint64_t kReportSpacingMs = 250;

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-".
bool is_plain_id(std::string_view id);

enum class StoreOutcome { stored, too_soon, refused };

// The window step: prune, refuse a viewer that reported less than 250 ms ago,
// replace the viewer's entry or make room, append. The caller holds the lock.
StoreOutcome store_reading(tamarin::ReceiverWindow& window, tamarin::ReceiverReading reading, uint64_t now_ms);

// Page command: "stored" or "too_soon", or the viewer-id sentence.
base::Result<std::string> desktop_report_receiver(AppState& state, tamarin::ReceiverReading reading);

}  // namespace commands
