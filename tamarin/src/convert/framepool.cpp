// The frame pool and its ring.

#include "tamarin/src/convert/framepool.h"

#include <algorithm>
#include <stdexcept>

namespace tamarin::media {

using platform::Hr;
using platform::Outcome;
using platform::S_FALSE;
using platform::S_OK;

// Carries pictures from capture to encoder through a small set of reused textures. pool_step paces
// an arriving picture, fits the converter to its size, claims a slot with place_frame, converts
// into it and ends the slot's event query. take_pending polls that query and hands the slot over,
// and a release function or evict_handed frees it again. They share the FrameRing, whose states,
// pending entry and handed list must change together: one filled slot while a picture is pending,
// one handed entry for each handed slot. Nothing here takes a lock itself.
FrameRing new_frame_ring(size_t slots) {
  FrameRing r;
  size_t n = std::max<size_t>(slots, 2);
  r.states.assign(n, kSlotFree);
  r.handed.reserve(n);
  return r;
}

void release_slot(FrameRing& ring, int64_t time) {
  auto it = std::find_if(ring.handed.begin(), ring.handed.end(), [&](const SlotTime& e) { return e.time == time; });
  // A release can come after the slot was evicted or the ring rebuilt; its entry is then gone and
  // the call does nothing.
  if (it == ring.handed.end()) return;
  ring.states[it->slot] = kSlotFree;
  ring.handed.erase(it);
}

// Also undoes a place_frame: pool_step calls it when the conversion into the claimed slot fails.
void release_slot_index(FrameRing& ring, uint32_t slot) {
  if (slot >= ring.slots()) throw std::out_of_range("release_slot_index: slot outside the ring");
  auto it = std::find_if(ring.handed.begin(), ring.handed.end(), [&](const SlotTime& e) { return e.slot == slot; });
  if (it != ring.handed.end()) ring.handed.erase(it);
  if (ring.pending && ring.pending->slot == slot) {
    ring.pending.reset();
    // The picture was counted in placed but will be neither taken nor superseded, so without this
    // balanced() would stop holding.
    ring.given_back += 1;
  }
  ring.states[slot] = kSlotFree;
}

void release_all_slots(FrameRing& ring) {
  for (const SlotTime& e : ring.handed) ring.states[e.slot] = kSlotFree;
  ring.handed.clear();
}

Outcome<std::shared_ptr<gpu::Texture2D>> new_nv12_texture(gpu::Device& device, uint32_t width, uint32_t height) {
  gpu::TextureDesc d;
  d.width = width;
  d.height = height;
  d.format = gpu::Format::NV12;
  d.usage = gpu::Usage::Default;
  // The blit writes through a video processor output view, which needs a texture bound as a render
  // target.
  d.bind_flags = gpu::BIND_RENDER_TARGET;
  std::shared_ptr<gpu::Texture2D> t;
  if (Hr s = device.create_texture_2d(d, nullptr, &t); !s) return {s, nullptr};
  if (!t) throw std::logic_error("CreateTexture2D succeeded with no texture");
  return {Hr::ok(), std::move(t)};
}

Outcome<std::shared_ptr<gpu::Query>> new_event_query(gpu::Device& device) {
  std::shared_ptr<gpu::Query> q;
  if (Hr s = device.create_query(gpu::QueryDesc{gpu::QueryType::Event, 0}, &q); !s) return {s, nullptr};
  if (!q) throw std::logic_error("CreateQuery succeeded with no query");
  return {Hr::ok(), std::move(q)};
}

namespace {

// Parallel lists: index i in both belongs to slot i of the ring.
struct SlotObjects {
  std::vector<std::shared_ptr<gpu::Texture2D>> textures;
  std::vector<std::shared_ptr<gpu::Query>> queries;
};

// A texture and its query in turn; on failure what was made is dropped.
Outcome<SlotObjects> make_slots(gpu::Device& device, size_t n, uint32_t width, uint32_t height) {
  SlotObjects o;
  o.textures.reserve(n);
  o.queries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto t = new_nv12_texture(device, width, height);
    if (!t.ok()) return {t.status, {}};
    auto q = new_event_query(device);
    if (!q.ok()) return {q.status, {}};
    o.textures.push_back(std::move(t.value));
    o.queries.push_back(std::move(q.value));
  }
  return {Hr::ok(), std::move(o)};
}

}  // namespace

