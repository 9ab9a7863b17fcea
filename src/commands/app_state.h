#pragma once
// The one application state of the shell, registered with the shell at setup
// and handed to every page command, window event, tray action and background
// thread that asks for it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/json.h"
#include "base/thread.h"
#include "config/app_config.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "tamarin/log.h"
#include "tamarin/media/encoder_counts.h"
#include "tamarin/receivers.h"
#include "tamarin/status.h"

namespace commands {

// The application identifier that names the settings folder.
inline constexpr std::string_view kApplicationIdentifier = config::kIdentifier;

// The folder name used in the temporary folder when there is no configuration folder.
inline constexpr std::string_view kTemporarySettingsFolder = config::kPackageName;

inline constexpr std::string_view kSettingsFileName = "settings.json";

// ---- settings ----

struct Settings {
  bool close_to_tray = true;
  bool launch_at_login = false;

  bool operator==(const Settings&) const = default;
  // The argument record "Settings": both keys optional (defaults above), or an
  // array of up to two booleans.
  static const base::json::RecordTable<Settings>& fields();
};

base::json::Ordered to_json(const Settings& s);

// The exact bytes of "settings.json": pretty-printed, two-space indent, no final line break.
std::string settings_file_text(const Settings& s);

// Reads the bytes of a settings file strictly. Anything but one JSON object or
// array of the right shape (a byte-order mark, a duplicate key, a non-boolean
// value, trailing content, malformed or non-UTF-8 text) counts as no file: the
// defaults.
Settings parse_settings_file(std::string_view bytes);

// Where the settings live.
struct SettingsFolder {
  std::filesystem::path path;
  // True for the fallback under the temporary folder: the folder must be made
  // with mode 0700 and checked to be the user's own before it is used.
  bool private_folder = false;
};

// The configuration folder followed by the identifier; without one, a per-user
// folder under the runtime or temporary folder.
SettingsFolder settings_folder(platform::Folders& folders, std::string_view identifier = kApplicationIdentifier);

// Start-up's reading of "settings.json": a missing, unreadable or invalid file
// (or a fallback folder that is not the user's own) gives the defaults.
Settings read_settings(platform::Folders& folders, const SettingsFolder& folder);

// ---- the stream part ----

struct StreamSession {
  std::string tarn_id;
  std::string source_id;
  std::shared_ptr<std::atomic<bool>> running;
  // The "brighttarn-stream" thread; absent only when it could not be kept.
  std::optional<base::ThreadHandle> thread;
};

// What the last joined stream thread came to.
struct StreamOutcome {
  bool ended_normally = false;
  uint32_t result = 0;
};

struct StreamController {
  explicit StreamController(std::shared_ptr<const base::Clock> clock = base::system_clock_ptr())
      : status(std::move(clock)) {}

  tamarin::StatusCell status;
  tamarin::LogRing log;
  // The session slot; its lock is the "engine lock".
  base::Guarded<std::optional<StreamSession>> session;
  base::Guarded<tamarin::ReceiverWindow> receivers;
  base::Guarded<std::optional<StreamOutcome>> last_outcome;
};

// ---- preview access ----

// The latest small picture of the source, as the preview store hands it out.
struct PreviewFrame {
  std::string source_id;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  uint64_t generation = 0;
};

base::json::Ordered to_json(const PreviewFrame& f);

// Copies the picture out of the process-wide preview store (under its lock,
// poisoned or not): nothing when the store is disabled or holds no picture.
using PreviewReader = std::function<std::optional<PreviewFrame>()>;

// Reads the engine's process-wide preview store.
PreviewReader process_preview_reader();

// ---- the state ----

enum class Activity : uint8_t { idle = 0, social = 1, voice = 2, watch = 3 };

struct EncoderCounts {
  uint64_t h264 = 0;
  uint64_t hevc = 0;
  uint64_t av1 = 0;
};

// No performance mode has this code: the mode was never evaluated.
inline constexpr uint8_t kModeNeverEvaluated = 255;

// What the state reaches the machine through; tests hand in doubles.
struct Services {
  std::shared_ptr<const base::Clock> clock = base::system_clock_ptr();
  std::shared_ptr<platform::Folders> folders = platform::system_folders();
  std::shared_ptr<platform::Process> process = platform::system_process();
  PreviewReader preview = process_preview_reader();
  // The encoder transforms the capabilities report counts; asked for only when
  // the counts are not cached yet.
  std::function<std::shared_ptr<platform::mft::Api>()> encoder_api = [] {
    return tamarin::media::system_encoder_api();
  };
};

class AppState {
 public:
  AppState(std::string site_origin, SettingsFolder settings_folder, Settings settings, Services services = {});

  // Builds the state the way setup does: finds the settings folder and reads
  // "settings.json" from it.
  static std::shared_ptr<AppState> load(std::string site_origin, Services services = {});

  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Never change after construction.
  const std::string site_origin;
  const std::filesystem::path settings_dir;
  const bool settings_dir_private;

  StreamController stream;
  base::Guarded<std::optional<EncoderCounts>> capabilities_cache;
  base::Guarded<Settings> settings;
  base::Guarded<uint8_t> activity{static_cast<uint8_t>(Activity::idle)};
  base::Guarded<uint8_t> performance_mode{kModeNeverEvaluated};

  const Services services;

  uint64_t now_unix_ms() const { return tamarin::now_unix_ms(*services.clock); }
  std::filesystem::path settings_file() const { return settings_dir / kSettingsFileName; }
};

}  // namespace commands
