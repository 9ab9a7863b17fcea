/*
 * Decides which captured frames pass at a given pace, and shrinks a BGRA frame to a small RGBA
 * preview; the two share no state, and the caller keeps due between calls.
 */
#include "tamarin/capture_frames.h"

namespace tamarin {

bool pace_frame(std::optional<int64_t>& due, int64_t interval, int64_t t) {
  if (interval <= 0) return true;
  if (!due) {
    due = t + interval;
    return true;
  }
  // Wide arithmetic: capture times near the ends of the range must not wrap.
  __int128 d = *due, i = interval, tt = t;
  // A frame up to a quarter interval early still passes, so small jitter does not cost it.
  if (tt < d - i / 4) return false;
  // More than three intervals late, the schedule restarts from t, so a long gap is not followed by
  // a burst of catching up.
  if (tt - (d + i) > 2 * i) {
    due = t + interval;
  } else {
    due = *due + interval;
  }
  return true;
}

std::optional<PreviewPicture> scale_preview(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                                            uint32_t row_pitch) {
  if (width == 0 || height == 0) return std::nullopt;
  if (uint64_t(width) * 4 > row_pitch) return std::nullopt;
  PreviewPicture p;
  p.width = width < kPreviewMaxWidth ? width : kPreviewMaxWidth;
  uint64_t h = uint64_t(height) * p.width / width;
  // A 1000 × 1 picture would scale to 320 × 0, so the height is raised to one row.
  p.height = h < 1 ? 1 : static_cast<uint32_t>(h);
  p.rgba.resize(size_t(p.width) * p.height * 4);
  uint8_t* out = p.rgba.data();
  for (uint32_t y = 0; y < p.height; ++y) {
    uint64_t sy = uint64_t(y) * height / p.height;
    for (uint32_t x = 0; x < p.width; ++x) {
      uint64_t sx = uint64_t(x) * width / p.width;
      uint64_t off = sy * row_pitch + sx * 4;
      if (off + 3 >= bgra.size()) return std::nullopt;
      *out++ = bgra[off + 2];
      *out++ = bgra[off + 1];
      *out++ = bgra[off + 0];
      *out++ = 255;
    }
  }
  return p;
}

}  // namespace tamarin
