#pragma once
// Which build of the application a page is talking to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace app {

struct Identity {
  std::string app;      // "BrightTarn Desktop"
  std::string version;  // the configuration's version
  std::string commit;   // ten hex digits, "+dirty" when built from a changed tree
  uint64_t built_unix = 0;
  std::string built;  // "2024-03-05 09:07 UTC"
  std::string autotune_behaviour_hash;
  std::string media_core_hash;
  std::string desktop_shell_hash;
  std::string arch;
  std::string os;                         // "linux"
  std::optional<std::string> os_version;  // always absent
  bool debug = false;
  std::string origin;
};

// The record for this build, with the site origin from the application state.
Identity build_identity(std::string_view origin);
// The same with a given build-time text (decimal Unix seconds); for tests.
Identity build_identity_with(std::string_view built_unix_text, std::string_view origin);

// Digits only, an optional leading "+", no overflow; nothing otherwise.
std::optional<uint64_t> parse_build_time(std::string_view text);
// "YYYY-MM-DD HH:MM UTC" (the year at least four digits, seconds dropped).
std::string format_build_time(uint64_t unix_seconds);

// The thirteen keys in their order; osVersion null.
base::json::Ordered identity_json(const Identity& id);

}  // namespace app
