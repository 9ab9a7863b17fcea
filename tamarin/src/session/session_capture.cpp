#include "tamarin/src/session/session_steps.h"

#include <cstdio>
#include <stdexcept>

namespace tamarin::session::steps {

namespace {

// The GPU device behind an encoder device made over the graphics layer.
std::shared_ptr<gpu::Device> gpu_device_of(const media::EncodeDevicePtr& d) {
  auto ref = d->device_ref();
  return std::const_pointer_cast<gpu::Device>(std::static_pointer_cast<const gpu::Device>(ref));
}

}  // namespace

ChoiceContext Session::choice_context() {
  if (!hw_)
    hw_ = std::make_unique<GpuChoiceHardware>(
        gpu_, [](uint64_t) { return int64_t(0); }, [] { return uint8_t(0); });
  ChoiceContext ctx;
  ctx.log = log_;
  ctx.api = sv_.mf ? sv_.mf : platform::mft::linux_api();
  ctx.hw = hw_.get();
  StatusCell cell = status_;
  ctx.status = [cell](const ChoiceStatus& c) {
    cell.write([&](Snapshot& s) {
      if (c.capture_adapter) s.capture_adapter = c.capture_adapter;
      if (c.capture_luid) s.capture_luid = c.capture_luid;
      if (c.encoder) s.encoder = c.encoder;
      if (c.encoder_luid) s.encoder_luid = c.encoder_luid;
      if (c.path) s.path = c.path;
      if (c.gpu_bound) s.gpu_bound = c.gpu_bound;
    });
  };
  ctx.opening = watchdog_.opening();
  ctx.clock = clock_;
  ctx.qpc_frequency = 10'000'000;
  ctx.limits = media::PreflightLimits{sv_.timing.encoder_open_wait, sv_.timing.encoder_test_window};
  return ctx;
}

// The source up to its first frame; false when the session fails.
bool Session::start_capture() {
  bool ok = req_.kind == SourceKind::Window   ? start_window()
            : req_.kind == SourceKind::Device ? start_device()
                                              : start_pattern();
  if (!ok) return false;
  if (!first_frame()) return false;
  output_ = output_size(source_.width, source_.height);
  status_.write([&](Snapshot& s) {
    s.source_width = source_.width;
    s.source_height = source_.height;
    s.output_width = output_.width;
    s.output_height = output_.height;
  });
  // Frames cross adapters when both devices name their adapter and the two differ.
  encoder_device_ = gpu_device_of(choice_->device);
  auto from = media::device_adapter(capture_device_);
  auto to = media::device_adapter(encoder_device_);
  crossing_ =
      from.ok() && to.ok() && (from.value.luid_low != to.value.luid_low || from.value.luid_high != to.value.luid_high);
  report_encoder_choice(ctx_, *choice_);
  return true;
}

bool Session::start_window() {
  double target = media::display_refresh_hz(gpu_);
  if (!hw_) {
    std::function<int64_t(uint64_t)> monitor_of = sv_.monitor_of;
    if (!monitor_of)
      monitor_of = [](uint64_t w) -> int64_t {
        auto desktop = platform::windows::make_desktop();
        return desktop ? static_cast<int64_t>(desktop->monitor_from_window(static_cast<platform::windows::HWND>(w)))
                       : 0;
      };
    std::function<uint8_t()> prefer = sv_.prefer_nvidia_gpu ? sv_.prefer_nvidia_gpu : [] { return uint8_t(0); };
    hw_ = std::make_unique<GpuChoiceHardware>(gpu_, monitor_of, prefer);
  }
  ctx_ = choice_context();
  auto placed = place_game_window(*hw_, req_.window);
  auto fail = [&](const std::string& error) { return capture_failed("  capture would not start: " + error); };
  std::optional<uint32_t> adapter = env_capture_adapter();
  if (!adapter && placed) adapter = placed->index;
  auto device = media::create_d3d_device(adapter, gpu_);
  if (!device.ok()) return fail(media::error_text(device.status));
  window_ = std::make_unique<WindowCapture>();
  window_->device = device.value.device;
  auto system = platform::capture::capture_system();
  auto item = system->create_for_window(static_cast<platform::windows::HWND>(req_.window));
  if (!item.ok()) return fail(media::error_text(item.status));
  if (!item.value) return fail("the capture item was not made");
  window_->item = item.value;
  int32_t buffers = env_pool();
  auto pool = system->create_free_threaded(window_->device, platform::capture::PixelFormat::B8G8R8A8UIntNormalized,
                                           buffers, item.value->size());
  if (!pool.ok()) return fail(media::error_text(pool.status));
  if (!pool.value) return fail("the frame pool was not made");
  window_->frame_pool = pool.value;
  window_->buffer_count = buffers;
  auto session = pool.value->create_capture_session(item.value);
  if (!session.ok()) return fail(media::error_text(session.status));
  if (!session.value) return fail("the capture session was not made");
  window_->session = session.value;
  (void)session.value->set_cursor_capture_enabled(false);
  (void)session.value->set_border_required(false);
  std::optional<double> raw = env_raw_ms();
  double requested = 0;
  if (!raw) {
    double panel = media::display_refresh_hz(gpu_);
    requested = requested_rate(panel, target);
    if (env_diag()) std::fprintf(stderr, "%s\n", capture_diag_line(panel, target, requested).c_str());
  }
  if (auto interval = update_interval(raw, requested)) (void)session.value->set_min_update_interval(*interval);
  if (platform::Hr st = session.value->start_capture(); !st.is_ok()) return fail(media::error_text(st));
  capture_device_ = window_->device;

  // The probe frame, for the picture size the encoder is tried at. Between looks
  // the wait sleeps on the session's clock, as the first-frame wait does, so the
  // bound is kept on that clock and no core is spent spinning.
  std::optional<Size> probe;
  base::Instant deadline = clock_->now() + sv_.timing.probe_frame;
  while (!probe && clock_->now() < deadline) {
    auto f = media::captured_frame_texture(*window_->frame_pool);
    if (f.ok() && f.value)
      probe = Size{f.value->width, f.value->height};
    else
      clock_->sleep_for(sv_.timing.first_frame_poll);
  }
  if (!probe) return capture_failed("  no frames arrived from the game");
  Size out = output_size(probe->width, probe->height);
  log("  source  : " + std::to_string(probe->width) + "x" + std::to_string(probe->height) + " -> " +
      std::to_string(out.width) + "x" + std::to_string(out.height));
  choice_ = choose_window_encoder(ctx_, media::gpu_encode_device(window_->device), out.width, out.height);
  if (!choice_) return capture_failed();
  watchdog_.finish();
  return true;
}

// A capture card or camera: the device's line and the two hint lines.
void Session::device_failure(const char* what, const std::string& error) {
  log("  device  : " + req_.device_name + " would not " + what + ": " + error);
  log("  Is another program using it? Close the Camera app, OBS, or anything");
  log("  else that shows the card, then run Tamarin again.");
}

bool Session::start_device() {
  // Opened once for its mode, then let go until the encoder is chosen.
  DeviceMode mode;
  {
    auto probe = HeldDevice::open(req_.activate);
    if (!probe.ok()) {
      device_failure("open", probe.error().message);
      return false;
    }
    mode = (*probe)->mode();
    (*probe)->close();
  }
  Size out = output_size(mode.width, mode.height);
  log("  source  : " + std::to_string(mode.width) + "x" + std::to_string(mode.height) + " at " +
      std::to_string(mode.fps) + " -> " + std::to_string(out.width) + "x" + std::to_string(out.height));
  ctx_ = choice_context();
  choice_ = choose_upload_encoder(ctx_, out.width, out.height);
  if (!choice_) return false;
  watchdog_.finish();
  upload_device_ = gpu_device_of(choice_->device);
  capture_device_ = upload_device_;

  auto opened = HeldDevice::open(req_.activate);
  if (!opened.ok()) {
    device_failure("start", opened.error().message);
    return false;
  }
  device_ = std::move(*opened);
  const DeviceMode& m = device_->mode();
  std::array<std::shared_ptr<gpu::Texture2D>, 2> textures;
  for (auto& t : textures) {
    auto made = media::new_bgra_texture(*upload_device_, m.width, m.height);
    if (!made.ok()) {
      device_failure("start", media::error_text(made.status));
      return false;  // release() lets go of the device
    }
    t = made.value;
  }
  producer_ = std::make_shared<media::ProducerState>();
  auto thread = device_->start_reader(upload_device_, std::move(textures), producer_, clock_);
  if (!thread.ok()) throw std::runtime_error("could not start the device reader thread: " + thread.error().message);
  producer_thread_ = std::move(*thread);
  log("  device  : " + std::to_string(m.width) + "x" + std::to_string(m.height) + " at " + std::to_string(m.fps) +
      ", rows " + (m.bottom_up ? "bottom-up (flipped on upload)" : "top-down"));
  return true;
}

bool Session::start_pattern() {
  source_ = {media::kPatternWidth, media::kPatternHeight};
  Size out = output_size(source_.width, source_.height);
  log("  source  : " + std::to_string(source_.width) + "x" + std::to_string(source_.height) + " at " +
      std::to_string(media::kPatternFps) + " -> " + std::to_string(out.width) + "x" + std::to_string(out.height));
  ctx_ = choice_context();
  choice_ = choose_upload_encoder(ctx_, out.width, out.height);
  if (!choice_) return false;
  watchdog_.finish();
  upload_device_ = gpu_device_of(choice_->device);
  capture_device_ = upload_device_;

  media::PatternThreadArgs args;
  for (auto& t : args.textures) {
    auto made = media::new_bgra_texture(*upload_device_, source_.width, source_.height);
    if (!made.ok()) {
      log("  pattern : would not start: " + media::error_text(made.status));
      return false;
    }
    t = made.value;
  }
  producer_ = std::make_shared<media::ProducerState>();
  args.device = upload_device_;
  args.state = producer_;
  args.width = source_.width;
  args.height = source_.height;
  args.fps = media::kPatternFps;
  args.clock = clock_;
  auto thread = base::spawn("tamarin-pattern", 0, [args] { media::run_test_pattern(args); });
  if (!thread.ok()) throw std::runtime_error("could not start the test-pattern thread: " + thread.error().message);
  producer_thread_ = std::move(*thread);
  log("  device  : " + std::to_string(source_.width) + "x" + std::to_string(source_.height) + " at " +
      std::to_string(media::kPatternFps) + ", rows top-down");
  return true;
}

// Waits for the first real frame; false (the capture released) when none came.
bool Session::first_frame() {
  std::optional<Size> seen;
  base::Instant deadline = clock_->now() + sv_.timing.first_frame;
  while (!seen && clock_->now() < deadline) {
    if (window_) {
      auto f = media::captured_frame_texture(*window_->frame_pool);
      if (f.ok() && f.value) seen = Size{f.value->width, f.value->height};
    } else {
      auto g = producer_->latest_frame.lock();
      if (!g.poisoned() && g->has_value()) seen = Size{(*g)->width, (*g)->height};
    }
    if (!seen) clock_->sleep_for(sv_.timing.first_frame_poll);
  }
  if (!seen) return capture_failed("  no frames arrived from " + req_.source_label);
  source_ = *seen;
  return true;
}

void Session::close_window_capture() {
  if (window_) media::close_capture(*window_);
}

void Session::stop_producer() {
  if (!producer_) return;
  {
    auto sink = producer_->sink.lock();
    if (!sink.poisoned()) sink->reset();
  }
  producer_->running.store(false);
}

bool Session::capture_failed() {
  close_window_capture();
  return false;
}

bool Session::capture_failed(std::string line) {
  log(std::move(line));
  return capture_failed();
}

}  // namespace tamarin::session::steps
