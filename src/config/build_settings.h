#pragma once
// Settings chosen when the program is built (CMake cache variables).

#include <string_view>

namespace config {

// The site: "https://" and the host, no path, no trailing slash (BRIGHTTARN_SITE_ORIGIN).
std::string_view site_origin();

// The pinned update key: base64 of a two-line minisign public-key file
// (BRIGHTTARN_UPDATE_PUBLIC_KEY).
std::string_view update_public_key();

}  // namespace config
