#pragma once
// The page's view of the stream: whether one runs, for which Tarn and source,
// the engine's snapshot and three display values made from it.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "commands/app_state.h"
#include "tamarin/status.h"

namespace commands {

struct StreamStatus {
  bool active = false;
  std::optional<std::string> tarn_id;
  std::optional<std::string> source_id;
  tamarin::Snapshot snapshot;
  std::string_view health_label = "Starting";
  std::optional<std::string> picture;  // "1080p60"
  std::optional<double> bitrate_mbps;
};

base::json::Ordered to_json(const StreamStatus& s);

// A copy taken now. Never fails: a poisoned status cell gives the default
// snapshot, a poisoned session slot counts as empty.
StreamStatus build_stream_status(StreamController& stream);

bool is_streaming(StreamController& stream);

}  // namespace commands
