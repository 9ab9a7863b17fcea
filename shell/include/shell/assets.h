#pragma once
// Serving the built-in pages on the shell's local page origin.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace shell {

// One built-in file as the program hands it over: its bytes Brotli-compressed, and
// for an HTML page the content-security-policy sources of its inline scripts.
struct Asset {
  std::string brotli_bytes;
  std::vector<std::string> script_hashes;  // e.g. "'sha256-...'"
};
using AssetLookup = std::function<std::optional<Asset>(const std::string& path)>;

struct AssetResponse {
  int status = 404;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The content type for a path by its extension.
std::string content_type_for(const std::string& path);

// The configured policy extended for one page: the script hash sources join
// script-src (made from default-src when the policy has none) and the nonce joins
// style-src (likewise).
std::string extend_policy(const std::string& policy, const std::vector<std::string>& script_hashes,
                          const std::string& nonce);

// A fresh nonce: 16 bytes from the system's random source, base64.
std::string make_nonce();

// Unpacks Brotli data; fails when it is corrupt or unpacks to more than max_bytes.
base::Result<std::string> brotli_decompress(std::string_view compressed, size_t max_bytes = 64u << 20);

// Answers one request for `path` (no query). Only entries of the assets are
// served; everything else is a 404. HTML gets its nonce and policy header.
AssetResponse serve_asset(const AssetLookup& assets, const std::string& policy, const std::string& path,
                          const std::function<std::string()>& nonce = make_nonce);

}  // namespace shell
