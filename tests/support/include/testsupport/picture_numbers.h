#pragma once
// The number a test painter writes into each of its pictures
// (platform::fake::stamp_picture_number), read back from a captured BGRA
// texture, for the capture tests and the whole-stream benchmarks.

#include <cstdint>
#include <optional>

#include "platform/fake/x11_client.h"
#include "platform/gpu.h"

namespace testsupport {

// Nothing when the picture holds no number, or one that does not read cleanly.
inline std::optional<uint32_t> picture_number(const platform::gpu::Texture2D& picture) {
  const auto& d = picture.desc();
  return platform::fake::read_picture_number(picture.data(), picture.row_pitch(), int(d.width), int(d.height));
}

}  // namespace testsupport
