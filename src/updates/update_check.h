#pragma once
// The update check: fetch the site's update list, decide whether a newer version
// is offered, validate what the list says about the installer, download it with
// a size cap, check its header, signature, signed file name and SHA-256, save it
// privately, start it silently and ask the application to exit.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread.h"
#include "platform/process_launch.h"
#include "updates/update_files.h"

namespace updates {

// The two outcomes that are errors rather than an UpdateCheck.
inline constexpr std::string_view kNotWhileStreaming = "not while a stream is running";
inline constexpr std::string_view kInstallerDidNotStart = "the installer did not start: ";

inline constexpr uint64_t kMaxInstallerBytes = 64ull * 1024 * 1024;
inline constexpr size_t kMaxNotesChars = 2000;
inline constexpr std::string_view kListPath = "/downloads/desktop/latest.json";
// This system's entry of the list, and what its installers look like.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
inline constexpr std::string_view kInstallerSuffix = ".run";
inline constexpr std::string_view kProgramMagic =
    "\x7f"
    "ELF";
inline constexpr std::string_view kSilentSwitch = "/S";

struct UpdateCheck {
  std::string current;
  std::optional<std::string> latest;
  bool newer = false;
  std::optional<std::string> url;
  std::optional<std::string> notes;
  std::optional<std::string> problem;
  bool started = false;
  bool operator==(const UpdateCheck&) const = default;
};

// current, latest, newer, url, notes, problem, started; absent texts as null.
base::json::Ordered update_check_json(const UpdateCheck& check);

// The record of an early failure: only current and problem set.
UpdateCheck update_check_problem(std::string current, std::string problem);

// "1.2.3-beta" -> {1, 2, 3}: the text before the first "-", split on "."; each
// part one or more ASCII digits fitting 64 bits. Nothing otherwise.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// Part by part, a missing part counting as 0: negative, zero or positive.
int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

// What has been validated before anything is downloaded.
struct InstallPlan {
  std::string url;
  std::string signature;
  std::string sha256;  // lower case
  uint64_t size = 0;
};

// The installer address must be this site's desktop download.
bool is_site_desktop_download(std::string_view site_origin, std::string_view url);
// The signature text looks like a minisign signature: with "untrusted comment:"
// at least four lines, otherwise at least 80 base64 characters.
bool has_signature_shape(std::string_view signature);

struct ListEvaluation {
  UpdateCheck check;
  std::optional<InstallPlan> plan;  // only when newer and every rule passed
};
// Steps 4 to 7 of a check: reads the list's values and validates them.
ListEvaluation evaluate_update_list(std::string_view current, const base::json::Json& list,
                                    std::string_view site_origin);

// The installer's file name in its address (the text after the last "/").
std::string_view listed_file_name(std::string_view url);

// What a check needs of the application.
struct UpdaterDeps {
  std::string site_origin;                    // "https://host[:port]", maybe with a trailing "/"
  std::filesystem::path settings_folder;      // where update.log goes
  std::function<bool()> is_streaming;         // true while a stream runs
  std::function<void(int)> request_exit;      // asks the application to exit with a code
  platform::ProcessLauncher* launcher = nullptr;  // default: the system's
  std::filesystem::path installer_parent;         // default: default_installer_parent()
  std::string public_key;                     // default: the pinned update key
  const base::Clock* clock = nullptr;         // default: the system clock
  std::chrono::milliseconds list_timeout{8000};
  std::chrono::milliseconds installer_timeout{120000};
  std::string extra_ca_file;                  // tests only
};

// Runs one check to its end on the calling thread. One check runs at a time; a
// second waits for the first. Once an installer has been started the application
// is leaving: a later check answers with that check's record and does nothing
// else, so a second installer is never fetched or started. Fails only with "not
// while a stream is running" or "the installer did not start: " and the cause.
base::Result<UpdateCheck> check_for_updates(const UpdaterDeps& deps);

// Tests only: forgets that this process started an installer.
void forget_started_installer_for_tests();

// The body of the tray's update thread: a check whose outcome is dropped.
void run_update_check(UpdaterDeps deps);

// Starts run_update_check on a thread of its own (2 MiB stack, no name) and lets it run.
base::Status start_update_check_thread(UpdaterDeps deps);

// For the page command: runs a check on a thread of its own so the caller's thread
// (the main loop) keeps going, and hands its outcome to `done` once, on that thread.
// When no thread can be made, the check runs on the calling thread.
void check_for_updates_async(UpdaterDeps deps, std::function<void(base::Result<UpdateCheck>)> done);

}  // namespace updates
