#pragma once
// What a stream captures: a game window, a capture card or camera, or the drawn
// test pattern (which source resolution never makes; the engine uses it).

#include <variant>

#include "tamarin/devices.h"
#include "tamarin/scan.h"

namespace tamarin {

struct TestPattern {
  bool operator==(const TestPattern&) const = default;
};

// Owns its texts and, for a device, one reference to its activation object.
using CaptureSource = std::variant<WindowInfo, DeviceInfo, TestPattern>;

}  // namespace tamarin
