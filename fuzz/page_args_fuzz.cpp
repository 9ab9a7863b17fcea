// Arguments of the page commands: the payload the page sends is JSON; each
// command's argument record is read from it the way the handler reads it
// (object or array form), and the viewer's reading the receiver command keeps.

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "commands/app_state.h"
#include "commands/performance.h"
#include "commands/settings_commands.h"
#include "commands/start_args.h"
#include "tamarin/receivers.h"

namespace {
template <class R>
void read_as(const base::json::Json& v) {
  (void)R::fields().read(v);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = base::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v.ok()) return 0;
  read_as<commands::StartArgs>(*v);
  read_as<commands::Settings>(*v);
  read_as<commands::NotifyArgs>(*v);
  read_as<commands::ActivityArgs>(*v);
  read_as<tamarin::ReceiverReading>(*v);
  return 0;
}
