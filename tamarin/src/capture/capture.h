#pragma once
// What happens to each captured picture before the encoder sees it. Window
// pictures arrive through the capture pool's frame-arrived callback; capture
// cards, cameras and the test pattern call the same handler through their
// FrameSink. For each picture, in this order and never holding two of these
// locks at once: a small copy for the page's preview (at most every 500 ms
// while a session wants one), the move onto the encoder's adapter when capture
// and encoder sit on different adapters, then the pool step (pacing, converter
// size, a ring slot, NV12 conversion). Every failure drops the picture.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/guarded.h"
#include "platform/capture.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/convert/bridge.h"
#include "tamarin/src/convert/frame_signal.h"
#include "tamarin/src/convert/framepool.h"

namespace tamarin::media {

namespace capture = platform::capture;

// Most frames taken from the capture pool per frame-arrived callback; the rest
// wait for the next one.
constexpr int kMaxFramesPerCallback = 8;

// The state the per-frame handler works with; built by the capture start.
struct FrameHandler {
  std::string source_id;                                 // tags every preview picture
  std::shared_ptr<base::Guarded<FramePool>> pool;        // the pool lock
  std::shared_ptr<std::atomic<uint64_t>> accepted;       // pictures that finished the pool step
  std::shared_ptr<base::Guarded<AdapterBridge>> bridge;  // only when frames cross adapters
  std::shared_ptr<const base::Clock> clock;              // preview instants; the system clock when null
  std::shared_ptr<FrameSignal> placed;                   // told of each picture converted into a slot
};

// Processes one picture; never fails outward.
void handle_captured_frame(const FrameHandler& handler, const CapturedFrame& frame);

// The frame-arrived callback: takes up to kMaxFramesPerCallback frames from the
// pool and hands each to handle_captured_frame. The first failing step (no
// frame, no surface) ends the round; frames left wait for the next callback.
void on_frame_arrived(const FrameHandler& handler, capture::FramePool* sender);

// Subscribes the handler to the pool's frame-arrived event; the pool keeps the
// handler until the subscription ends. The token is for the teardown.
platform::Outcome<capture::EventToken> subscribe_frames(capture::FramePool& pool,
                                                        std::shared_ptr<const FrameHandler> handler);

// The boxed handler for a FrameSink (capture cards, cameras, the test pattern).
FrameHandlerFn boxed_handler(std::shared_ptr<const FrameHandler> handler);

// One frame straight out of the pool (before a handler is subscribed): nothing
// when none waits (or the take fails), the picture with its time and size, or
// the failure of its surface or time. The frame's buffer goes back to the pool;
// the texture stays with the caller.
platform::Outcome<std::optional<CapturedFrame>> captured_frame_texture(capture::FramePool& pool);

}  // namespace tamarin::media
