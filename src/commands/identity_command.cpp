// STUB: stands in until the build identity (build_identity in src/app/identity.h)
// lands; its owner replaces this file and keeps identity_for and
// desktop_identity as declared in identity_command.h.

#include "commands/identity_command.h"

#include "commands/app_state.h"

namespace commands {

IdentityView identity_for(const std::string& site_origin) {
  IdentityView v;
  v.app = "BrightTarn Desktop";
  v.version = "0.1.3";
  v.commit = "0000000000+dirty";
  v.built = "1970-01-01 00:00 UTC";
  v.autotune_behaviour_hash = "0000000000000000";
  v.media_core_hash = "0000000000000000";
  v.desktop_shell_hash = "0000000000000000";
  v.arch = "x86_64";
  v.os = "linux";
  v.origin = site_origin;
  v.debug = false;
  base::json::Ordered o = base::json::Ordered::object();
  o["app"] = v.app;
  o["version"] = v.version;
  o["commit"] = v.commit;
  o["builtUnix"] = uint64_t{0};
  o["built"] = v.built;
  o["autotuneBehaviourHash"] = v.autotune_behaviour_hash;
  o["mediaCoreHash"] = v.media_core_hash;
  o["desktopShellHash"] = v.desktop_shell_hash;
  o["arch"] = v.arch;
  o["os"] = v.os;
  o["osVersion"] = nullptr;
  o["debug"] = v.debug;
  o["origin"] = v.origin;
  v.json = std::move(o);
  return v;
}

base::Result<base::json::Ordered> desktop_identity(AppState& state) { return identity_for(state.site_origin).json; }

}  // namespace commands
