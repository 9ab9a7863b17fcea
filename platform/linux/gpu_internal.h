#pragma once
// Inside of the graphics layer: the state behind the objects of gpu.h.

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu.h"

struct _XDisplay;

namespace platform::gpu::detail {

// The primary output's current mode, with its refresh rate in whole hertz
// (0 when the mode says nothing about it); nothing without XRandR.
std::optional<DisplayMode> read_primary_mode(_XDisplay* d);

// One factory's (or device's) view of the machine.
struct MachineState {
  Machine machine;
  std::shared_ptr<CallHook> hook;  // null in the program

  CallHook::Answer hooked(Call call, std::optional<uint32_t> adapter) const {
    if (!hook) return {};
    return hook->answer(call, adapter);
  }
};

struct DeviceCore {
  std::shared_ptr<MachineState> machine;
  uint32_t adapter_index = 0;
  uint32_t flags = 0;
  std::recursive_mutex mu;  // taken by context work while multithread protection is on
  bool protect = false;

  CallHook::Answer hooked(Call call) const { return machine->hooked(call, adapter_index); }
  std::unique_lock<std::recursive_mutex> guard() {
    return protect ? std::unique_lock<std::recursive_mutex>(mu) : std::unique_lock<std::recursive_mutex>();
  }
};

// A texture's memory, 64-byte aligned.
struct Storage {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  uint32_t row_pitch = 0;
  explicit Storage(size_t n, uint32_t pitch) : size(n), row_pitch(pitch) {
    size_t rounded = (n + 63) / 64 * 64;
    bytes = static_cast<uint8_t*>(std::aligned_alloc(64, rounded == 0 ? 64 : rounded));
    if (!bytes) throw std::bad_alloc();
  }
  // Memory owned elsewhere (e.g. shared with the X server); `release` runs when
  // the last texture over it goes.
  Storage(uint8_t* external, size_t n, uint32_t pitch, std::function<void()> release)
      : bytes(external), size(n), row_pitch(pitch), release_(std::move(release)) {}
  ~Storage() {
    if (release_)
      release_();
    else
      std::free(bytes);
  }
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

 private:
  std::function<void()> release_;
};

struct KeyedMutexState {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  uint64_t key = 0;
  const DeviceCore* holder = nullptr;
};

}  // namespace platform::gpu::detail
