#pragma once
// The application's compiled-in configuration: product data, the content
// security policy, the capability names, the icons and the plugin settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace config {

inline constexpr std::string_view kProductName = "BrightTarn";
// The one version text of the program: identity, user agent, page flags and the
// update check all use it.
inline constexpr std::string_view kVersion = "0.1.3";
// The product's web domain reversed, then ".desktop"; names the settings folder.
inline constexpr std::string_view kIdentifier = "app.brighttarn.desktop";
// Names the settings folder in the temporary folder when no config folder is known.
inline constexpr std::string_view kPackageName = "brighttarn-desktop";
inline constexpr std::string_view kDescription =
    "BrightTarn for Windows: your Tarns, with a game-streaming engine inside them.";
// The deep-link scheme the deep-link plugin registers.
inline constexpr std::string_view kDeepLinkScheme = "brighttarn";
// The shell's local IPC origin with the http scheme (the channel of page commands and events).
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
inline constexpr std::string_view kRemoteSiteCapability = "remote-site";
inline constexpr std::string_view kLocalFallbackCapability = "local-fallback";

// The policy sent with every page the shell serves from the built-in assets:
// "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:;
//  connect-src 'self' ipc: http://ipc.localhost <site origin>".
std::string content_security_policy(std::string_view site_origin);

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::vector<std::string> capabilities;  // by name: "remote-site", "local-fallback"
  std::string frontend_dist;              // "../dist"
  std::vector<std::string> icons;         // the icon files, in order
  std::vector<std::string> windows;       // none: setup creates the main window
  bool global_api = true;                 // the page-global API object in every page
  base::json::Ordered plugins;            // {"deep-link": {"desktop": {"schemes": ["brighttarn"]}}}

  // The deep-link schemes of the plugin settings.
  std::vector<std::string> deep_link_schemes() const;
};

// The configuration for the given site origin ("https://host").
AppConfiguration build_app_configuration(std::string_view site_origin);

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release, without the "-"
  std::string build;  // build metadata, without the "+"
  bool operator==(const SemVer&) const = default;
  std::string text() const;
};

// Strict SemVer 2.0.0: three numbers without leading zeros, optional
// dot-separated pre-release and build identifiers.
base::Result<SemVer> parse_semver(std::string_view text);

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

base::Result<ProductInfo> build_product_info(const AppConfiguration& config);

}  // namespace config
