#pragma once
// What happens to each captured picture before the encoder sees it: a small
// copy for the page's preview, the move onto the encoder's adapter when the two
// differ, frame-rate pacing, and the conversion into a free slot of the frame
// pool. Window pictures arrive through the capture pool's frame-arrived
// callback; capture cards, cameras and the test pattern call the same handler.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tamarin {

// Widest preview picture, in pixels.
constexpr uint32_t kPreviewMaxWidth = 320;
// Most frames taken from the capture pool per frame-arrived callback.
constexpr int kMaxFramesPerCallback = 8;

// The pacing rule, for a pool interval (100-ns units, 0: no pacing) and the
// frame's capture time t: true when the frame passes. `due` is the pool's next
// due time and is updated as the rule says.
bool pace_frame(std::optional<int64_t>& due, int64_t interval, int64_t t);

struct PreviewPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width x height x 4, rows top to bottom
};

// A preview from BGRA bytes (height rows of row_pitch bytes; the copy may be
// shorter than that when the mapping gave less): at most 320 wide, height in
// proportion (at least 1), nearest lower source pixel, RGBA with alpha 255.
// Nothing when a size is 0, a row is wider than the pitch, or a sampled pixel
// lies beyond the bytes.
std::optional<PreviewPicture> scale_preview(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                                            uint32_t row_pitch);

}  // namespace tamarin