Outcome<FramePool> new_frame_pool(const std::shared_ptr<gpu::Device>& device, uint32_t input_width,
                                  uint32_t input_height, uint32_t output_width, uint32_t output_height, size_t slots) {
  FramePool pool;
  auto conv = new_converter(device, input_width, input_height, output_width, output_height);
  if (!conv.ok()) return {conv.status, {}};
  pool.converter = std::move(conv.value);
  pool.ring = new_frame_ring(slots);
  // Sized by the ring rather than by the argument, because the ring raises the count to at least
  // 2; with slots = 1 two textures are needed.
  auto objects = make_slots(*device, pool.ring.slots(), output_width, output_height);
  if (!objects.ok()) return {objects.status, {}};
  pool.slot_textures = std::move(objects.value.textures);
  pool.slot_queries = std::move(objects.value.queries);
  if (Hr s = device->get_immediate_context(&pool.context); !s) return {s, {}};
  if (!pool.context) return {Hr(platform::E_POINTER, "GetImmediateContext returned no object"), {}};
  pool.output_width = output_width;
  pool.output_height = output_height;
  return {Hr::ok(), std::move(pool)};
}

bool slot_work_done(FramePool& pool, uint32_t slot, uint32_t flags) {
  if (slot >= pool.slot_queries.size()) throw std::out_of_range("slot_work_done: slot outside the pool");
  int32_t done = 0;
  Hr s = pool.context->get_data(*pool.slot_queries[slot], &done, sizeof done, flags);
  if (s.code == S_OK) return done != 0;
  if (s.is_ok()) return false;  // S_FALSE: not finished yet
  return true;                  // a failed poll must not hold the picture back
}

std::optional<uint32_t> place_frame(FramePool& pool, int64_t time) {
  FrameRing& r = pool.ring;
  // The encoder has not been given the pending slot, so it can be overwritten. Placing times 1 and
  // 2 returns the same slot twice and leaves placed 2 = superseded 1 + pending 1.
  if (r.pending) {
    r.superseded += 1;
    pool.replaced += 1;
    r.pending->time = time;
    r.placed += 1;
    return r.pending->slot;
  }
  for (uint32_t s = 0; s < r.slots(); ++s) {
    if (r.states[s] != kSlotFree) continue;
    r.states[s] = kSlotFilled;
    r.pending = SlotTime{s, time};
    r.placed += 1;
    return s;
  }
  // The dropped picture is not counted in placed, so the ring's balance is unaffected.
  pool.no_slot += 1;
  return std::nullopt;
}

std::optional<TakenSlot> take_pending(FramePool& pool) {
  FrameRing& r = pool.ring;
  if (!r.pending) return std::nullopt;
  const uint32_t slot = r.pending->slot;
  // The first poll does not flush. Only if it finds the work unfinished does the second, with
  // flags 0, let the runtime submit queued commands.
  bool done = slot_work_done(pool, slot, gpu::ASYNC_GETDATA_DONOTFLUSH) || slot_work_done(pool, slot, 0);
  if (done) {
    pool.not_ready_run = 0;
    pool.ready_takes += 1;
  } else {
    pool.not_ready_polls += 1;
    pool.not_ready_run += 1;
    // Seven unfinished polls return nothing and the eighth falls through. place_frame does not
    // reset the run, so a stream of newer pictures cannot put off the hand-over for ever.
    if (pool.not_ready_run < kNotReadyPollLimit) return std::nullopt;
  }
  TakenSlot taken{pool.slot_textures[slot], r.pending->time, slot};
  r.pending.reset();
  r.states[slot] = kSlotHanded;
  // Appending keeps the list oldest first, which evict_handed relies on. The room reserved in
  // new_frame_ring covers one entry per slot, so this does not reallocate.
  r.handed.push_back(SlotTime{slot, taken.time});
  r.taken += 1;
  pool.not_ready_run = 0;
  return taken;
}

