#pragma once
// The build's identity as the commands use it: the record the page gets from
// desktop_identity, and the fields the diagnostics report prints.

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace commands {

class AppState;

struct IdentityView {
  std::string app;
  std::string version;
  std::string commit;
  std::string built;
  std::string autotune_behaviour_hash;
  std::string media_core_hash;
  std::string desktop_shell_hash;
  std::string arch;
  std::string os;
  std::string origin;
  bool debug = false;
  // The record as the page receives it.
  base::json::Ordered json;
};

IdentityView identity_for(const std::string& site_origin);

// Page command: the Identity record.
base::Result<base::json::Ordered> desktop_identity(AppState& state);

}  // namespace commands
