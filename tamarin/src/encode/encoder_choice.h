#pragma once
// Which graphics adapter captures and which hardware H.264 encoder, on which
// device, encodes the stream: the order of the decisions, the report lines
// written about them, the status fields they set, and the hard failures that
// end the session with the list of graphics hardware.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "tamarin/src/encode/encode.h"

namespace tamarin::session {

using media::EncodeDevicePtr;
using media::EncoderAttempt;
using media::EncoderCandidate;
using media::LineSink;
using platform::Outcome;

// A hardware adapter as the choice sees it.
struct ChoiceAdapter {
  std::string description;
  std::vector<int64_t> monitors;
  uint32_t luid_low = 0;
  int32_t luid_high = 0;
  uint64_t dedicated_video_memory = 0;
  uint32_t index = 0;
  uint32_t vendor_id = 0;
};

// A hardware adapter as a direct factory walk lists it (software adapters skipped).
struct ListedAdapter {
  std::string description;
  uint64_t dedicated_video_memory = 0;
  uint32_t index = 0;
};

// What the choice needs of the graphics side.
class ChoiceHardware {
 public:
  virtual ~ChoiceHardware() = default;
  virtual Outcome<std::vector<ChoiceAdapter>> list_adapters() = 0;
  // The monitor nearest to the window.
  virtual int64_t monitor_from_window(uint64_t window) = 0;
  // A device with BGRA and video support on adapter `index`.
  virtual Outcome<EncodeDevicePtr> create_d3d_device(uint32_t index) = 0;
  // 0 nothing written, 1 already set, 2 written now.
  virtual uint8_t prefer_nvidia_gpu() = 0;
  // The factory walk; its error when the factory or a description fails.
  virtual Outcome<std::vector<ListedAdapter>> enum_hardware_adapters() = 0;
};

constexpr uint32_t kVendorAmd = 0x1002;
constexpr uint32_t kVendorNvidia = 0x10DE;
constexpr uint32_t kVendorIntel = 0x8086;
bool is_encodable(uint32_t vendor_id);

// "0x<high>:0x<low>" in lower-case hex without leading zeros.
std::string luid_text(uint32_t low, int32_t high);
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" or "{no clsid}".
std::string clsid_text(const std::optional<platform::mft::Guid>& clsid);

// Why the search went on to the global list.
enum class FallbackReason : uint8_t { NoScopedEncoder = 0, ScopedAllFailed = 1, None = 2 };

struct EncoderSearch {
  std::vector<EncoderAttempt> attempts;
  size_t global_count = 0;
  FallbackReason reason = FallbackReason::None;
};

std::string fallback_line(std::optional<size_t> count, FallbackReason reason);
std::vector<std::string> encoder_attempt_lines(const std::vector<EncoderAttempt>& attempts, FallbackReason reason,
                                               std::optional<size_t> count);
std::vector<std::string> encoder_search_lines(const EncoderSearch& search);

// Writes the failure block and the list of graphics hardware.
void report_hardware_failure(const LineSink& log, const std::string& text, ChoiceHardware& hw);

struct EncoderChoice {
  media::WorkingEncoder opened;
  EncodeDevicePtr device;
  std::vector<EncoderAttempt> attempts;
  bool from_global = false;
  FallbackReason reason = FallbackReason::None;
  size_t global_count = 0;
  std::string encoder_luid_text;
  std::string note;
};

// The status fields the choice sets; only those present are written.
struct ChoiceStatus {
  std::optional<std::string> capture_adapter;
  std::optional<std::string> capture_luid;
  std::optional<std::string> encoder;
  std::optional<std::string> encoder_luid;
  std::optional<std::string> path;
  std::optional<bool> gpu_bound;
};
// Writes the given fields into the status record under its lock.
using StatusWrite = std::function<void(const ChoiceStatus&)>;

struct ChoiceContext {
  LineSink log;
  std::shared_ptr<platform::mft::Api> api;
  ChoiceHardware* hw = nullptr;
  StatusWrite status;
  // The encoder-open watchdog's flag; cleared when a search fails.
  std::shared_ptr<std::atomic<bool>> opening;
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  int64_t qpc_frequency = 10'000'000;
  media::PreflightLimits limits;
};

// Where a game window's capture device goes; nothing: the system's default adapter.
std::optional<ChoiceAdapter> place_game_window(ChoiceHardware& hw, uint64_t window);

// For a window, once its capture runs on `capture_device`: the encoder on a
// separate NVIDIA card, or on the capture device with the global list behind.
// Nothing when the session must fail (the lines are written by then).
std::optional<EncoderChoice> choose_window_encoder(const ChoiceContext& ctx, const EncodeDevicePtr& capture_device,
                                                   uint32_t width, uint32_t height);

// For a capture card, camera or the test pattern: the first adapter on which
// one of its own encoders opens.
std::optional<EncoderChoice> choose_upload_encoder(const ChoiceContext& ctx, uint32_t width, uint32_t height);

// After the first frame: the summary lines and the encoder's status fields.
void report_encoder_choice(const ChoiceContext& ctx, const EncoderChoice& choice);

// The encoder-open watchdog thread and its flag.
class EncoderWatchdog {
 public:
  // Starts the thread; without one the session goes on silently.
  void start(LineSink log, media::WatchdogTiming timing = {},
             std::shared_ptr<const base::Clock> clock = base::system_clock_ptr());
  const std::shared_ptr<std::atomic<bool>>& opening() const { return opening_; }
  // Clears the flag and waits for the thread's last tick.
  void finish();
  ~EncoderWatchdog();

 private:
  std::shared_ptr<std::atomic<bool>> opening_ = std::make_shared<std::atomic<bool>>(true);
  base::ThreadHandle thread_;
};

}  // namespace tamarin::session
