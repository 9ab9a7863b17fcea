// The test pattern's painter and thread.

#include "tamarin/src/capture/pattern.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tamarin::media {

namespace {

constexpr uint8_t kEven[4] = {48, 36, 24, 255};  // B G R A
constexpr uint8_t kOdd[4] = {34, 26, 20, 255};
constexpr uint8_t kSquare[4] = {90, 77, 255, 255};
constexpr uint32_t kStripe = 96;

}  // namespace

// 1280x720 at 60 fps gives a period of 16,666 us, a side of 144, a travel of 1136, square rows 288
// to 432 and a strip of 18 rows.
PatternGeometry pattern_geometry(uint32_t width, uint32_t height, uint32_t fps) {
  PatternGeometry g;
  // The branch for rates below 2 also keeps an fps of 0 out of the division.
  g.period_us = fps < 2 ? 1'000'000 : 1'000'000 / int64_t(fps);
  g.bar = std::max<uint32_t>(height / 5, 8);
  // Must not be 0: draw_rows takes the frame number modulo twice this value.
  g.travel = width > g.bar ? width - g.bar : 1;
  // Signed, since a low picture goes below zero: height 4 with side 8 gives 2 - 4 = -2, which
  // becomes row 0.
  int64_t top = int64_t(height / 2) - int64_t(g.bar / 2);
  g.bar_top = top > 0 ? uint32_t(top) : 0;
  g.bar_bottom = std::min<uint32_t>(g.bar_top + g.bar, height);
  g.strip = height / 40 < 3 ? 2 : height / 40;
  return g;
}

PatternPainter::PatternPainter(uint32_t width, uint32_t height, uint32_t fps)
    : w_(width), h_(height), g_(pattern_geometry(width, height, fps)), buffer_(size_t(width) * height * 4) {
  for (int phase = 0; phase < 2; ++phase) {
    auto& row = stripes_[phase];
    row.resize(size_t(width) * 4);
    // Adding the phase moves the choice on by one stripe, so column 0 has the even shade in phase
    // 0 and the odd one in phase 1.
    for (uint32_t x = 0; x < width; ++x) std::memcpy(&row[x * 4], ((x / kStripe + phase) % 2) ? kOdd : kEven, 4);
  }
  square_.resize(size_t(g_.bar) * 4);
  for (uint32_t x = 0; x < g_.bar; ++x) std::memcpy(&square_[x * 4], kSquare, 4);
}

std::array<RowRange, 2> PatternPainter::changing_rows() const {
  return {RowRange{0, std::min(g_.strip, h_)}, RowRange{g_.bar_top, g_.bar_bottom}};
}

// Frames may be skipped or drawn out of order: with the phase unchanged, the rows outside
// changing_rows() are already right whatever frame came before. The first frame and a phase change
// need every row.
void PatternPainter::draw(uint64_t n, uint8_t c) {
  if (w_ == 0 || h_ == 0) return;
  const uint32_t phase = phase_of(n);
  if (!drawn_ || phase != phase_) {
    draw_rows(0, h_, n, c);
  } else {
    for (const RowRange& r : changing_rows()) draw_rows(r.begin, r.end, n, c);
  }
  drawn_ = true;
  phase_ = phase;
}

