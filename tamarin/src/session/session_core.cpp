#include "src/session/session_core.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "base/thread.h"
#include "platform/capture.h"
#include "platform/gpu.h"
#include "platform/windows.h"
#include "platform/mf.h"
#include "platform/power.h"
#include "platform/process.h"
#include "src/media/audio.h"
#include "src/media/capture.h"
#include "src/media/encode_gpu.h"
#include "src/media/framepool.h"
#include "src/media/frames.h"
#include "src/media/pattern.h"
#include "src/session/capture_start.h"
#include "src/session/device_source.h"
#include "src/session/encoder_choice.h"
#include "src/session/encoder_choice_gpu.h"
#include "src/session/frame_loop.h"
#include "tamarin/session_publishing.h"
#include "src/session/report.h"
#include "tamarin/link.h"
#include "tamarin/media/adapters.h"
#include "tamarin/media/preview.h"

namespace tamarin::session {

namespace {

namespace gpu = platform::gpu;
using base::json::Json;

// Resets keep-awake on every way out, unwinding included.
class KeepAwake {
 public:
  explicit KeepAwake(std::shared_ptr<platform::power::Power> p) : power_(std::move(p)) {
    power_->SetThreadExecutionState(platform::power::kKeepAwake);
  }
  ~KeepAwake() { power_->SetThreadExecutionState(platform::power::kReleaseAwake); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  std::shared_ptr<platform::power::Power> power_;
};

// The GPU device behind an encoder device made over the graphics layer.
std::shared_ptr<gpu::Device> gpu_device_of(const media::EncodeDevicePtr& d) {
  auto ref = d->device_ref();
  return std::const_pointer_cast<gpu::Device>(std::static_pointer_cast<const gpu::Device>(ref));
}

// The session's window capture; closed once, by whichever of teardown and
// release comes first.
struct WindowCapture {
  std::shared_ptr<gpu::Device> device;
  std::shared_ptr<platform::capture::FramePool> frame_pool;
  std::shared_ptr<platform::capture::CaptureSession> session;
  std::shared_ptr<platform::capture::CaptureItem> item;
  uint64_t source_resizes = 0;
  int32_t buffer_count = 0;
  std::atomic<bool> closed{false};
};

class Session {
 public:
  Session(SessionPlan req, LogSink log, std::shared_ptr<std::atomic<bool>> running, StatusCell status,
          std::function<void()> started, const SessionServices& sv)
      : req_(std::move(req)),
        log_(std::move(log)),
        running_(std::move(running)),
        status_(std::move(status)),
        started_(std::move(started)),
        sv_(sv),
        clock_(sv.clock ? sv.clock : base::system_clock_ptr()),
        gpu_(sv.gpu ? *sv.gpu : gpu::system()),
        post_(sv.post ? sv.post : SignalPost([](SignalClient& c, const Json& b) { return signal_post(c, b); })) {}

  ~Session() { release(); }

  bool run() {
    // Media Foundation has nothing to start here, so it cannot fail.
    KeepAwake awake(sv_.power ? sv_.power : platform::power::system_power());
    bool failed = start();
    release();
    return failed;
  }

 private:
  void log(std::string line) const { log_(std::move(line)); }

  // Everything up to the end; the failed flag.
  bool start() {
    if (req_.pass.empty()) {
      log("\n  No code, so there is no Tarn to stream into.\n");
      return true;
    }
    client_ = new_signal_client(req_.site_origin);
    if (!redeem()) return true;
    log("  tarn    : " + site_text(redemption_.roomId));
    log("  run     : " + site_text(redemption_.publishId));
    if (req_.tarn_id && *req_.tarn_id != redemption_.roomId) {
      log("  the pass was for a different Tarn than the one you pressed Stream in; not streaming");
      post_stop();
      return true;
    }
    status_.write([&](Snapshot& s) {
      s.room_id = redemption_.roomId;
      s.publish_id = redemption_.publishId;
    });

    watchdog_.start(log_, media::WatchdogTiming{sv_.timing.watchdog_tick, sv_.timing.watchdog_report_after});
    if (!start_capture()) {
      watchdog_.finish();
      return true;
    }
    if (!publish()) return true;
    if (!hand_off()) return true;
    return go_live();
  }

