/*
 * Carries captured frames from a capture frame pool to the encoder's pool. The arrival callback
 * drains a bounded number of frames, wraps each surface with its time and size, and passes it to
 * the per-frame step before closing the frame. That step offers a preview, crosses the bridge if
 * there is one, then runs the pool step; the bridge lock is released before the pool lock is
 * taken.
 */
#include "tamarin/src/capture/capture.h"

#include "tamarin/media/preview.h"

namespace tamarin::media {

void handle_captured_frame(const FrameHandler& h, const CapturedFrame& frame) {
  if (!frame.texture) return;

  // 1. Preview: the store decides whether one is due (its lock is used poisoned or not).
  const base::Clock& clock = h.clock ? *h.clock : base::system_clock();
  offer_preview(frame.texture, h.source_id, clock.now());

  // 2. Onto the encoder's adapter, when capture and encoder differ.
  std::shared_ptr<gpu::Texture2D> handoff = frame.texture;
  if (h.bridge) {
    auto guard = h.bridge->lock();
    // A poisoned bridge lock drops the frame here, after the preview was already offered it.
    if (guard.poisoned()) return;
    auto moved = bridge_frame(*guard, frame.texture);
    if (!moved.ok() || !moved.value) return;  // not counted anywhere
    handoff = std::move(moved.value);
  }

  // 3. The pool step.
  if (!h.pool) return;
  // Declared outside the lock's scope so that the notify below runs with the pool unlocked; a
  // woken thread that needs the pool would otherwise block at once.
  PoolStep step;
  {
    auto pool = h.pool->lock();
    if (pool.poisoned()) return;
    step = pool_step(*pool, handoff, frame.time, frame.width, frame.height);
    if (counts_as_accepted(step) && h.accepted) h.accepted->fetch_add(1);
  }
  // The frame loop, idling, takes the picture at once.
  if (step == PoolStep::Converted && h.placed) h.placed->notify();
}

void on_frame_arrived(const FrameHandler& h, capture::FramePool* sender) {
  if (!sender) return;
  // The bound keeps one callback from running on while new frames keep coming.
  for (int i = 0; i < kMaxFramesPerCallback; ++i) {
    auto next = sender->try_get_next_frame();
    if (!next.ok() || !next.value) return;
    auto& f = next.value;
    auto surface = f->surface();
    if (!surface.ok() || !surface.value) {
      f->close();
      return;
    }
    // An unreadable time becomes 0 and the frame still goes on, whereas captured_frame_texture
    // returns the error.
    auto time = f->system_relative_time();
    const auto& desc = surface.value->desc();
    CapturedFrame frame{surface.value, time.ok() ? time.value : 0, desc.width, desc.height};
    handle_captured_frame(h, frame);
    // Both local references to the texture go before the frame is closed.
    frame.texture.reset();
    surface.value.reset();
    f->close();
  }
}

platform::Outcome<capture::EventToken> subscribe_frames(capture::FramePool& pool,
                                                        std::shared_ptr<const FrameHandler> handler) {
  if (!handler) return {platform::Hr(platform::E_POINTER, "Invalid pointer"), 0};
  // The lambda's copy of the shared pointer keeps the handler alive as long as the callback
  // exists.
  return pool.add_frame_arrived([handler](capture::FramePool& sender) { on_frame_arrived(*handler, &sender); });
}

FrameHandlerFn boxed_handler(std::shared_ptr<const FrameHandler> handler) {
  return [handler](const CapturedFrame& frame) { handle_captured_frame(*handler, frame); };
}

platform::Outcome<std::optional<CapturedFrame>> captured_frame_texture(capture::FramePool& pool) {
  auto next = pool.try_get_next_frame();
  // A failed fetch and an empty pool look alike to the caller: a default status and no frame, so
  // test the value too.
  if (!next.ok() || !next.value) return {platform::Hr(), std::nullopt};
  auto& f = next.value;
  auto surface = f->surface();
  if (!surface.ok()) {
    f->close();
    return {surface.status, std::nullopt};
  }
  if (!surface.value) {
    f->close();
    return {platform::Hr(platform::E_POINTER, "the frame has no surface"), std::nullopt};
  }
  auto time = f->system_relative_time();
  if (!time.ok()) {
    f->close();
    return {time.status, std::nullopt};
  }
  const auto& desc = surface.value->desc();
  CapturedFrame frame{surface.value, time.value, desc.width, desc.height};
  f->close();
  return {platform::Hr(), std::move(frame)};
}

}  // namespace tamarin::media
