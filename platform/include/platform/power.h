#pragma once
// Keeping the machine awake while a stream runs: the thread execution state
// the session sets at its start and resets on every way out. On Linux the
// request becomes inhibitor locks over D-Bus: logind's "sleep:idle" on the
// system bus and the screen saver's inhibit on the session bus. Without a bus
// nothing is held and the call still succeeds.

#include <cstdint>
#include <memory>

namespace platform::power {

constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
constexpr uint32_t ES_CONTINUOUS = 0x80000000;

// What a stream asks for, and what it goes back to.
constexpr uint32_t kKeepAwake = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED;  // 0x80000003
constexpr uint32_t kReleaseAwake = ES_CONTINUOUS;                                          // 0x80000000

class Power {
 public:
  virtual ~Power() = default;
  // Sets the continuous state (with ES_CONTINUOUS) and returns the previous
  // one; 0 when the request failed.
  virtual uint32_t SetThreadExecutionState(uint32_t flags) = 0;
};

// The process-wide backend over D-Bus.
std::shared_ptr<Power> system_power();

}  // namespace platform::power
