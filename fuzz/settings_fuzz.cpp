// "settings.json" as found on disk: anything but a well-formed record reads as
// the defaults, and what reads writes back to a file that reads the same.

#include <cstdint>
#include <string_view>

#include "commands/app_state.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const commands::Settings s =
      commands::parse_settings_file(std::string_view(reinterpret_cast<const char*>(data), size));
  FUZZ_CHECK(commands::parse_settings_file(commands::settings_file_text(s)) == s);
  return 0;
}
