#pragma once
// The picture modes (size and frame rate) a stream may be asked about, each
// tagged with the family of use it belongs to. The table is data: nothing here
// checks whether the machine can reach a mode.

#include <cstdint>
#include <string_view>
#include <vector>

namespace tamarin {

// Stored as its code; written as its word.
enum class ModeFamily : uint32_t {
  production = 0,
  high_motion = 1,
  high_detail = 2,
  long_term = 3,
};

// "production", "high_motion", "high_detail" or "long_term".
std::string_view mode_family_word(ModeFamily family);

struct ModeSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  ModeFamily family = ModeFamily::production;

  bool operator==(const ModeSpec&) const = default;
};

// The eleven modes, always in the same order: the production ladder first,
// then the high-motion, high-detail and long-term rows.
std::vector<ModeSpec> stream_modes();

}  // namespace tamarin
