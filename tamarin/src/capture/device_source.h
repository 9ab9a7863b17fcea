#pragma once
// A capture card or camera as the session holds it: opened for its video mode,
// and again for the reader thread. Kept in its own file because the device
// reader and the encoder layer both name their platform namespace `mf`.

#include <array>
#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/gpu.h"
#include "tamarin/src/capture/frames.h"

namespace platform::mf {
class Activate;
}

namespace tamarin::session {

struct DeviceMode {
  uint32_t width = 0, height = 0, fps = 0;
  bool bottom_up = false;
};

// An opened device; let go (reader dropped, activation object shut down) by
// close() or on destruction, whichever comes first.
class HeldDevice {
 public:
  // Opens the device with its streaming mode; the platform error's text otherwise.
  static base::Result<std::unique_ptr<HeldDevice>> open(std::shared_ptr<platform::mf::Activate> activate);
  ~HeldDevice();
  HeldDevice(const HeldDevice&) = delete;
  HeldDevice& operator=(const HeldDevice&) = delete;

  const DeviceMode& mode() const { return mode_; }
  void close();

  // Starts the reader thread ("tamarin-device") over this device, uploading
  // into the two textures on `upload` and delivering through `state`.
  base::Result<base::ThreadHandle> start_reader(std::shared_ptr<platform::gpu::Device> upload,
                                                std::array<std::shared_ptr<platform::gpu::Texture2D>, 2> textures,
                                                std::shared_ptr<media::ProducerState> state,
                                                std::shared_ptr<const base::Clock> clock);

 private:
  struct Impl;
  explicit HeldDevice(std::unique_ptr<Impl> impl, DeviceMode mode);
  std::unique_ptr<Impl> impl_;
  DeviceMode mode_;
};

}  // namespace tamarin::session
