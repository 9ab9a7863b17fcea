/*
 * Assembles the configuration from compiled-in constants and the site origin, and derives the
 * product data from it. The version stays plain text in the configuration and is parsed strictly
 * when the product data is built, so a malformed one surfaces there as an error result. The plugin
 * settings are written as nested JSON and read back by walking the same path.
 */
#include "config/app_config.h"

#include <charconv>

#include "base/text.h"

namespace config {

// The two origins are appended to connect-src because it is the last directive; a directive added
// after it would capture them instead. site_origin goes in unchanged, so it must be a bare origin.
std::string content_security_policy(std::string_view site_origin) {
  std::string csp =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc:";
  csp += ' ';
  csp += kIpcOrigin;
  csp += ' ';
  csp += site_origin;
  return csp;
}

AppConfiguration build_app_configuration(std::string_view site_origin) {
  AppConfiguration c;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.content_security_policy = content_security_policy(site_origin);
  c.capabilities = {std::string(kRemoteSiteCapability), std::string(kLocalFallbackCapability)};
  c.frontend_dist = "../dist";
  c.icons = {"icons/32x32.png", "icons/64x64.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.global_api = true;
  // Built from the inside out, to the shape that deep_link_schemes() walks; a key renamed here
  // must be renamed there too.
  base::json::Ordered schemes = base::json::Ordered::array();
  schemes.push_back(std::string(kDeepLinkScheme));
  base::json::Ordered desktop = base::json::Ordered::object();
  desktop["schemes"] = schemes;
  base::json::Ordered deep_link = base::json::Ordered::object();
  deep_link["desktop"] = desktop;
  c.plugins = base::json::Ordered::object();
  c.plugins["deep-link"] = deep_link;
  return c;
}

// A missing level or one of the wrong type gives an empty list, and entries that are not strings
// are skipped.
std::vector<std::string> AppConfiguration::deep_link_schemes() const {
  std::vector<std::string> out;
  auto dl = plugins.find("deep-link");
  if (dl == plugins.end() || !dl->is_object()) return out;
  auto desk = dl->find("desktop");
  if (desk == dl->end() || !desk->is_object()) return out;
  auto sch = desk->find("schemes");
  if (sch == desk->end() || !sch->is_array()) return out;
  for (const auto& s : *sch)
    if (s.is_string()) out.push_back(s.get<std::string>());
  return out;
}

namespace {

// Accepts "0" and "10" but refuses "01" and the empty string. Digits too large for 64 bits make
// from_chars report an error. out may be null for a check alone, and is written only on success.
bool numeric_identifier(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  if (s.size() > 1 && s[0] == '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  if (out) *out = v;
  return true;
}

bool identifier_chars(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// True for empty text too; the caller has already refused empty parts through identifier_chars.
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

base::Result<SemVer> parse_semver(std::string_view text) {
  const base::Error bad("not a semantic version: " + std::string(text));
  SemVer v;
  std::string_view rest = text;
  // Build metadata is cut off first because it may contain a dash: in "1.0.0+a-b" the dash must
  // not start a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto part : base::split(build, '.'))
      if (!identifier_chars(part)) return bad;
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Splits at the first dash, so "1.0.0-rc-1" has the pre-release "rc-1".
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    for (auto part : base::split(pre, '.')) {
      if (!identifier_chars(part)) return bad;
      // A pre-release part made only of digits may not have a leading zero: "01" is refused, "0a"
      // passes. Build parts have no such rule.
      if (all_digits(part) && !numeric_identifier(part, nullptr)) return bad;
    }
    v.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  auto parts = base::split(rest, '.');
  if (parts.size() != 3) return bad;
  if (!numeric_identifier(parts[0], &v.major) || !numeric_identifier(parts[1], &v.minor) ||
      !numeric_identifier(parts[2], &v.patch))
    return bad;
  return v;
}

std::string SemVer::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

base::Result<ProductInfo> build_product_info(const AppConfiguration& config) {
  // A version that does not parse returns its error from here, before any product data is filled
  // in.
  BT_TRY(SemVer version, parse_semver(config.version));
  ProductInfo p;
  p.name = config.product_name;
  p.version = std::move(version);
  p.authors = "";
  p.description = std::string(kDescription);
  p.package_name = std::string(kPackageName);
  return p;
}

}  // namespace config
