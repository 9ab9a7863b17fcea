#pragma once
// The session's run, its steps in files by concern: redeem, capture, publishing,
// go-live and teardown (session_*.cpp), held together by session_core.cpp.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/thread.h"
#include "platform/capture.h"
#include "platform/gpu.h"
#include "platform/windows.h"
#include "platform/mf.h"
#include "platform/power.h"
#include "platform/process.h"
#include "tamarin/src/media/audio.h"
#include "tamarin/src/media/capture.h"
#include "tamarin/src/media/encode_gpu.h"
#include "tamarin/src/media/framepool.h"
#include "tamarin/src/media/frames.h"
#include "tamarin/src/media/pattern.h"
#include "tamarin/src/session/capture_start.h"
#include "tamarin/src/session/device_source.h"
#include "tamarin/src/session/encoder_choice.h"
#include "tamarin/src/session/encoder_choice_gpu.h"
#include "tamarin/src/session/frame_loop.h"
#include "tamarin/session_publishing.h"
#include "tamarin/src/session/report.h"
#include "tamarin/link.h"
#include "tamarin/media/adapters.h"
#include "tamarin/media/preview.h"
#include "tamarin/src/session/session_core.h"

namespace tamarin::session::steps {

namespace gpu = platform::gpu;
using base::json::Json;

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

  bool run();

 private:
  void log(std::string line) const { log_(std::move(line)); }

  // Everything up to the end; the failed flag.
  bool start();
  void stop_side_threads();
  // Releases what the session built, in an order that lets nothing run on
  // something already gone. Threads that were not waited for are told to end.
  void release();

  bool redeem();
  void post_stop() { (void)post_(client_, stop_body(redemption_.lease)); }

  ChoiceContext choice_context();
  // The source up to its first frame; false when the session fails.
  bool start_capture();
  bool start_window();
  // A capture card or camera: the device's line and the two hint lines.
  void device_failure(const char* what, const std::string& error);
  bool start_device();
  bool start_pattern();
  // Waits for the first real frame; false (the capture released) when none came.
  bool first_frame();
  void close_window_capture();

  bool publish();

  // The transfer path, the frame pool and the handler; false when the session fails.
  bool hand_off();
  bool go_live();

  void teardown(FrameLoopResult& loop);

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
  std::shared_ptr<media::FrameSignal> placed_;  // wakes the frame loop for a new picture
  std::unique_ptr<LoopEncoder> encoder_;
  base::Instant go_live_{};
};

}  // namespace tamarin::session::steps
