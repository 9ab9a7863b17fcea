#pragma once
// Proving an encoder before the stream uses it: open each candidate on its own
// encoder thread with a deadline, feed it a test frame through the same path as
// real frames, wait a few seconds for an H.264 packet, and write what happened.
// Also the watchdog that explains a slow opening while it drags on.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tamarin/log.h"
#include "tamarin/src/encode/mft.h"

namespace tamarin::media {

// Takes one report line; may be called from any thread.
using LineSink = tamarin::LogSink;

struct EncoderAttempt {
  std::string name;
  std::optional<uint32_t> adapter_luid;
  std::optional<mft::Guid> clsid;
  uint32_t index = 0;
  std::optional<std::string> outcome;  // absent: opened and passed
  uint64_t position = 0;
  bool from_global_list = false;
};

// The waits of a preflight. The stream uses the defaults; tests shorten them.
struct PreflightLimits {
  std::chrono::milliseconds open_wait{20'000};   // for the encoder thread's answer
  std::chrono::milliseconds test_window{3'000};  // for an H.264 packet
};

constexpr uint32_t kPreflightFps = 60;
constexpr uint32_t kPreflightBitrate = 8'000'000;
constexpr uint32_t kPreflightMaxFrames = 8;

struct EncoderContext {
  LineSink log;
  int64_t qpc_frequency = 10'000'000;  // performance-counter ticks per second
  EncodeDevicePtr device;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<mft::Api> api;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  PreflightLimits limits;
};

struct WorkingEncoder {
  EncoderCandidate candidate;
  OpenedEncoder encoder;
};

// The first candidate that passes, with its opened encoder; the candidates not
// tried are released.
std::optional<WorkingEncoder> open_first_working_encoder(std::vector<EncoderCandidate> candidates,
                                                         bool from_global_list, const EncoderContext& ctx,
                                                         std::vector<EncoderAttempt>& attempts);

Outcome<OpenedEncoder> preflight_encoder(const EncoderContext& ctx, const mft::ActivatePtr& activate,
                                         const std::string& name, int64_t base_time);

// "MEError", "NeedInput", "HaveOutput", "DrainComplete", "Marker" or "other".
std::string event_name(uint32_t type);
// The events other than NeedInput and HaveOutput, each "<name> 0x<status>".
std::vector<std::string> other_event_texts(const std::vector<EncoderEvent>& events);
// The raw performance counter in ticks of `frequency` per second.
int64_t qpc_now(const base::Clock& clock, int64_t frequency);
// Ticks to 100-ns units; 0 when the frequency is below 1.
int64_t qpc_to_100ns(int64_t ticks, int64_t frequency);

struct WatchdogTiming {
  std::chrono::milliseconds tick{1'000};
  std::chrono::milliseconds report_after{15'000};
};

// The watchdog thread's body: while `opening` holds, ticks; once the opening
// has taken report_after or more, writes the three "still opening" lines (once).
void watch_encoder_open(std::shared_ptr<std::atomic<bool>> opening, LineSink log, WatchdogTiming timing = {},
                        std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());

}  // namespace tamarin::media
