/*
 * Builds the table that decides which page may call which command. Two manifests map permission
 * identifiers to command names, capabilities() picks identifiers for the site and for the shell's
 * own pages, and resolve_permissions() joins the two into grants keyed by command. Identifiers are
 * plain strings put together in several places, so a spelling that differs between manifest and
 * capability shows up only when the table is resolved.
 */
#include "config/capabilities.h"

#include <map>
#include <stdexcept>

namespace config {

using base::Error;
using base::Result;
using base::json::Json;

// A name added here also gets its two permissions and a grant to the site, because capabilities()
// walks this list and leaves out desktop_retry_site alone.
const std::vector<std::string>& page_commands() {
  static const std::vector<std::string> names = {
      "desktop_identity",          "desktop_get_sources",         "desktop_start_stream",
      "desktop_stop_stream",       "desktop_stream_status",       "desktop_preview_frame",
      "desktop_get_media_diagnostics", "desktop_get_capabilities", "desktop_report_receiver",
      "desktop_get_settings",      "desktop_set_settings",        "desktop_notify",
      "desktop_check_for_updates", "desktop_lightweight_measure", "desktop_retry_site",
      "desktop_set_activity",      "desktop_performance_mode",
  };
  return names;
}

namespace {

// Command names use underscores and identifiers use dashes: "desktop_get_sources" becomes
// "desktop-get-sources", which gives "allow-desktop-get-sources".
std::string dashed(std::string s) {
  for (auto& c : s)
    if (c == '_') c = '-';
  return s;
}

// Both capabilities grant this whole list and the shell manifest defines a permission for each
// entry, so a name added here reaches the site and the fallback page alike.
const std::vector<std::string>& window_commands() {
  static const std::vector<std::string> names = {"close", "internal_toggle_maximize", "is_maximized",
                                                 "minimize", "start_dragging", "toggle_maximize"};
  return names;
}

GrantedPermission plain(std::string id) { return GrantedPermission{std::move(id), {}, {}}; }

}  // namespace

std::vector<Permission> app_permission_manifest() {
  std::vector<Permission> out;
  for (const auto& cmd : page_commands()) {
    out.push_back(Permission{"allow-" + dashed(cmd), {cmd}, {}});
    out.push_back(Permission{"deny-" + dashed(cmd), {}, {cmd}});
  }
  return out;
}

// Defining a permission here grants nothing by itself. Emit, maximize, set-title, open-path and
// notify are defined, but neither capability names them, so their commands never enter the table.
std::vector<Permission> shell_permission_manifests() {
  std::vector<Permission> out;
  out.push_back(Permission{"core:event:allow-listen", {"plugin:event|listen"}, {}});
  out.push_back(Permission{"core:event:allow-unlisten", {"plugin:event|unlisten"}, {}});
  out.push_back(Permission{"core:event:allow-emit", {"plugin:event|emit"}, {}});
  for (const auto& w : window_commands())
    out.push_back(Permission{"core:window:allow-" + dashed(w), {"plugin:window|" + w}, {}});
  out.push_back(Permission{"core:window:allow-maximize", {"plugin:window|maximize"}, {}});
  out.push_back(Permission{"core:window:allow-set-title", {"plugin:window|set_title"}, {}});
  out.push_back(Permission{"opener:allow-open-url", {"plugin:opener|open_url"}, {}});
  out.push_back(Permission{"opener:allow-open-path", {"plugin:opener|open_path"}, {}});
  out.push_back(Permission{"notification:allow-notify", {"plugin:notification|notify"}, {}});
  return out;
}

std::string site_pattern(std::string_view site_origin) { return std::string(site_origin) + "/*"; }

std::vector<Capability> capabilities(std::string_view site_origin) {
  Capability remote;
  remote.identifier = "remote-site";
  remote.windows = {"main"};
  // The site's grants are the site's: a page of the shell's own gets only what
  // the fallback page uses (below), whoever sent the window there.
  remote.local = false;
  // The same pattern is used twice: here it limits which pages hold these grants, and in the
  // opener's scope below it limits which addresses they may open.
  remote.remote_urls = {site_pattern(site_origin)};
  for (const auto& cmd : page_commands())
    if (cmd != "desktop_retry_site") remote.permissions.push_back(plain("allow-" + dashed(cmd)));
  remote.permissions.push_back(plain("core:event:allow-listen"));
  remote.permissions.push_back(plain("core:event:allow-unlisten"));
  remote.permissions.push_back(
      GrantedPermission{"opener:allow-open-url", {Json{{"url", site_pattern(site_origin)}}}, {}});
  for (const auto& w : window_commands()) remote.permissions.push_back(plain("core:window:allow-" + dashed(w)));

  Capability local;
  local.identifier = "local-fallback";
  local.windows = {"main"};
  local.local = true;
  local.permissions.push_back(plain("allow-desktop-identity"));
  local.permissions.push_back(plain("allow-desktop-retry-site"));
  // The injected "Updates" button is on the fallback page too.
  local.permissions.push_back(plain("allow-desktop-check-for-updates"));
  // Its title bar follows the window's maximised state.
  local.permissions.push_back(plain("core:event:allow-listen"));
  local.permissions.push_back(plain("core:event:allow-unlisten"));
  for (const auto& w : window_commands()) local.permissions.push_back(plain("core:window:allow-" + dashed(w)));

  return {remote, local};
}

Result<shell::PermissionTable> resolve_permissions(const std::vector<Capability>& caps,
                                                   const std::vector<Permission>& manifests) {
  std::map<std::string, const Permission*> by_id;
  // The map points into the caller's manifests, which outlive this call. If two entries share an
  // identifier, the later one replaces the earlier.
  for (const auto& p : manifests) by_id[p.identifier] = &p;

  shell::PermissionTable table;
  uint64_t next_scope = 1;
  for (const auto& cap : caps) {
    // Patterns are parsed once per capability and copied into each of its grants, so a bad pattern
    // fails the whole table even if the capability has no permissions.
    std::vector<shell::UrlPattern> patterns;
    for (const auto& u : cap.remote_urls) {
      auto p = shell::UrlPattern::parse(u);
      if (!p.ok()) return Error("capability `" + cap.identifier + "`: " + p.error().message);
      patterns.push_back(std::move(p).value());
    }
    for (const auto& gp : cap.permissions) {
      auto it = by_id.find(gp.identifier);
      if (it == by_id.end())
        return Error("capability `" + cap.identifier + "` names an unknown permission `" + gp.identifier + "`");
      std::optional<uint64_t> scope;
      if (!gp.scope_allow.empty() || !gp.scope_deny.empty()) {
        // One number serves all grants made from this permission, whatever their command or
        // origin. Unscoped permissions use up no number, so the single scoped one in
        // capabilities() gets 1.
        scope = next_scope++;
        table.command_scopes[*scope] = shell::Scope{gp.scope_allow, gp.scope_deny};
      }
      auto make = [&](shell::CommandGrant::Origin origin, std::optional<shell::UrlPattern> pattern) {
        shell::CommandGrant g;
        g.origin = origin;
        g.pattern = std::move(pattern);
        g.windows = cap.windows;
        g.scope = scope;
        g.capability = cap.identifier;
        return g;
      };
      auto add_all = [&](std::map<std::string, std::vector<shell::CommandGrant>>& into,
                         const std::vector<std::string>& commands) {
        for (const auto& cmd : commands) {
          // Each command gets one local grant if the capability is local, plus one remote grant
          // per pattern. A capability with neither adds nothing, and one that is local with two
          // patterns adds three grants per command.
          if (cap.local) into[cmd].push_back(make(shell::CommandGrant::Origin::local, std::nullopt));
          for (const auto& p : patterns) into[cmd].push_back(make(shell::CommandGrant::Origin::remote, p));
        }
      };
      add_all(table.allowed, it->second->allow);
      add_all(table.denied, it->second->deny);
    }
  }
  return table;
}

// Both manifests are needed, since the capabilities name permissions from each. The finished table
// is shared as const, so its holders cannot change a grant afterwards.
std::shared_ptr<const PermissionTable> build_permission_table(std::string_view site_origin) {
  std::vector<Permission> manifests = app_permission_manifest();
  for (auto& p : shell_permission_manifests()) manifests.push_back(std::move(p));
  auto table = resolve_permissions(capabilities(site_origin), manifests);
  if (!table.ok()) throw std::runtime_error("the permission table does not resolve: " + table.error().message);
  return std::make_shared<const PermissionTable>(std::move(table).value());
}

}  // namespace config
