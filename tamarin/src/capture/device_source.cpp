/*
 * Keeps a capture device open for the session. Opening stores the reader and the delivered mode,
 * and the reader thread is later started from both. Closing drops the stored reader, so the thread
 * has to be started before that.
 */
#include "tamarin/src/capture/device_source.h"

#include "tamarin/src/capture/device.h"

namespace tamarin::session {

namespace {

// The same wording the rest of the session gives a platform error.
std::string status_text(const platform::Hr& s) { return s.message.empty() ? s.code_text() : s.text(); }

}  // namespace

struct HeldDevice::Impl {
  std::shared_ptr<platform::mf::Activate> activate;
  media::CaptureDevice device;
  bool closed = false;
};

HeldDevice::HeldDevice(std::unique_ptr<Impl> impl, DeviceMode mode) : impl_(std::move(impl)), mode_(mode) {}

HeldDevice::~HeldDevice() { close(); }

base::Result<std::unique_ptr<HeldDevice>> HeldDevice::open(std::shared_ptr<platform::mf::Activate> activate) {
  if (!activate) return base::Error("the device is no longer available");
  auto opened = media::open_capture_device(*activate);
  if (!opened.ok()) return base::Error(status_text(opened.status));
  auto impl = std::make_unique<Impl>();
  impl->activate = std::move(activate);
  impl->device = std::move(opened.value);
  // Read out before impl is moved into the new object.
  DeviceMode mode{impl->device.width, impl->device.height, impl->device.fps, impl->device.bottom_up};
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<HeldDevice>(new HeldDevice(std::move(impl), mode));
}

void HeldDevice::close() {
  if (!impl_ || impl_->closed) return;
  // Set so that the destructor after an explicit close() does nothing; a second shutdown could hit
  // a device opened again through the same activation object.
  impl_->closed = true;
  media::close_capture_device(impl_->device, *impl_->activate);
}

base::Result<base::ThreadHandle> HeldDevice::start_reader(
    std::shared_ptr<platform::gpu::Device> upload, std::array<std::shared_ptr<platform::gpu::Texture2D>, 2> textures,
    std::shared_ptr<media::ProducerState> state, std::shared_ptr<const base::Clock> clock) {
  media::DeviceReaderArgs args;
  // A shared copy: the thread's reader outlives close().
  args.reader = impl_->device.reader;
  args.device = std::move(upload);
  args.textures = std::move(textures);
  args.width = mode_.width;
  args.height = mode_.height;
  args.state = std::move(state);
  // A null clock keeps the system clock that DeviceReaderArgs starts with.
  if (clock) args.clock = std::move(clock);
  return media::start_device_reader(std::move(args));
}

}  // namespace tamarin::session
