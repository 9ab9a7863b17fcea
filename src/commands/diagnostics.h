#pragma once
// Looking at the streaming machinery without changing it: the preview picture,
// the media diagnostics report and the shell process's figures.

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/app_state.h"
#include "commands/identity_command.h"
#include "commands/stream_status.h"
#include "platform/process.h"
#include "tamarin/receivers.h"

namespace commands {

inline constexpr std::string_view kProcessNote =
    "the shell process only; WebView2's own processes are counted by the validation script";
inline constexpr std::string_view kBuildSeries = "0.1 desktop series (Linux build)";
inline constexpr std::string_view kNoViewerLine = "receiver       : no viewer has reported (web viewers do not, yet)";
inline constexpr std::string_view kEngineHeading = "---- what the engine said ----";
// Outside text (a viewer's decoder and codec names) is cut to this many bytes
// before it enters the report.
inline constexpr size_t kOutsideTextLimit = 256;

struct ProcessFacts {
  uint32_t pid = 0;
  uint64_t working_set_bytes = 0;
  uint64_t private_bytes = 0;
  uint64_t peak_working_set_bytes = 0;
  uint32_t handles = 0;
  uint32_t threads = 0;
  double cpu_ms = 0.0;
  std::string note = std::string(kProcessNote);
};

base::json::Ordered to_json(const ProcessFacts& f);

// Each failed measurement gives 0 for its own figures only.
ProcessFacts measure_process(platform::Process& process);

// One digit after the point, or "?" when absent.
std::string reading_text(std::optional<double> v);

// One report line for a stored viewer reading.
std::string receiver_line(const tamarin::Held& held, uint64_t now_ms);

struct DiagnosticsInputs {
  IdentityView identity;
  StreamStatus status;
  // Nothing when the receivers window's lock was poisoned.
  std::optional<std::vector<tamarin::Held>> receivers;
  ProcessFacts facts;
  // Nothing when the log ring's lock was poisoned.
  std::optional<std::vector<std::string>> engine_lines;
  uint64_t now_ms = 0;
};

// The report's lines, in order.
std::vector<std::string> diagnostics_lines(const DiagnosticsInputs& in);

struct Diagnostics {
  std::string text;
  IdentityView identity;
  StreamStatus status;
  std::vector<tamarin::Held> receivers;
  ProcessFacts process;
};

base::json::Ordered to_json(const Diagnostics& d);

// Page commands.
std::optional<PreviewFrame> desktop_preview_frame(AppState& state);
Diagnostics desktop_get_media_diagnostics(AppState& state);
ProcessFacts desktop_lightweight_measure();

}  // namespace commands
