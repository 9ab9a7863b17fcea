#pragma once
// The frame loop's send path in its tests: each access unit goes to `write`,
// the bitrate in force to `bitrate`, and `units_on_wire` says what reached the
// wire (any may be left empty).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/result.h"
#include "tamarin/publish/outlet.h"
#include "tamarin/publish_stack.h"

namespace tamarin::testing {

struct VideoSendTo final : session::VideoSendPath {
  std::function<base::Status(std::span<const uint8_t> bytes, int64_t us,
                             std::optional<std::chrono::steady_clock::time_point> send_by)>
      write;
  std::function<void(uint32_t)> bitrate;
  std::function<std::optional<UnitsOnWire>()> units_on_wire;

  base::Status write_video_by(std::span<const uint8_t> bytes, int64_t us,
                              std::optional<std::chrono::steady_clock::time_point> send_by) override {
    return write ? write(bytes, us, send_by) : base::Status{};
  }
  void set_video_bitrate(uint32_t bps) override {
    if (bitrate) bitrate(bps);
  }
  std::optional<UnitsOnWire> video_units_on_wire() override {
    return units_on_wire ? units_on_wire() : std::nullopt;
  }
};

}  // namespace tamarin::testing
