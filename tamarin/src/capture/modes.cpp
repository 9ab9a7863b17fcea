/*
 * Holds the fixed table of stream sizes and frame rates, each row tagged with a family, and gives
 * the word for a family.
 */
#include "tamarin/modes.h"

namespace tamarin {

std::string_view mode_family_word(ModeFamily family) {
  switch (family) {
    case ModeFamily::production:
      return "production";
    case ModeFamily::high_motion:
      return "high_motion";
    case ModeFamily::high_detail:
      return "high_detail";
    case ModeFamily::long_term:
      return "long_term";
  }
  return "production";  // not reached: every code has a word
}

std::vector<ModeSpec> stream_modes() {
  using F = ModeFamily;
  // Rows go by size, then by frame rate. The family is set row by row, not by size alone:
  // 1920x1080 is production at 60 but high_motion at 90.
  return {
      {1280, 720, 30, F::production},   {1280, 720, 60, F::production},   {1600, 900, 60, F::production},
      {1920, 1080, 60, F::production},  {1920, 1080, 90, F::high_motion}, {1920, 1080, 120, F::high_motion},
      {2560, 1440, 60, F::high_motion}, {2560, 1440, 90, F::high_motion}, {2560, 1440, 120, F::high_motion},
      {3840, 2160, 60, F::high_detail}, {3840, 2160, 120, F::long_term},
  };
}

}  // namespace tamarin
