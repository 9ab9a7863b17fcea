#pragma once
// The session's run, its steps in files by concern (session_*.cpp), held together
// by session_core.cpp: start() runs them in this order, and each one's way out on
// failure ends the session there; release() follows whatever way it ended.
//
// Which step sets which members, and which later steps read them:
//
//   set by               member                 read by
//   start()              client_                redeem, negotiate, post_stop()
//                        watchdog_ (started)    start_capture (finished), release
//   redeem()             redemption_            the room check, negotiate, start_heartbeat, teardown
//   start_capture()      hw_, ctx_,             start_capture itself (the encoder choice and its lines)
//                        upload_device_
//                        choice_                go_live (the encoder), release
//                        window_                hand_off, go_live, teardown, release
//                        device_                release
//                        producer_              hand_off (its sink), go_live, teardown, release
//                        producer_thread_       release
//                        capture_device_        hand_off (the adapter bridge)
//                        encoder_device_        hand_off (the bridge, the pool)
//                        crossing_              hand_off (whether to bridge)
//                        source_                hand_off, go_live
//                        output_                hand_off (the pool)
//   negotiate()          stack_                 start_audio, go_live, teardown, release
//                        counters_              go_live, teardown
//                        keyframe_flag_, link_  go_live; link_ also teardown
//   start_side_threads() heartbeat_running_     stop_heartbeat() (teardown, release, the early ways out)
//                        heartbeat_thread_      teardown (waits for it)
//                        audio_                 go_live, teardown, stop_audio()
//                        origin_                go_live (the frame loop's capture origin)
//                        audio_thread_          teardown (waits for it)
//   hand_off()           pool_                  go_live, teardown, release
//                        accepted_              teardown
//                        placed_                go_live
//                        frames_token_          teardown
//   go_live()            encoder_               teardown (its end of stream), release
//                        go_live_               teardown (the streaming time)

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/thread.h"
#include "platform/capture.h"
#include "platform/gpu.h"
#include "platform/mf.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/windows.h"
#include "tamarin/link.h"
#include "tamarin/media/adapters.h"
#include "tamarin/media/preview.h"
#include "tamarin/publish_stack.h"
#include "tamarin/src/capture/capture.h"
#include "tamarin/src/capture/capture_start.h"
#include "tamarin/src/capture/device_source.h"
#include "tamarin/src/capture/frames.h"
#include "tamarin/src/capture/pattern.h"
#include "tamarin/src/convert/framepool.h"
#include "tamarin/src/encode/encode_gpu.h"
#include "tamarin/src/encode/encoder_choice.h"
#include "tamarin/src/encode/encoder_choice_gpu.h"
#include "tamarin/src/session/frame_loop.h"
#include "tamarin/src/session/report.h"
#include "tamarin/src/session/session_core.h"
#include "tamarin/src/sound/audio.h"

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

  // The capture's clean-up, shared by the capture steps' ways out, teardown and
  // release(), and harmless to repeat: the window capture closes (once; nothing
  // when there is none), and a device's or the pattern's producer loses its frame
  // handler and is told to stop (release() waits for its thread).
  void close_window_capture();
  void stop_producer();
  // A capture step's way out: its line, then the window capture closes; false.
  bool capture_failed();
  bool capture_failed(std::string line);

  // The WebRTC stack, its two offers answered by the SFU through the site's
  // `create` and `publish`, the writers and the RTCP task; false when the session fails.
  bool negotiate();
  // The heartbeat, then the audio thread; a thread that will not start throws.
  void start_side_threads();
  void start_heartbeat();
  void start_audio();
  // Tells the threads to end (the heartbeat's sleep is cut short) without waiting.
  void stop_heartbeat();
  void stop_audio();
  // The heartbeat, then the audio thread.
  void stop_side_threads();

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
