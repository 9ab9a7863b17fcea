#include "app/deep_links.h"

#include <glib.h>

#include "app/main_window.h"
#include "app/window_events.h"
#include "base/json.h"
#include "commands/app_state.h"
#include "commands/stream_control_command.h"
#include "shell/permissions.h"

namespace app {

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// What the URL standard's parser does to its input before anything else: leading
// and trailing C0 controls and spaces go, and so does every tab and line break.
std::string prepared(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_c0_or_space(text[b])) ++b;
  while (e > b && is_c0_or_space(text[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out += text[i];
  return out;
}

}  // namespace

std::optional<LinkUrl> parse_link_url(std::string_view text) {
  std::string input = prepared(text);
  // Encoded: percent-escapes stay as written, so "%41" is never taken for "A".
  // Non-DNS: the host of a scheme of our own stays as written (case kept).
  GError* err = nullptr;
  GUri* uri =
      g_uri_parse(input.c_str(),
                  static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS | G_URI_FLAGS_HAS_PASSWORD), &err);
  if (!uri) {
    if (err) g_error_free(err);
    return std::nullopt;
  }
  LinkUrl out;
  const char* scheme = g_uri_get_scheme(uri);
  out.scheme = scheme ? scheme : "";
  for (auto& c : out.scheme) c = static_cast<char>(g_ascii_tolower(c));
  if (const char* h = g_uri_get_host(uri)) out.host = std::string(h);
  const char* path = g_uri_get_path(uri);
  out.path = path ? path : "";
  if (const char* q = g_uri_get_query(uri)) out.query = std::string(q);
  if (const char* f = g_uri_get_fragment(uri)) out.fragment = std::string(f);
  g_uri_unref(uri);
  if (out.scheme.empty()) return std::nullopt;

  // GLib turns escapes of unreserved characters back into the characters
  // ("%41" into "A"); the URL standard keeps the host and path of a scheme of
  // our own as written. Where the written host or path holds an escape, the
  // written text is what counts.
  size_t start = input.find(':') + 1;
  size_t end = input.find_first_of("?#", start);
  std::string rest = input.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (rest.rfind("//", 0) == 0) {
    size_t auth_end = rest.find('/', 2);
    std::string authority = rest.substr(2, auth_end == std::string::npos ? std::string::npos : auth_end - 2);
    std::string raw_path = auth_end == std::string::npos ? "" : rest.substr(auth_end);
    size_t at = authority.rfind('@');
    std::string host = at == std::string::npos ? authority : authority.substr(at + 1);
    if (host.rfind('[', 0) != 0) host = host.substr(0, host.find(':'));
    if (host.find('%') != std::string::npos) out.host = host;
    if (raw_path.find('%') != std::string::npos) out.path = raw_path;
  }
  return out;
}

std::optional<std::string> tarn_id_of(const LinkUrl& url) {
  if (url.scheme != kDeepLinkScheme) return std::nullopt;
  if (!url.host || *url.host != kDeepLinkHost) return std::nullopt;
  if (url.query || url.fragment) return std::nullopt;
  if (url.path.empty() || url.path[0] != '/') return std::nullopt;
  std::string segment = url.path.substr(1);
  // A second segment ("/"), "%", "." and the rest are not Tarn-id bytes.
  if (!commands::is_tarn_id(segment)) return std::nullopt;
  return segment;
}

std::string room_address(std::string_view site_origin, std::string_view tarn_id) {
  while (!site_origin.empty() && site_origin.back() == '/') site_origin.remove_suffix(1);
  return std::string(site_origin) + "/room/" + std::string(tarn_id);
}

void on_deep_link(shell::AppHandle& app, const std::string& payload) {
  auto parsed = base::json::parse_strict(payload);
  if (!parsed.ok() || !parsed->is_array()) return;
  std::vector<LinkUrl> urls;
  for (const auto& v : *parsed) {
    if (!v.is_string()) return;
    auto u = parse_link_url(v.get<std::string>());
    if (!u) return;  // one string that is not a URL spoils the whole event
    urls.push_back(std::move(*u));
  }
  auto state = app.state<commands::AppState>();
  for (const auto& u : urls) {
    auto id = tarn_id_of(u);
    if (!id) continue;
    if (state) {
      if (auto w = app.get_window(std::string(kMainWindowLabel))) {
        std::string target = room_address(state->site_origin, *id);
        if (shell::parse_url(target).ok()) (void)w->navigate(target);
      }
    }
    show_main_window(app);
  }
}

}  // namespace app
