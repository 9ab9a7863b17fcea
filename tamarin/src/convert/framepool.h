#pragma once
// The hand-over between capture and encoder: NV12 slot textures on the
// encoder's device with an event query each, the converter that fills them,
// the pacing state, and the frame ring that says which slot is free, which
// holds the newest picture waiting for the encoder, and which the encoder has.
// Only the newest picture ever waits: a newer one supersedes it.
//
// Everything here runs under the pool lock; nothing allocates per frame.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gpu.h"
#include "platform/status.h"
#include "tamarin/src/convert/converter.h"

namespace tamarin::media {

namespace gpu = platform::gpu;

enum SlotState : uint8_t { kSlotFree = 0, kSlotFilled = 1, kSlotHanded = 2 };

struct SlotTime {
  uint32_t slot = 0;
  int64_t time = 0;  // capture time, 100-ns units
  bool operator==(const SlotTime&) const = default;
};

struct FrameRing {
  std::optional<SlotTime> pending;
  std::vector<uint8_t> states;
  std::vector<SlotTime> handed;  // oldest first; room for every slot from the start
  uint64_t superseded = 0;
  uint64_t evicted = 0;
  uint64_t taken = 0;
  uint64_t placed = 0;
  uint64_t given_back = 0;

  size_t slots() const { return states.size(); }
  // placed = superseded + taken + given back + (1 while a picture is pending)
  bool balanced() const { return placed == superseded + taken + given_back + (pending ? 1 : 0); }
};

// max(n, 2) free slots, nothing pending, counters 0.
FrameRing new_frame_ring(size_t slots);

// Gives back the slot whose hand-out entry carries `time` (the first such);
// nothing when none does.
void release_slot(FrameRing& ring, int64_t time);
// Gives back a slot by index: its hand-out entry goes, a pending picture in it
// counts as given back. An index outside the ring is a bug and throws.
void release_slot_index(FrameRing& ring, uint32_t slot);
// Every handed slot becomes free; the pending picture stays.
void release_all_slots(FrameRing& ring);

struct FramePool {
  FrameRing ring;
  std::optional<int64_t> due;  // pacing: the next due capture time
  int64_t interval = 0;        // pacing interval in 100-ns units, 0 = none
  std::vector<std::shared_ptr<gpu::Texture2D>> slot_textures;
  std::vector<std::shared_ptr<gpu::Query>> slot_queries;
  std::shared_ptr<gpu::DeviceContext> context;  // the encoder device's immediate context
  Nv12Converter converter;
  uint32_t output_width = 0, output_height = 0;
  uint64_t no_slot = 0;
  uint64_t replaced = 0;
  uint64_t convert_errors = 0;
  uint64_t converted = 0;
  uint64_t ready_takes = 0;
  uint64_t not_ready_polls = 0;
  uint64_t frames_arrived = 0;
  uint32_t not_ready_run = 0;
};

constexpr size_t kPoolSlots = 4;
// A take whose GPU work is still unfinished this many polls in a row goes ahead anyway.
constexpr uint32_t kNotReadyPollLimit = 8;

// An NV12 render target. A success without a texture is a bug and throws.
platform::Outcome<std::shared_ptr<gpu::Texture2D>> new_nv12_texture(gpu::Device& device, uint32_t width,
                                                                    uint32_t height);
// An event query. A success without a query is a bug and throws.
platform::Outcome<std::shared_ptr<gpu::Query>> new_event_query(gpu::Device& device);

// The pool as the capture start builds it: the converter for the capture size
// to the output size, `slots` textures and queries on `device`, its immediate
// context, a ring of that many slots, no pacing.
platform::Outcome<FramePool> new_frame_pool(const std::shared_ptr<gpu::Device>& device,
                                            uint32_t input_width, uint32_t input_height, uint32_t output_width,
                                            uint32_t output_height, size_t slots = kPoolSlots);

// Polls the slot's query: true when finished (or when GetData fails), false
// while not. An index outside the pool is a bug and throws.
bool slot_work_done(FramePool& pool, uint32_t slot, uint32_t flags);

// The slot to convert a picture of capture time `time` into, or nothing (no
// free slot: counted in no_slot).
std::optional<uint32_t> place_frame(FramePool& pool, int64_t time);

// The pending picture for the encoder, when its GPU work is done (or after
// kNotReadyPollLimit unfinished polls in a row).
struct TakenSlot {
  std::shared_ptr<gpu::Texture2D> texture;
  int64_t time = 0;
  uint32_t slot = 0;
};
std::optional<TakenSlot> take_pending(FramePool& pool);

// On a pass that took nothing: frees the oldest handed slots until two remain.
void evict_handed(FramePool& pool);

// The pacing rule: whether a picture of capture time `time` passes. Only with
// an interval above 0.
bool pace_frame(FramePool& pool, int64_t time);

// Sets the pacing interval for a frame rate (0: no pacing).
void set_pool_fps(FramePool& pool, uint32_t fps);

// The pool step of the per-frame handler, all under the pool lock: arrival
// count, pacing, converter matched to the picture size, slot, conversion,
// query End and Flush.
enum class PoolStep { Converted, PacedOut, NoSlot, ResizeFailed, ConvertFailed };
PoolStep pool_step(FramePool& pool, const std::shared_ptr<gpu::Texture2D>& texture, int64_t time, uint32_t width,
                   uint32_t height);
// Whether the handler counts the picture in `accepted`.
inline bool counts_as_accepted(PoolStep s) {
  return s == PoolStep::Converted || s == PoolStep::PacedOut || s == PoolStep::NoSlot;
}

// A new output size (the tune step). Everything new — converter, textures,
// queries — is made first and swapped in together; on any failure the pool is
// left exactly as it was. On success the ring starts over (all free, nothing
// pending) with its counters carried over, a pending picture counted as given
// back. Nothing is done when the size is the pool's already.
platform::Hr rebuild_frame_pool(FramePool& pool, uint32_t output_width, uint32_t output_height);

}  // namespace tamarin::media
