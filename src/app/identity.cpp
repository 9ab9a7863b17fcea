#include "app/identity.h"

#include "app/build_info.h"
#include "base/text.h"
#include "config/app_config.h"

namespace app {

namespace {

constexpr std::string_view kAppName = "BrightTarn Desktop";

constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

constexpr bool debug_build() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

}  // namespace

std::optional<uint64_t> parse_build_time(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string format_build_time(uint64_t unix_seconds) {
  const uint64_t days = unix_seconds / 86400;
  const uint64_t s = unix_seconds % 86400;
  const uint64_t hour = s / 3600;
  const uint64_t minute = (s % 3600) / 60;

  // Days since 1970-01-01 to a proleptic Gregorian date, counting years from 1 March.
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z % 146097;
  uint64_t n = doe - doe / 1460 + doe / 36524;
  if (doe == 146096) n -= 1;
  const uint64_t yoe = n / 365;
  const uint64_t doy = doe - (365 * yoe + n / 1460 - n / 36500);
  const uint64_t mp = (5 * doy + 2) / 153;
  const uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint64_t month = doy < 306 ? mp + 3 : mp - 9;
  const uint64_t year = era * 400 + yoe + (month <= 2 ? 1 : 0);

  return base::format("%04llu-%02llu-%02llu %02llu:%02llu UTC", static_cast<unsigned long long>(year),
                      static_cast<unsigned long long>(month), static_cast<unsigned long long>(day),
                      static_cast<unsigned long long>(hour), static_cast<unsigned long long>(minute));
}

Identity build_identity_with(std::string_view built_unix_text, std::string_view origin) {
  Identity id;
  id.app = std::string(kAppName);
  id.version = std::string(config::kVersion);
  id.commit = build_info::kCommit;
  id.built_unix = parse_build_time(built_unix_text).value_or(0);
  id.built = format_build_time(id.built_unix);
  id.autotune_behaviour_hash = build_info::kAutotuneBehaviourHash;
  id.media_core_hash = build_info::kMediaCoreHash;
  id.desktop_shell_hash = build_info::kDesktopShellHash;
  id.arch = std::string(build_arch());
  id.os = "linux";
  id.os_version = std::nullopt;
  id.debug = debug_build();
  id.origin = std::string(origin);
  return id;
}

Identity build_identity(std::string_view origin) { return build_identity_with(build_info::kBuiltUnix, origin); }

base::json::Ordered identity_json(const Identity& id) {
  base::json::Ordered o = base::json::Ordered::object();
  o["app"] = id.app;
  o["version"] = id.version;
  o["commit"] = id.commit;
  o["builtUnix"] = id.built_unix;
  o["built"] = id.built;
  o["autotuneBehaviourHash"] = id.autotune_behaviour_hash;
  o["mediaCoreHash"] = id.media_core_hash;
  o["desktopShellHash"] = id.desktop_shell_hash;
  o["arch"] = id.arch;
  o["os"] = id.os;
  o["osVersion"] = base::json::optional(id.os_version);
  o["debug"] = id.debug;
  o["origin"] = id.origin;
  return o;
}

}  // namespace app