void evict_handed(FramePool& pool) {
  FrameRing& r = pool.ring;
  while (r.handed.size() >= 3) {
    r.states[r.handed.front().slot] = kSlotFree;
    r.handed.erase(r.handed.begin());
    r.evicted += 1;
  }
}

bool pace_frame(FramePool& pool, int64_t t) {
  const int64_t interval = pool.interval;
  if (interval <= 0) return true;
  if (!pool.due) {
    pool.due = t + interval;
    return true;
  }
  const int64_t due = *pool.due;
  // A picture may come up to a quarter interval early. With interval 166666 and due 166666 the
  // first time to pass is 125000. The due time then advances from the old one, not from t, so
  // small delays do not add up.
  if (t < due - interval / 4) return false;
  // More than three intervals late: start counting from this picture.
  pool.due = (t - (due + interval) > 2 * interval) ? t + interval : due + interval;
  return true;
}

// One second is 10,000,000 units of 100 ns; 60 fps gives 166666, the fraction being dropped.
void set_pool_fps(FramePool& pool, uint32_t fps) { pool.interval = fps == 0 ? 0 : 10'000'000 / int64_t(fps); }

PoolStep pool_step(FramePool& pool, const std::shared_ptr<gpu::Texture2D>& texture, int64_t time, uint32_t width,
                   uint32_t height) {
  pool.frames_arrived += 1;
  // Pacing comes first so that a rejected picture costs no GPU work. One that passes has moved the
  // due time on, even if a later step fails.
  if (!pace_frame(pool, time)) return PoolStep::PacedOut;
  if (width != pool.converter.input_width || height != pool.converter.input_height) {
    auto r = resize_converter(pool.converter, width, height, pool.output_width, pool.output_height);
    // No slot has been claimed yet, so there is nothing to give back.
    if (!r.ok()) return PoolStep::ResizeFailed;
  }
  auto slot = place_frame(pool, time);
  if (!slot) return PoolStep::NoSlot;
  if (!convert_frame(pool.converter, texture, pool.slot_textures[*slot])) {
    // If place_frame reused the slot of a waiting picture, that older picture is gone as well, and
    // nothing is pending afterwards.
    release_slot_index(pool.ring, *slot);
    pool.convert_errors += 1;
    return PoolStep::ConvertFailed;
  }
  // End must follow the blit, since an event query signals when the commands issued before it are
  // finished. The flush submits them, so that a poll without a flush can see them complete.
  pool.context->end(*pool.slot_queries[*slot]);
  pool.context->flush();
  pool.converted += 1;
  return PoolStep::Converted;
}

Hr rebuild_frame_pool(FramePool& pool, uint32_t output_width, uint32_t output_height) {
  if (output_width == pool.output_width && output_height == pool.output_height) return Hr::ok();
  // Only the output size changes; the input size is carried over from the present converter.
  auto conv = new_converter(pool.converter.device, pool.converter.input_width, pool.converter.input_height,
                            output_width, output_height);
  if (!conv.ok()) return conv.status;
  auto objects = make_slots(*pool.converter.device, pool.ring.slots(), output_width, output_height);
  if (!objects.ok()) return objects.status;

  pool.converter = std::move(conv.value);
  pool.slot_textures = std::move(objects.value.textures);
  pool.slot_queries = std::move(objects.value.queries);
  // Old hand-out entries are not copied, because their slot numbers would now name new textures. A
  // late release by time then finds no entry, and a texture already taken lives on through its
  // holder's shared pointer.
  FrameRing fresh = new_frame_ring(pool.ring.slots());
  fresh.superseded = pool.ring.superseded;
  fresh.evicted = pool.ring.evicted;
  fresh.taken = pool.ring.taken;
  fresh.placed = pool.ring.placed;
  // The pending picture's texture has been replaced, so it can no longer be delivered. With placed
  // 2, taken 1 and one pending, given_back becomes 1 and the sum still holds.
  fresh.given_back = pool.ring.given_back + (pool.ring.pending ? 1 : 0);
  pool.ring = std::move(fresh);
  pool.output_width = output_width;
  pool.output_height = output_height;
  return Hr::ok();
}

}  // namespace tamarin::media
