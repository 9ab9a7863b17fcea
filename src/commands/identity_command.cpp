/*
 * Builds the identity for a site origin in two forms, plain fields for the report and finished
 * JSON for the page; desktop_identity rebuilds it on each call and returns the JSON.
 */
#include "commands/identity_command.h"

#include "app/identity.h"
#include "commands/app_state.h"

namespace commands {

IdentityView identity_for(const std::string& site_origin) {
  app::Identity id = app::build_identity(site_origin);
  IdentityView v;
  v.app = id.app;
  v.version = id.version;
  v.commit = id.commit;
  v.built = id.built;
  v.autotune_behaviour_hash = id.autotune_behaviour_hash;
  v.media_core_hash = id.media_core_hash;
  v.desktop_shell_hash = id.desktop_shell_hash;
  v.arch = id.arch;
  v.os = id.os;
  v.origin = id.origin;
  v.debug = id.debug;
  // Made from the same id, so both forms agree.
  v.json = app::identity_json(id);
  return v;
}

base::Result<base::json::Ordered> desktop_identity(AppState& state) { return identity_for(state.site_origin).json; }

}  // namespace commands
