#pragma once
// The preview store: the latest small RGBA picture of the source being
// streamed (at most 320 pixels wide), taken at most every 500 ms while a
// session has enabled the store, numbered by a generation that restarts at 1
// each time it is enabled. One store for the whole process; its lock is used
// whether poisoned or not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"

namespace platform::gpu {
class Texture2D;
}

namespace tamarin::media {

struct PreviewFrame {
  std::string source_id;
  std::vector<uint8_t> rgba;  // width x height x 4, R G B A, rows top to bottom, A 255
  uint64_t generation = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PreviewSlot {
  std::optional<PreviewFrame> picture;
  std::optional<base::Instant> last_preview;
  bool enabled = false;
};

constexpr uint32_t kPreviewMaxWidth = 320;
constexpr std::chrono::milliseconds kPreviewEvery{500};

// The process-wide store, locked; `poisoned` says whether a thread failed while
// holding it. Users go on with the data either way.
struct LockedPreview {
  base::Guarded<PreviewSlot>::Guard guard;
  bool poisoned = false;
  PreviewSlot& slot() { return *guard; }
};
LockedPreview lock_preview_slot();
// The store itself (tests poison it through this).
base::Guarded<PreviewSlot>& preview_store();

// On a locked slot.
void enable_preview(PreviewSlot& slot);
void reset_preview(PreviewSlot& slot);
// Locks the store and resets it.
void disable_preview();
// Whether a picture is due at `now`; when it is, `now` becomes the last preview.
bool preview_due(PreviewSlot& slot, base::Instant now);
// Keeps the picture with the next generation; dropped when the store is disabled.
void store_preview(PreviewSlot& slot, PreviewFrame picture);
std::optional<PreviewFrame> copy_preview_frame(const PreviewSlot& slot);

// Scales BGRA bytes (rows of `row_pitch`) to at most 320 pixels wide,
// nearest lower pixel, as RGBA with alpha 255. Nothing when the sizes are 0,
// the rows are shorter than the width, or a sample falls outside the bytes.
std::optional<PreviewFrame> scale_preview(const uint8_t* bgra, size_t bytes, uint32_t width, uint32_t height,
                                          uint32_t row_pitch);

// The handler's preview step for one frame: asks the store whether a picture
// is due at `now`, reads the frame back through a staging texture outside the
// lock, scales it and stores it with `source_id`. Any failure means no preview.
void offer_preview(const std::shared_ptr<platform::gpu::Texture2D>& frame, const std::string& source_id,
                   base::Instant now);

}  // namespace tamarin::media
