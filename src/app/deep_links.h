#pragma once
// Deep links: brighttarn://tarn/<Tarn id> opens that Tarn's room in the main window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace app {

inline constexpr std::string_view kDeepLinkScheme = "brighttarn";
inline constexpr std::string_view kDeepLinkHost = "tarn";

// The parts of an absolute URL that a deep link is judged by. `query` and
// `fragment` are absent when the URL has no "?" or "#"; a bare "?" or "#" gives
// an empty text, which still counts as present.
struct LinkUrl {
  std::string scheme;  // lower case
  std::optional<std::string> host;
  std::string path;  // as written (percent-encoding kept)
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Parses text as an absolute URL; nothing when it is not one.
std::optional<LinkUrl> parse_link_url(std::string_view text);

// The Tarn id a link names, when it passes every rule; nothing otherwise.
std::optional<std::string> tarn_id_of(const LinkUrl& url);

// The room page of a Tarn on the site: origin without trailing "/" + "/room/" + id.
std::string room_address(std::string_view site_origin, std::string_view tarn_id);

// Listener of "deep-link://new-url": payload is a JSON array of URL strings.
void on_deep_link(shell::AppHandle& app, const std::string& payload);

}  // namespace app
