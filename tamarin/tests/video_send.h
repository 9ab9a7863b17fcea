#pragma once
// The frame loop's send path in its tests: each access unit goes to `write`,
// the bitrate in force to `bitrate` (either may be left empty).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/result.h"
#include "tamarin/publish_stack.h"

namespace tamarin::testing {

struct VideoSendTo final : session::VideoSendPath {
  std::function<base::Status(std::span<const uint8_t> bytes, int64_t us,
                             std::optional<std::chrono::steady_clock::time_point> send_by)>
      write;
  std::function<void(uint32_t)> bitrate;

  base::Status write_video_by(std::span<const uint8_t> bytes, int64_t us,
                              std::optional<std::chrono::steady_clock::time_point> send_by) override {
    return write ? write(bytes, us, send_by) : base::Status{};
  }
  void set_video_bitrate(uint32_t bps) override {
    if (bitrate) bitrate(bps);
  }
};

}  // namespace tamarin::testing
