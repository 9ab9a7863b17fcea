/*
 * Holds the constant rung table and finds a row by exact shape or by clamped index.
 */
#include "tamarin/src/adapt/ladder.h"

#include <algorithm>

namespace tamarin::autotune {

namespace {
// Each index must equal its row's position, since rung_index_of returns the field and rung_at
// subscripts with it.
const LadderRung kLadder[kRungs] = {
    {0, 1280, 720, 30, 2'000'000, 5'000'000},
    {1, 1280, 720, 60, 3'500'000, 7'000'000},
    {2, 1600, 900, 60, 5'000'000, 10'000'000},
    {3, 1920, 1080, 60, 7'000'000, 16'000'000},
};
}  // namespace

std::optional<uint32_t> rung_index_of(uint32_t width, uint32_t height, uint32_t fps) {
  for (const auto& r : kLadder)
    if (r.width == width && r.height == height && r.fps == fps) return r.index;
  return std::nullopt;
}

// An index of 7 gives row 3.
const LadderRung& rung_at(uint32_t index) { return kLadder[std::min(index, kTopRung)]; }

}  // namespace tamarin::autotune
