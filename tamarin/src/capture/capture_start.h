#pragma once
// The pure rules of the capture start: the encoder picture size, the engine's
// environment variables and the window capture's minimum update interval.

#include <cstdint>
#include <optional>
#include <string>

namespace tamarin::session {

struct Size {
  uint32_t width = 0, height = 0;
  bool operator==(const Size&) const = default;
};

// Even, at least 64 and at most 1920x1080, each side on its own.
Size output_size(uint32_t width, uint32_t height);

// The variables' readings; nothing when unset or when the value does not parse.
std::optional<uint32_t> parse_capture_adapter(const std::string& value);  // digits, optional "+"
std::optional<int32_t> parse_pool(const std::string& value);              // optional sign, digits
std::optional<double> parse_raw_ms(const std::string& value);             // a decimal number

std::optional<uint32_t> env_capture_adapter();
int32_t env_pool();  // 2 when unset
std::optional<double> env_raw_ms();
bool env_diag();

// The frames a window capture drains after subscribing: the buffers (1 when
// fewer than 2) plus 2.
int32_t drain_count(int32_t buffers);

// The rate the capture asks for from the panel's and the target's rates.
double requested_rate(double panel_hz, double target_fps);
// The minimum update interval in 100-ns units: from TAMARIN_RAW_MS when given
// (always set), else from the requested rate (nothing when it is 0 or less).
std::optional<int64_t> update_interval(std::optional<double> raw_ms, double requested);
// "  [capture] panel 60Hz, target 60fps, asking for 60fps"
std::string capture_diag_line(double panel, double target, double requested);

}  // namespace tamarin::session
