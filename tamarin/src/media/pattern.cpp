// The test pattern's painter and thread.

#include "src/media/pattern.h"

#include <algorithm>
#include <cstring>

namespace tamarin::media {

namespace {

constexpr uint8_t kEven[4] = {48, 36, 24, 255};  // B G R A
constexpr uint8_t kOdd[4] = {34, 26, 20, 255};
constexpr uint8_t kSquare[4] = {90, 77, 255, 255};
constexpr uint32_t kStripe = 96;

}  // namespace

// For 1920x1080 at 60 fps: period 16666 us, bar 216, travel 1704, bar rows 432 up to 648, strip
// 27.
PatternGeometry pattern_geometry(uint32_t width, uint32_t height, uint32_t fps) {
  PatternGeometry g;
  g.period_us = fps < 2 ? 1'000'000 : 1'000'000 / int64_t(fps);
  g.bar = std::max<uint32_t>(height / 5, 8);
  // At least 1, because draw() takes a remainder by twice this value.
  g.travel = width > g.bar ? width - g.bar : 1;
  // Signed, since the bar is at least 8 high and can exceed the picture: height 6 gives 3 - 4 =
  // -1, clamped to 0, and the bottom is cut to 6.
  int64_t top = int64_t(height / 2) - int64_t(g.bar / 2);
  g.bar_top = top > 0 ? uint32_t(top) : 0;
  g.bar_bottom = std::min<uint32_t>(g.bar_top + g.bar, height);
  g.strip = height / 40 < 3 ? 2 : height / 40;
  return g;
}

PatternPainter::PatternPainter(uint32_t width, uint32_t height, uint32_t fps)
    : w_(width), h_(height), g_(pattern_geometry(width, height, fps)), buffer_(size_t(width) * height * 4) {
  // Both stripe rows are built once, shifted by one stripe against each other, so draw() just
  // copies whole rows.
  for (int phase = 0; phase < 2; ++phase) {
    auto& row = stripes_[phase];
    row.resize(size_t(width) * 4);
    for (uint32_t x = 0; x < width; ++x) std::memcpy(&row[x * 4], ((x / kStripe + phase) % 2) ? kOdd : kEven, 4);
  }
  square_.resize(size_t(g_.bar) * 4);
  for (uint32_t x = 0; x < g_.bar; ++x) std::memcpy(&square_[x * 4], kSquare, 4);
}

void PatternPainter::draw(uint64_t n, uint8_t c) {
  if (w_ == 0 || h_ == 0) return;
  const size_t row_bytes = size_t(w_) * 4;
  uint8_t* buf = buffer_.data();
  // The stripes swap colours every 30 frames.
  const auto& background = stripes_[(n / 30) % 2];
  for (uint32_t y = 0; y < h_; ++y) std::memcpy(buf + y * row_bytes, background.data(), row_bytes);

  const uint64_t t = g_.travel;
  // The bar runs to and fro. With t = 1704, frame 1704 puts it at 1704, frame 1705 at 1703 and
  // frame 3408 back at 0.
  const uint64_t p = n % (2 * t);
  const uint32_t x0 = uint32_t(p < t ? p : 2 * t - p);
  const uint32_t x1 = std::min(x0 + g_.bar, w_);
  if (x1 > x0)
    for (uint32_t y = g_.bar_top; y < g_.bar_bottom; ++y)
      std::memcpy(buf + y * row_bytes + size_t(x0) * 4, square_.data(), size_t(x1 - x0) * 4);

  // Grows with c: 128 on a width of 1920 gives 960. At 255 it is 1912, just short of full.
  const uint32_t strip_width = uint32_t(uint64_t(c) * w_ / 256);
  for (uint32_t y = 0; y < std::min(g_.strip, h_); ++y) std::memset(buf + y * row_bytes, 255, size_t(strip_width) * 4);

  // The white frame is drawn last so that neither bar nor strip covers it.
  std::memset(buf, 255, row_bytes);
  std::memset(buf + size_t(h_ - 1) * row_bytes, 255, row_bytes);
  for (uint32_t y = 0; y < h_; ++y) {
    std::memset(buf + y * row_bytes, 255, 4);
    std::memset(buf + y * row_bytes + row_bytes - 4, 255, 4);
  }
}

void run_test_pattern(PatternThreadArgs args) {
  std::shared_ptr<gpu::DeviceContext> ctx;
  if (!args.device || !args.device->get_immediate_context(&ctx) || !ctx) return;
  PatternPainter painter(args.width, args.height, args.fps);
  const auto period = std::chrono::microseconds(painter.geometry().period_us);
  uint64_t n = 0;
  uint8_t c = 0;
  size_t next = 0;
  while (args.state->running.load(std::memory_order_acquire)) {
    const base::Instant start = args.clock->now();
    painter.draw(n, c);
    const auto& texture = args.textures[next];
    if (texture && ctx->update_subresource(*texture, 0, nullptr, painter.pixels().data(), args.width * 4, 0)) {
      CapturedFrame frame{texture, args.clock->perf_100ns(), args.width, args.height};
      deliver_frame(*args.state, frame);
    }
    const auto spent = args.clock->now() - start;
    // A frame that overran its period is followed at once by the next; lost time is not made up.
    if (spent < period) args.clock->sleep_for(period - spent);
    // Two textures take turns, so the frame just delivered is not the one painted next.
    next ^= 1;
    n += 1;
    c = uint8_t(c + 1);
  }
}

}  // namespace tamarin::media
