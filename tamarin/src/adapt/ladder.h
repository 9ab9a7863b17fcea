#pragma once
// The fixed ladder of picture sizes, frame rates and bitrate ranges the tuner
// moves along.

#include <cstdint>
#include <optional>
#include <string>

namespace tamarin::autotune {

struct LadderRung {
  uint32_t index = 0;
  uint32_t width = 0, height = 0, fps = 0;
  uint64_t floor_bps = 0, ceiling_bps = 0;
  // "Q1" .. "Q4"
  std::string name() const { return "Q" + std::to_string(index + 1); }
};

constexpr uint32_t kRungs = 4;
constexpr uint32_t kTopRung = kRungs - 1;

// The rung of exactly these values, or none.
std::optional<uint32_t> rung_index_of(uint32_t width, uint32_t height, uint32_t fps);
// The rung of the index clamped to 0..3.
const LadderRung& rung_at(uint32_t index);

}  // namespace tamarin::autotune
