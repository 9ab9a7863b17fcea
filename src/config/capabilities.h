#pragma once
// Which page may call which command: the two capabilities, the application's
// permission manifest, the shell's permissions they name, and the resolved
// table the shell judges every page call by.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "shell/permissions.h"

namespace config {

// The seventeen page commands, in the dispatcher's order.
const std::vector<std::string>& page_commands();

// One permission of a manifest: the commands it allows or denies.
struct Permission {
  std::string identifier;  // "allow-desktop-identity", "core:window:allow-close", ...
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// A permission as a capability grants it, with an optional scope of allowed values.
struct GrantedPermission {
  std::string identifier;
  std::vector<base::json::Json> scope_allow;
  std::vector<base::json::Json> scope_deny;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // label globs
  bool local = false;                    // reaches the shell's own pages
  std::vector<std::string> remote_urls;  // URL patterns of remote pages
  std::vector<GrantedPermission> permissions;
};

// The application's own manifest: "allow-…" and "deny-…" for each page command (34).
std::vector<Permission> app_permission_manifest();
// The permissions of the shell's parts that the capabilities name.
std::vector<Permission> shell_permission_manifests();

// "https://host/*" for the site origin "https://host".
std::string site_pattern(std::string_view site_origin);

// "remote-site" then "local-fallback".
std::vector<Capability> capabilities(std::string_view site_origin);

// Resolves capabilities against manifests: one grant per allowed command, per
// origin kind the capability reaches; scoped permissions get a command scope
// numbered from 1. Fails on an unknown permission or a pattern that does not parse.
base::Result<shell::PermissionTable> resolve_permissions(const std::vector<Capability>& caps,
                                                         const std::vector<Permission>& manifests);

// What the shell's context carries.
struct PermissionTable : shell::PermissionTable {
  PermissionTable() = default;
  explicit PermissionTable(shell::PermissionTable t) : shell::PermissionTable(std::move(t)) {}
};

// The program's table for its site origin. Throws when the constants do not
// resolve (a bug: start-up then fails as the context build does).
std::shared_ptr<const PermissionTable> build_permission_table(std::string_view site_origin);

}  // namespace config