  bool redeem() {
    auto reply = post_(client_, redeem_body(req_.pass));
    std::string error;
    if (!reply.ok()) {
      error = reply.error().message;
    } else {
      auto r = read_redemption(*reply);
      if (r.ok())
        redemption_ = std::move(*r);
      else
        error = r.error().message;
    }
    if (error.empty()) return true;
    log("\n  That code was not accepted.\n");
    log("  Codes can only be used once and they expire after two minutes.");
    log("  Open your Tarn, press Stream your game, and paste the new one.\n");
    log("  Details, if you are reporting this: " + error + "\n");
    return false;
  }

  void post_stop() { (void)post_(client_, stop_body(redemption_.lease)); }

  ChoiceContext choice_context() {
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
  bool start_capture() {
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
    crossing_ = from.ok() && to.ok() &&
                (from.value.luid_low != to.value.luid_low || from.value.luid_high != to.value.luid_high);
    report_encoder_choice(ctx_, *choice_);
    return true;
  }

  bool start_window() {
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
    auto fail = [&](const std::string& error) {
      log("  capture would not start: " + error);
      close_window_capture();
      return false;
    };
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
    if (platform::Status st = session.value->start_capture(); !st.is_ok()) return fail(media::error_text(st));
    capture_device_ = window_->device;

    // The probe frame, for the picture size the encoder is tried at.
    std::optional<Size> probe;
    base::Instant deadline = clock_->now() + sv_.timing.probe_frame;
    while (!probe && clock_->now() < deadline) {
      auto f = media::captured_frame_texture(*window_->frame_pool);
      if (f.ok() && f.value) probe = Size{f.value->width, f.value->height};
      else std::this_thread::yield();
    }
    if (!probe) {
      log("  no frames arrived from the game");
      close_window_capture();
      return false;
    }
    Size out = output_size(probe->width, probe->height);
    log("  source  : " + std::to_string(probe->width) + "x" + std::to_string(probe->height) + " -> " +
        std::to_string(out.width) + "x" + std::to_string(out.height));
    choice_ = choose_window_encoder(ctx_, media::gpu_encode_device(window_->device), out.width, out.height);
    if (!choice_) {
      close_window_capture();
      return false;
    }
    watchdog_.finish();
    return true;
  }

  // A capture card or camera: the device's line and the two hint lines.
  void device_failure(const char* what, const std::string& error) {
    log("  device  : " + req_.device_name + " would not " + what + ": " + error);
    log("  Is another program using it? Close the Camera app, OBS, or anything");
    log("  else that shows the card, then run Tamarin again.");
  }

  bool start_device() {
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

  bool start_pattern() {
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
  bool first_frame() {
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
    if (!seen) {
      log("  no frames arrived from " + req_.source_label);
      close_window_capture();
      return false;
    }
    source_ = *seen;
    return true;
  }

  void close_window_capture() {
    if (window_) media::close_capture(*window_);
  }

  void stop_side_threads() {
    if (heartbeat_running_) {
      heartbeat_running_->store(false);
      waker_.wake();
    }
    if (audio_) audio_->running.store(false);
  }

  bool publish() {
    stack_ = sv_.publishing ? sv_.publishing() : webrtc_publish_stack(sv_.rtc_settings);
    if (auto s = stack_->start_runtime(); !s.ok()) {
      log("  no runtime: " + s.error().message);
      return false;
    }
    counters_ = make_publish_counters();
    keyframe_flag_ = make_keyframe_flag();
    if (auto s = stack_->build_publisher(); !s.ok()) {
      log("  could not build a connection: " + s.error().message);
      return false;
    }
    link_ = std::make_shared<LinkState>();
    {
      auto link = link_;
      LogSink log = log_;
      stack_->on_connection_state(
          [link, log](PeerState s) { on_link_state(*link, [&log](std::string l) { log(std::move(l)); }, s); });
    }
    auto first = stack_->session_offer();
    if (!first.ok()) {
      log("  could not describe the connection");
      return false;
    }
    auto created = post_(client_, create_body(redemption_.lease, *first));
    auto answer = answer_sdp(created);
    if (!answer) {
      log("  the server refused the session: " +
          (created.ok() ? std::string("the SFU created a session and answered with nothing")
                        : created.error().message));
      return false;
    }
    if (auto s = stack_->apply_answer(*answer); !s.ok()) {
      log("  the answer would not apply: " + s.error().message);
      return false;
    }
    auto second = stack_->tracks_offer();
    if (!second.ok()) {
      log("  could not add the tracks");
      return false;
    }
    if (!second->video_mid || !second->audio_mid) {
      log("  the transceivers have no mids, so there is nothing to publish");
      return false;
    }
    auto published =
        post_(client_, publish_body(redemption_.lease, second->sdp, *second->video_mid, *second->audio_mid));
    auto answer2 = answer_sdp(published);
    if (!answer2) {
      log("  the server refused the tracks: " +
          (published.ok() ? std::string("the SFU took the tracks and answered with nothing")
                          : published.error().message));
      return false;
    }
    std::string video_track = text_at(*published, "videoTrack");
    std::string audio_track = text_at(*published, "audioTrack");
    if (auto s = stack_->apply_tracks_answer(*answer2); !s.ok()) {
      log("  the second answer would not apply: " + s.error().message);
      return false;
    }
    log("  tracks  : " + site_text(video_track) + " / " + site_text(audio_track));

    auto [video_ssrc, audio_ssrc] = random_ssrc_pair();
    stack_->make_writers(video_ssrc, audio_ssrc, keyframe_flag_, counters_);
    if (auto s = stack_->spawn_rtcp_task(counters_, keyframe_flag_); !s.ok())
      throw std::runtime_error("the RTCP task could not be started: " + s.error().message);

    heartbeat_running_ = std::make_shared<std::atomic<bool>>(true);
    HeartbeatJob job;
    job.origin = req_.site_origin;
    job.lease = redemption_.lease;
    job.heartbeat_running = heartbeat_running_;
    {
      LogSink log = log_;
      job.log = [log](std::string l) { log(std::move(l)); };
    }
    job.interval_seconds = redemption_.heartbeatSeconds == 0 ? 1 : redemption_.heartbeatSeconds;
    HeartbeatBody body = sv_.heartbeat ? sv_.heartbeat
                                       : HeartbeatBody([](HeartbeatJob j, HeartbeatWaker w, std::chrono::milliseconds s) {
                                           heartbeat_loop(std::move(j), std::move(w), s);
                                         });
    auto hb = base::spawn("tamarin-heartbeat", 0,
                          [body, job, waker = waker_, second = sv_.timing.heartbeat_second] { body(job, waker, second); });
    if (!hb.ok()) throw std::runtime_error("could not start the heartbeat thread: " + hb.error().message);
    heartbeat_thread_ = std::move(*hb);

    audio_ = std::make_shared<media::AudioShared>();
    origin_ = std::make_shared<base::Guarded<CaptureOrigin>>(CaptureOrigin{clock_->perf_100ns()});
    media::AudioThreadInput audio;
    audio.write = stack_->take_audio_writer();
    audio.source = req_.audio_source;
    audio.status = status_;
    audio.log = log_;
    audio.shared = audio_;
    audio.origin_start = [origin = origin_]() -> std::optional<int64_t> {
      auto g = origin->lock();
      if (g.poisoned()) return std::nullopt;
      return g->start;
    };
    audio.qpc_frequency = 10'000'000;  // the clock's counter is in 100-ns units
    audio.system = sv_.audio;
    audio.process_is_running = sv_.process_is_running;
    audio.clock = clock_;
    auto at = base::spawn("tamarin-audio", 0, [audio] { media::run_audio(audio); });
    if (!at.ok()) throw std::runtime_error("could not start the audio thread: " + at.error().message);
    audio_thread_ = std::move(*at);
    return true;
  }

  static std::optional<std::string> answer_sdp(const base::Result<Json>& reply) {
    if (!reply.ok() || !reply->is_object()) return std::nullopt;
    auto a = reply->find("answer");
    if (a == reply->end() || !a->is_object()) return std::nullopt;
    auto sdp = a->find("sdp");
    if (sdp == a->end() || !sdp->is_string()) return std::nullopt;
    return sdp->get<std::string>();
  }

  static std::string text_at(const Json& reply, const char* key) {
    if (!reply.is_object()) return {};
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // The transfer path, the frame pool and the handler; false when the session fails.
  bool hand_off() {
    auto failed = [&](std::string line) {
      log(std::move(line));
      stop_side_threads();
      close_window_capture();
      return false;
    };
    std::shared_ptr<base::Guarded<media::AdapterBridge>> bridge;
    if (crossing_) {
      auto b = media::new_bridge(capture_device_, encoder_device_, source_.width, source_.height);
      if (!b.ok())
        return failed("  transfer : could not move frames onto the encoder's graphics card: " +
                      media::error_text(b.status));
      log(std::string("  transfer : ") + media::bridge_path_text(b.value));
      bridge = std::make_shared<base::Guarded<media::AdapterBridge>>(std::move(b.value));
    }
    auto pool = media::new_frame_pool(encoder_device_, source_.width, source_.height, output_.width, output_.height);
    if (!pool.ok()) return failed("  could not build the frame pool: " + media::error_text(pool.status));
    pool_ = std::make_shared<base::Guarded<media::FramePool>>(std::move(pool.value));
    accepted_ = std::make_shared<std::atomic<uint64_t>>(0);
    auto handler = std::make_shared<media::FrameHandler>();
    handler->source_id = req_.source_label;
    handler->pool = pool_;
    handler->accepted = accepted_;
    handler->bridge = bridge;
    handler->clock = clock_;
    {
      auto slot = media::lock_preview_slot();
      media::enable_preview(slot.slot());
    }
    if (window_) {
      auto token = media::subscribe_frames(*window_->frame_pool, handler);
      if (!token.ok()) {
        media::disable_preview();
        return failed("  could not subscribe to frames: " + media::error_text(token.status));
      }
      frames_token_ = token.value;
      // Pictures that waited since the first-frame check are stale: drop them.
      int32_t drain = drain_count(window_->buffer_count);
      for (int32_t i = 0; i < drain; ++i) {
        auto f = window_->frame_pool->try_get_next_frame();
        if (!f.ok() || !f.value) break;
        f.value->close();
      }
      return true;
    }
    auto sink = producer_->sink.lock();
    if (!sink.poisoned()) *sink = media::boxed_handler(handler);
    return true;
  }

  bool go_live() {
    if (!running_ || !running_->load(std::memory_order_seq_cst)) {
      media::disable_preview();
      log("\n  Stopped: you stopped it.\n");
      status_.write([](Snapshot& s) {
        s.phase = Phase::stopped;
        s.stopped_because = "you stopped it";
      });
      stop_side_threads();
      started_ = nullptr;
      return false;
    }
    if (auto cb = std::exchange(started_, nullptr)) cb();
    log("\n  Streaming. Your Tarn can watch now. Press Ctrl+C to stop.\n");
    go_live_ = clock_->now();
    uint64_t started_ms = now_unix_ms(*clock_);
    status_.write([&](Snapshot& s) {
      s.phase = Phase::live;
      s.started_ms = started_ms;
    });
    log("  keyframes : brighttarn-keyframe-interval-2s");

    encoder_ = mf_loop_encoder(std::move(choice_->opened.encoder));
    FrameLoopInput in;
    in.running = running_;
    in.link = link_;
    in.status = status_;
    in.log = log_;
    in.source_label = req_.source_label;
    in.producer = producer_;
    if (window_) {
      in.game_pid = req_.game_pid;
      in.process_is_running = sv_.process_is_running ? sv_.process_is_running : platform::process_is_running;
    }
    in.encoder = encoder_.get();
    in.pool = pool_;
    in.origin = origin_;
    in.write_video = [stack = stack_.get()](std::span<const uint8_t> b, int64_t us) {
      return stack->write_video(b, us);
    };
    in.keyframe_flag = keyframe_flag_;
    in.counters = counters_;
    in.latest_video_time = audio_->latest_video_time;
    in.stats = [stack = stack_.get()] { return stack->stats(); };
    in.capture_width = source_.width;
    in.capture_height = source_.height;
    in.clock = clock_;
    in.go_live = go_live_;
    const SessionTiming& t = sv_.timing;
    in.timing = LoopTiming{t.no_frames,      t.encoder_stall, t.picture_stall, t.stale,          t.keyframe_every,
                           t.alive_every,    t.periodic_every, t.idle_sleep,   std::chrono::seconds(60)};
    FrameLoopResult loop = run_frame_loop(in);
    teardown(loop);
    return true;
  }

  void teardown(FrameLoopResult& loop) {
    status_.write([](Snapshot& s) { s.phase = Phase::stopping; });
    mark_link_closing(*link_);
    // The capture: the handler goes, then the capture closes or the producer is told to stop.
    if (window_) {
      if (frames_token_) (void)window_->frame_pool->remove_frame_arrived(frames_token_);
      close_window_capture();
    } else {
      {
        auto sink = producer_->sink.lock();
        if (!sink.poisoned()) sink->reset();
      }
      producer_->running.store(false);
    }
    audio_->running.store(false);
    heartbeat_running_->store(false);
    waker_.wake();
    encoder_->end_stream();
    double seconds = std::chrono::duration<double>(clock_->now() - go_live_).count();
    if (audio_thread_.valid() && audio_thread_.join()) log("  the audio thread panicked");
    post_stop();
    if (heartbeat_thread_.valid()) (void)heartbeat_thread_.join();
    stack_->close();
    std::sort(loop.encode_times_us.begin(), loop.encode_times_us.end());
    std::string drift;
    {
      auto g = audio_->av_offsets.lock();
      drift = g.poisoned() ? "not enough packets to say" : drift_text(*g);
    }

    ReportInputs r;
    const tune::TuneLedger& ledger = loop.ledger;
    r.start_point = ledger.opening;
    r.finish_point = ledger.in_force;
    r.lowest_point = ledger.lowest;
    r.highest_point = ledger.highest;
    r.bitrate_changes = ledger.bitrate_changes;
    r.resolution_changes = ledger.resolution_changes;
    r.fps_changes = ledger.fps_changes;
    r.refused = ledger.refused;
    r.blocked = ledger.blocked;
    r.state_lost = ledger.lost;
    r.refusal_lines = tune::refusal_report_lines(ledger);
    r.network_sampled = loop.network_sampled;
    r.availability = loop.availability;
    r.probe_state = loop.probe_state;
    r.last_probe = loop.last_probe;
    r.framing = loop.framing;
    r.seconds = seconds;
    r.frames_sent = loop.counters.frames_sent;
    r.video_packets = counters_->video_packets.load();
    r.video_bytes = counters_->video_bytes.load();
    r.dropped_stale = loop.counters.dropped_stale;
    r.idle_passes = loop.counters.idle_passes;
    r.encode_times_us = loop.encode_times_us;
    {
      auto g = audio_->audio_status.lock();
      if (g.poisoned()) throw std::runtime_error("the audio status lock is poisoned");
      r.audio_status = *g;
    }
    r.audio_packets = counters_->audio_packets.load();
    r.audio_bytes = counters_->audio_bytes.load();
    r.keyframe_requests = counters_->keyframe_requests.load();
    r.drift = drift;
    r.room_id = site_text(redemption_.roomId);
    r.source_label = req_.source_label;
    r.window_source = req_.kind == SourceKind::Window;
    r.build = req_.build;
    const FrameLoopCounters& c = loop.counters;
    FrameAccountingInputs& a = r.accounting;
    std::optional<std::tuple<uint64_t, uint64_t, uint64_t>> pool_final;
    {
      auto g = pool_->lock();
      if (!g.poisoned()) {
        const media::FramePool& p = *g;
        r.source_resizes = window_ ? window_->source_resizes : 0;
    r.pool = PoolFacts{accepted_->load(), p.replaced,           p.no_slot,     p.converter.dest_rect,
                           p.output_width,    p.output_height,      0,             p.ring.evicted,
                           p.convert_errors,  p.ring.balanced()};
        take_pool_counts(a, p);
        pool_final = std::make_tuple(uint64_t(0), p.convert_errors, p.ring.evicted);
      }
    }
    a.frames_sent = c.frames_sent;
    a.need_input_events = c.need_input_events;
    a.output_events = c.output_events;
    a.other_events = c.other_events;
    a.idle_passes = c.idle_passes;
    a.frames_submitted = c.frames_submitted;
    a.submit_failures = c.submit_failures;
    a.outputs_answered = c.outputs_answered;
    a.restarted = c.restarted;
    a.other_event_seen = c.other_event_seen;
    a.last_other_event_type = c.last_other_event_type;
    a.last_other_event_status = c.last_other_event_status;
    a.input_credits = c.input_credits;
    for (auto& line : final_report_lines(r)) log(std::move(line));

    bool lost = false;
    {
      auto g = link_->lock();
      if (g.poisoned()) throw std::runtime_error("the link state lock is poisoned");
      lost = link_lost_reason(*g).has_value();
    }
    media::disable_preview();
    std::optional<double> p50, p95;
    if (!loop.encode_times_us.empty()) {
      p50 = sorted_percentile_ms(loop.encode_times_us, 0.5);
      p95 = sorted_percentile_ms(loop.encode_times_us, 0.95);
    }
    status_.write([&](Snapshot& s) {
      s.phase = Phase::stopped;
      s.failed = lost || loop.failed;
      s.sent_frames = c.frames_sent;
      s.dropped_stale = c.dropped_stale;
      if (pool_final) {
        s.cpu_readbacks = std::get<0>(*pool_final);
        s.convert_errors = std::get<1>(*pool_final);
        s.slots_evicted = std::get<2>(*pool_final);
      }
      s.encode_p50_ms = p50;
      s.encode_p95_ms = p95;
      s.video_packets = counters_->video_packets.load();
      s.video_bytes = counters_->video_bytes.load();
      s.audio_packets = counters_->audio_packets.load();
      s.stopped_because = loop.stop_reason.value_or("the game window or capture ended");
    });
    if (!loop.stop_reason) {
      log("\n  Stopped: the game window or capture ended.\n");
    } else if (lost) {
      log("\n  Stopped: " + *loop.stop_reason + ".");
      log("  Your Tarn stopped receiving. Start Tamarin again to carry on.\n");
    } else {
      log("\n  Stopped: " + *loop.stop_reason + ".\n");
    }
  }

  // Releases what the session built, in an order that lets nothing run on
  // something already gone. Threads that were not waited for are told to end.
  void release() {
    stop_side_threads();
    if (producer_) {
      {
        auto sink = producer_->sink.lock();
        if (!sink.poisoned()) sink->reset();
      }
      producer_->running.store(false);
    }
    if (producer_thread_.valid()) (void)producer_thread_.join();
    // The reader has ended: the device can be let go so it opens again later.
    device_.reset();
    close_window_capture();
    watchdog_.finish();
    encoder_.reset();
    choice_.reset();
    pool_.reset();
    stack_.reset();
  }

  SessionPlan req_;
  LogSink log_;
  std::shared_ptr<std::atomic<bool>> running_;
  StatusCell status_;
  std::function<void()> started_;
  const SessionServices& sv_;
  std::shared_ptr<const base::Clock> clock_;
  gpu::System& gpu_;
  SignalPost post_;

  SignalClient client_;
  Redemption redemption_;
  EncoderWatchdog watchdog_;
  std::unique_ptr<GpuChoiceHardware> hw_;
  ChoiceContext ctx_;
  std::optional<EncoderChoice> choice_;
  std::shared_ptr<gpu::Device> upload_device_, capture_device_, encoder_device_;
  std::unique_ptr<WindowCapture> window_;
  platform::capture::EventToken frames_token_ = 0;
  bool crossing_ = false;
  std::unique_ptr<HeldDevice> device_;  // a capture card or camera, while its reader may run
  std::shared_ptr<media::ProducerState> producer_;
  base::ThreadHandle producer_thread_;
  Size source_, output_;

  std::unique_ptr<PublishStack> stack_;
  SharedPublishCounters counters_;
  SharedKeyframeFlag keyframe_flag_;
  std::shared_ptr<LinkState> link_;
  std::shared_ptr<std::atomic<bool>> heartbeat_running_;
  HeartbeatWaker waker_;
  base::ThreadHandle heartbeat_thread_;
  std::shared_ptr<media::AudioShared> audio_;
  SharedOrigin origin_;
  base::ThreadHandle audio_thread_;

  SharedPool pool_;
  std::shared_ptr<std::atomic<uint64_t>> accepted_;
  std::unique_ptr<LoopEncoder> encoder_;
  base::Instant go_live_{};
};

}  // namespace

bool run_session_core(SessionPlan plan, LogSink log, std::shared_ptr<std::atomic<bool>> running, StatusCell status,
                      std::function<void()> started, const SessionServices& services) {
  Session s(std::move(plan), std::move(log), std::move(running), std::move(status), std::move(started), services);
  return s.run();
}

}  // namespace tamarin::session