void PatternPainter::draw_rows(uint32_t begin, uint32_t end, uint64_t n, uint8_t c) {
  // Layers go on in a fixed order: background, square, strip, border. The background wipes the
  // previous square and strip from these rows, and the border comes last so that it stays white
  // where the square touches an edge.
  end = std::min(end, h_);
  if (begin >= end) return;
  const size_t row_bytes = size_t(w_) * 4;
  uint8_t* buf = buffer_.data();
  const auto& background = stripes_[phase_of(n)];
  for (uint32_t y = begin; y < end; ++y) std::memcpy(buf + y * row_bytes, background.data(), row_bytes);

  const uint64_t t = g_.travel;
  // A back-and-forth count. With a travel of 1136, frame 1136 puts the square at column 1136,
  // frame 1137 at 2272 - 1137 = 1135, and frame 2272 at 0 again.
  const uint64_t p = n % (2 * t);
  const uint32_t x0 = uint32_t(p < t ? p : 2 * t - p);
  // Cuts the square off at the right edge when the picture is narrower than its side.
  const uint32_t x1 = std::min(x0 + g_.bar, w_);
  if (x1 > x0)
    for (uint32_t y = std::max(g_.bar_top, begin); y < std::min(g_.bar_bottom, end); ++y)
      std::memcpy(buf + y * row_bytes + size_t(x0) * 4, square_.data(), size_t(x1 - x0) * 4);

  // At width 1280 a counter of 128 gives 640 columns and 255 gives 1275, so the strip stays short
  // of the full width. The product is 64-bit so that a large width cannot overflow it.
  const uint32_t strip_width = uint32_t(uint64_t(c) * w_ / 256);
  for (uint32_t y = begin; y < std::min(g_.strip, end); ++y)
    std::memset(buf + y * row_bytes, 255, size_t(strip_width) * 4);

  if (begin == 0) std::memset(buf, 255, row_bytes);
  if (end == h_) std::memset(buf + size_t(h_ - 1) * row_bytes, 255, row_bytes);
  for (uint32_t y = begin; y < end; ++y) {
    std::memset(buf + y * row_bytes, 255, 4);
    std::memset(buf + y * row_bytes + row_bytes - 4, 255, 4);
  }
}

namespace {

// Uploads frame n into a texture that holds `held` (the phase of the frame it
// has, or nothing): only the changing rows when the background is the same.
bool upload(gpu::DeviceContext& ctx, gpu::Texture2D& texture, const PatternPainter& painter, uint64_t n,
            std::optional<uint32_t>& held) {
  const uint32_t row_bytes = painter.width() * 4;
  const uint8_t* px = painter.pixels().data();
  const uint32_t phase = PatternPainter::phase_of(n);
  // An empty `held` differs from either phase, so a texture's first upload is a whole one. It is
  // cleared before the call so that a failure leaves the contents marked unknown.
  if (held != phase) {
    held.reset();
    if (!ctx.update_subresource(texture, 0, nullptr, px, row_bytes, 0)) return false;
    held = phase;
    return true;
  }
  // The texture may lag the painter by several frames, but within one phase the differences all
  // lie in these rows.
  for (const RowRange& r : painter.changing_rows()) {
    if (r.begin >= r.end) continue;
    gpu::Box box;
    box.left = 0;
    box.right = painter.width();
    box.top = r.begin;
    box.bottom = r.end;
    if (!ctx.update_subresource(texture, 0, &box, px + size_t(r.begin) * row_bytes, row_bytes, 0)) {
      // One range may already be written, so the phase is forgotten and the next upload to this
      // texture is whole.
      held.reset();
      return false;
    }
  }
  return true;
}

}  // namespace

void run_test_pattern(PatternThreadArgs args) {
  std::shared_ptr<gpu::DeviceContext> ctx;
  if (!args.device || !args.device->get_immediate_context(&ctx) || !ctx) return;
  PatternPainter painter(args.width, args.height, args.fps);
  const auto period = std::chrono::microseconds(painter.geometry().period_us);
  uint64_t n = 0;
  uint8_t c = 0;
  size_t next = 0;
  std::array<std::optional<uint32_t>, 2> held;  // the stripe phase each texture holds
  while (args.state->running.load(std::memory_order_acquire)) {
    // Drawing, upload and handler time all come off the sleep. A frame that overruns the period is
    // followed at once by the next, and the lost time is not caught up.
    const base::Instant start = args.clock->now();
    painter.draw(n, c);
    const auto& texture = args.textures[next];
    if (texture && upload(*ctx, *texture, painter, n, held[next])) {
      CapturedFrame frame{texture, args.clock->perf_100ns(), args.width, args.height};
      deliver_frame(*args.state, frame);
    }
    const auto spent = args.clock->now() - start;
    if (spent < period) args.clock->sleep_for(period - spent);
    // Turns advance after a failed upload too, so the counter `c` stays in step with `n`. The
    // texture just handed on is left alone for one frame before it is written again.
    next ^= 1;
    n += 1;
    c = uint8_t(c + 1);
  }
}

}  // namespace tamarin::media
