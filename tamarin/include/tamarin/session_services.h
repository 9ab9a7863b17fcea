#pragma once
// What a stream session uses of the machine, and every deadline it keeps. Each
// piece left empty is the real one; tests put their own in.

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "rtc/peer_connection.h"
#include "tamarin/signal.h"

namespace platform::power {
class Power;
}
namespace platform::gpu {
class System;
}
namespace platform::mft {
class Api;
}
namespace platform::audio {
class AudioSystem;
}

namespace tamarin {

namespace session {
class PublishStack;
}

// Every deadline of a session; the stream uses the defaults, tests shorten them.
struct SessionTiming {
  std::chrono::milliseconds probe_frame{3'000};  // a window's first picture, to learn its size
  std::chrono::milliseconds first_frame{5'000};
  std::chrono::milliseconds first_frame_poll{5};  // between looks, in the probe's wait and this one
  std::chrono::milliseconds encoder_open_wait{20'000};
  std::chrono::milliseconds encoder_test_window{3'000};
  std::chrono::milliseconds watchdog_tick{1'000};
  std::chrono::milliseconds watchdog_report_after{15'000};
  std::chrono::milliseconds heartbeat_second{1'000};
  std::chrono::milliseconds no_frames{15'000};
  std::chrono::milliseconds encoder_stall{3'000};
  std::chrono::milliseconds picture_stall{10'000};
  std::chrono::milliseconds stale{250};
  std::chrono::milliseconds keyframe_every{2'000};
  std::chrono::milliseconds alive_every{2'000};
  std::chrono::milliseconds periodic_every{500};
  std::chrono::microseconds idle_sleep{500};
};

// Posts one operation to the site and gives its reply.
using SignalPost = std::function<base::Result<base::json::Json>(SignalClient&, const base::json::Json&)>;
// Runs the heartbeat thread's body.
using HeartbeatBody = std::function<void(HeartbeatJob, HeartbeatWaker, std::chrono::milliseconds second)>;

// What a session uses of the machine; each piece left empty is the real one.
struct SessionServices {
  std::shared_ptr<platform::power::Power> power;  // keep-awake
  std::shared_ptr<const base::Clock> clock;
  platform::gpu::System* gpu = nullptr;
  std::shared_ptr<platform::mft::Api> mf;               // the encoders
  std::shared_ptr<platform::audio::AudioSystem> audio;  // the sound (empty: PulseAudio)
  // Makes the WebRTC side; empty: the real stack with `rtc_settings`.
  std::function<std::unique_ptr<session::PublishStack>()> publishing;
  rtc::Settings rtc_settings;
  SignalPost post;
  HeartbeatBody heartbeat;
  // A game window: the monitor nearest it (empty: the desktop's answer), the
  // graphics preference (empty: nothing written; 0, 1 or 2 as written), and
  // whether the game's process still runs (empty: the system's answer).
  std::function<int64_t(uint64_t window)> monitor_of;
  std::function<uint8_t()> prefer_nvidia_gpu;
  std::function<bool(uint32_t pid)> process_is_running;
  SessionTiming timing;
};

}  // namespace tamarin
