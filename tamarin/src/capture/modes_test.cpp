/*
 * Pins the mode table and the family words by turning them into text and comparing with literals.
 */
#include "tamarin/modes.h"

#include <gtest/gtest.h>

#include <string>

namespace tamarin {
namespace {

std::string row_text(const ModeSpec& m) {
  return std::to_string(m.width) + "x" + std::to_string(m.height) + "@" + std::to_string(m.fps) + " " +
         std::string(mode_family_word(m.family));
}

// Whole lists are compared, so a missing, extra or moved row fails, and a change to the table has
// to be repeated here.
TEST(StreamModes, TheElevenRowsInOrder) {
  std::vector<std::string> got;
  for (const auto& m : stream_modes()) got.push_back(row_text(m));
  const std::vector<std::string> want = {
      "1280x720@30 production",    "1280x720@60 production",    "1600x900@60 production",   "1920x1080@60 production",
      "1920x1080@90 high_motion",  "1920x1080@120 high_motion", "2560x1440@60 high_motion", "2560x1440@90 high_motion",
      "2560x1440@120 high_motion", "3840x2160@60 high_detail",  "3840x2160@120 long_term",
  };
  EXPECT_EQ(got, want);
}

TEST(ModeFamily, CodesAndWords) {
  // The words are looked up by number, so renumbering the enumerators fails here even if every
  // name keeps its word.
  const std::pair<uint32_t, std::string_view> rows[] = {
      {0, "production"}, {1, "high_motion"}, {2, "high_detail"}, {3, "long_term"}};
  for (const auto& [code, word] : rows) EXPECT_EQ(mode_family_word(static_cast<ModeFamily>(code)), word) << code;
}

}  // namespace
}  // namespace tamarin
