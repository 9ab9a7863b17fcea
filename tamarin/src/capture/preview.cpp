// The preview store.

#include "tamarin/media/preview.h"

#include <cstring>

#include "platform/gpu.h"

namespace tamarin::media {

namespace gpu = platform::gpu;

// The store is made on first use and never deleted, so threads still running while the process
// exits can go on locking it.
base::Guarded<PreviewSlot>& preview_store() {
  static base::Guarded<PreviewSlot>* store = new base::Guarded<PreviewSlot>();
  return *store;
}

LockedPreview lock_preview_slot() {
  auto guard = preview_store().lock();
  // Read before the guard is moved from. The flag is only reported: the caller gets the slot
  // either way and holds the lock for as long as the returned object lives.
  bool poisoned = guard.poisoned();
  return LockedPreview{std::move(guard), poisoned};
}

// Dropping the old picture restarts generations at 1, and clearing the time makes the first frame
// due at once.
void enable_preview(PreviewSlot& slot) {
  slot.picture.reset();
  slot.enabled = true;
  slot.last_preview.reset();
}

void reset_preview(PreviewSlot& slot) {
  slot.picture.reset();
  slot.enabled = false;
  slot.last_preview.reset();
}

void disable_preview() {
  auto locked = lock_preview_slot();
  reset_preview(locked.slot());
}

// More than a question: a yes also records `now` as the last preview, so ask once per frame. A
// time before the last one is refused, while a gap of exactly kPreviewEvery is enough.
bool preview_due(PreviewSlot& slot, base::Instant now) {
  if (!slot.enabled) return false;
  if (slot.last_preview && (now < *slot.last_preview || now - *slot.last_preview < kPreviewEvery)) return false;
  slot.last_preview = now;
  return true;
}

void store_preview(PreviewSlot& slot, PreviewFrame picture) {
  if (!slot.enabled) return;
  // Whatever generation the caller set is replaced. Counting goes on from the stored picture, so a
  // reader can tell a new picture from one it has already seen.
  picture.generation = slot.picture ? slot.picture->generation + 1 : 1;
  slot.picture = std::move(picture);
}

// Returns a full copy, so the caller can let go of the lock before using the pixels.
std::optional<PreviewFrame> copy_preview_frame(const PreviewSlot& slot) {
  if (!slot.enabled || !slot.picture) return std::nullopt;
  return slot.picture;
}

std::optional<PreviewFrame> scale_preview(const uint8_t* bgra, size_t bytes, uint32_t width, uint32_t height,
                                          uint32_t row_pitch) {
  // Rows may be padded, so the pitch can exceed width x 4 but must not be less.
  if (!bgra || width == 0 || height == 0 || uint64_t(width) * 4 > row_pitch) return std::nullopt;
  PreviewFrame out;
  out.width = std::min(width, kPreviewMaxWidth);
  // Keeps the aspect ratio, rounding down: 1920x1080 becomes 320 x (1080 x 320 / 1920 = 180). For
  // 1000x1 the division gives 0, which is raised to one row.
  out.height = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t(height) * out.width / width));
  out.rgba.resize(size_t(out.width) * out.height * 4);
  uint8_t* dst = out.rgba.data();
  for (uint32_t y = 0; y < out.height; ++y) {
    // Takes the nearest source pixel at or before the exact position: going from 640 columns to
    // 320, column 10 reads column 20.
    const uint64_t sy = uint64_t(y) * height / out.height;
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint64_t sx = uint64_t(x) * width / out.width;
      const uint64_t offset = sy * row_pitch + sx * 4;
      // Checked per pixel against the real buffer length; a short buffer gives no picture rather
      // than a partly filled one.
      if (offset + 3 >= bytes) return std::nullopt;
      const uint8_t* p = bgra + offset;
      dst[0] = p[2];
      dst[1] = p[1];
      dst[2] = p[0];
      dst[3] = 255;
      dst += 4;
    }
  }
  return out;
}

namespace {

// The staging texture of the last read-back on this thread, kept for the next
// one of the same size and device: a read-back every half second then costs
// one copy and no fresh frame-sized allocation.
struct StagingCache {
  std::shared_ptr<gpu::Device> device;  // what the texture was made on
  std::shared_ptr<gpu::Texture2D> texture;
};

std::shared_ptr<gpu::Texture2D> staging_for(const std::shared_ptr<gpu::Device>& device, const gpu::TextureDesc& fd) {
  thread_local StagingCache cache;
  // Compares the devices' core() instead of the pointers, so two Device objects with the same core
  // share the texture. The cache belongs to one thread and needs no lock.
  if (cache.texture && cache.device->core() == device->core()) {
    const auto& d = cache.texture->desc();
    if (d.width == fd.width && d.height == fd.height && d.format == fd.format) return cache.texture;
  }
  // Lets the old texture go before the new one is made, so the cache never holds on to two, and a
  // failed creation leaves it empty for the next try.
  cache = {};
  gpu::TextureDesc d;
  d.width = fd.width;
  d.height = fd.height;
  d.format = fd.format;
  d.usage = gpu::Usage::Staging;
  d.cpu_access_flags = gpu::CPU_ACCESS_READ;
  std::shared_ptr<gpu::Texture2D> staging;
  if (!device->create_texture_2d(d, nullptr, &staging) || !staging) return nullptr;
  cache = {device, staging};
  return staging;
}

// The frame read back through a staging copy on its own device and scaled
// straight out of the mapping.
std::optional<PreviewFrame> read_back_scaled(const std::shared_ptr<gpu::Texture2D>& frame) {
  const gpu::TextureDesc& fd = frame->desc();
  if (fd.width == 0 || fd.height == 0) return std::nullopt;
  std::shared_ptr<gpu::Device> device;
  if (!frame->get_device(&device) || !device) return std::nullopt;
  std::shared_ptr<gpu::DeviceContext> ctx;
  if (!device->get_immediate_context(&ctx) || !ctx) return std::nullopt;
  auto staging = staging_for(device, fd);
  if (!staging) return std::nullopt;
  if (!ctx->copy_resource(*staging, *frame)) return std::nullopt;
  gpu::MappedSubresource m;
  if (!ctx->map(*staging, 0, gpu::MapType::Read, 0, &m)) return std::nullopt;
  // Uses the mapping's own pitch, which can be wider than the frame's pixels.
  const size_t n = size_t(m.row_pitch) * fd.height;
  std::optional<PreviewFrame> picture;
  if (m.data && n != 0)
    picture = scale_preview(static_cast<const uint8_t*>(m.data), n, fd.width, fd.height, m.row_pitch);
  // Scaling has to finish before this, since the mapped memory is valid only until the unmap; the
  // picture owns its pixels.
  ctx->unmap(*staging, 0);
  return picture;
}

}  // namespace

void offer_preview(const std::shared_ptr<gpu::Texture2D>& frame, const std::string& source_id, base::Instant now) {
  {
    // The lock covers only the due check, so readers of the store do not wait for the read-back.
    // The turn is spent here, even if the frame turns out null or the read-back fails.
    auto locked = lock_preview_slot();
    if (!preview_due(locked.slot(), now)) return;
  }
  if (!frame) return;
  auto picture = read_back_scaled(frame);
  if (!picture) return;
  picture->source_id = source_id;
  // store_preview looks at `enabled` again under the new lock, so a picture is dropped if previews
  // were switched off during the read-back.
  auto locked = lock_preview_slot();
  store_preview(locked.slot(), std::move(*picture));
}

}  // namespace tamarin::media
