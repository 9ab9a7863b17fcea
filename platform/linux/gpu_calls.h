// What the graphics layer's calls share: how a failure reads, and whether a
// texture behind a keyed mutex may be used by a device.

#pragma once

#include <mutex>
#include <string>

#include "platform/gpu.h"
#include "platform/linux/gpu_internal.h"

namespace platform::gpu::detail {

// A call the hook answered, as the caller sees it.
inline Hr from_answer(const CallHook::Answer& h, Call c) {
  return Hr(h.code, std::string(call_name(c)) + " failed");
}

inline Hr invalid(const char* what) { return Hr(E_INVALIDARG, what); }

// A texture behind a keyed mutex is usable only by the device holding it.
inline bool usable_by(const Texture2D& t, const DeviceCore* device) {
  if (!t.keyed()) return true;
  std::lock_guard lock(t.keyed()->mu);
  return t.keyed()->held && t.keyed()->holder == device;
}

}  // namespace platform::gpu::detail
