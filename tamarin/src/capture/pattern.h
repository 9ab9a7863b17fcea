#pragma once
// The test pattern: a picture source that needs no window and no device. A
// thread draws a moving BGRA picture in memory, uploads it into one of two
// textures in turn and hands it on like a capture card's reader.
//
// The picture: vertical stripes 96 pixels wide in two dark shades that swap
// every 30 frames, a red square bouncing between the left and right edges, a
// white strip along the top that grows across the width every 256 frames, and
// a white border.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "platform/gpu.h"
#include "tamarin/src/capture/frames.h"

namespace tamarin::media {

struct PatternGeometry {
  int64_t period_us = 0;    // 1,000,000 / fps; a second below 2 fps
  uint32_t bar = 0;         // the square's side: height / 5, at least 8
  uint32_t travel = 0;      // width - side, at least 1
  uint32_t bar_top = 0;     // height / 2 - side / 2 (0 when that is negative)
  uint32_t bar_bottom = 0;  // exclusive: min(top + side, height)
  uint32_t strip = 0;       // the top strip's height: height / 40, 2 when below 3
};

PatternGeometry pattern_geometry(uint32_t width, uint32_t height, uint32_t fps);

// Rows [begin, end) of the picture.
struct RowRange {
  uint32_t begin = 0, end = 0;
};

// Draws frames into one buffer, whole rows at a time from rows prepared once.
// Between frames of the same stripe phase only the strip's and the square's
// rows change, and only those are drawn again.
class PatternPainter {
 public:
  PatternPainter(uint32_t width, uint32_t height, uint32_t fps);
  // Frame `n` with strip counter `c` (c wraps at 256 alongside n).
  void draw(uint64_t n, uint8_t c);
  // The stripe phase of frame n (the background swaps with it).
  static uint32_t phase_of(uint64_t n) { return uint32_t((n / 30) % 2); }
  // The rows that differ between two frames of the same phase: the strip's and the square's.
  std::array<RowRange, 2> changing_rows() const;
  const std::vector<uint8_t>& pixels() const { return buffer_; }  // B G R A, rows of width x 4
  const PatternGeometry& geometry() const { return g_; }
  uint32_t width() const { return w_; }
  uint32_t height() const { return h_; }

 private:
  uint32_t w_, h_;
  PatternGeometry g_;
  std::vector<uint8_t> buffer_;
  std::array<std::vector<uint8_t>, 2> stripes_;  // background rows for each phase
  std::vector<uint8_t> square_;                  // one row of the square
  bool drawn_ = false;                           // the buffer holds a frame
  uint32_t phase_ = 0;                           // ... of this phase
  void draw_rows(uint32_t begin, uint32_t end, uint64_t n, uint8_t c);
};

struct PatternThreadArgs {
  std::shared_ptr<gpu::Device> device;  // the upload device
  std::shared_ptr<ProducerState> state;
  std::array<std::shared_ptr<gpu::Texture2D>, 2> textures;  // BGRA, width x height
  uint32_t width = 1280;
  uint32_t height = 720;
  uint32_t fps = 60;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
};

// The thread body: runs while state->running holds; never clears it.
void run_test_pattern(PatternThreadArgs args);

// The mode the capture start chooses for the test pattern.
constexpr uint32_t kPatternWidth = 1280;
constexpr uint32_t kPatternHeight = 720;
constexpr uint32_t kPatternFps = 60;

}  // namespace tamarin::media
