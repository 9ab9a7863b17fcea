#include "shell/navigation.h"

#include "shell/permissions.h"

namespace shell {

namespace {

bool is_web(const ParsedUrl& u) { return (u.scheme == "http" || u.scheme == "https") && !u.host.empty(); }

// Documents a page builds itself, without an address of anyone's.
bool is_page_made(const ParsedUrl& u) { return u.scheme == "about" || u.scheme == "data" || u.scheme == "blob"; }

}  // namespace

NavigationPolicy::NavigationPolicy(std::string_view site_origin, std::string_view local_origin) {
  if (auto s = parse_url(site_origin); s.ok() && s->has_authority) {
    site_scheme_ = s->scheme;
    site_host_ = s->host;
    site_port_ = s->port;
  }
  if (auto l = parse_url(local_origin); l.ok() && l->has_authority) {
    local_scheme_ = l->scheme;
    local_host_ = l->host;
  }
}

bool NavigationPolicy::is_site(std::string_view url) const {
  auto u = parse_url(url);
  return u.ok() && u->has_authority && !site_host_.empty() && site_scheme_ == "https" && u->scheme == site_scheme_ &&
         u->host == site_host_ && u->port == site_port_;
}

bool NavigationPolicy::is_local(std::string_view url) const {
  auto u = parse_url(url);
  return u.ok() && u->has_authority && !local_scheme_.empty() && u->scheme == local_scheme_ && u->host == local_host_ &&
         u->port.empty();
}

NavigationOutcome NavigationPolicy::decide(const NavigationRequest& r) const {
  auto u = parse_url(r.url);
  if (!u.ok()) return NavigationOutcome::refuse;
  if (is_site(r.url)) return NavigationOutcome::load;
  if (is_local(r.url)) {
    // Judged when the navigation starts; an answer from there passed that judgement.
    if (r.frame != NavigationFrame::unknown) return NavigationOutcome::load;
    return r.asked_by_program || r.from_local_page ? NavigationOutcome::load : NavigationOutcome::refuse;
  }
  switch (r.frame) {
    case NavigationFrame::unknown:
      // A subframe may show other sites and documents of the page's own making;
      // if this is the main frame, its answer is judged below before it shows.
      return is_web(*u) || is_page_made(*u) ? NavigationOutcome::load : NavigationOutcome::refuse;
    case NavigationFrame::main:
      return is_web(*u) ? NavigationOutcome::open_in_browser : NavigationOutcome::refuse;
    case NavigationFrame::sub:
      return is_web(*u) || is_page_made(*u) ? NavigationOutcome::load : NavigationOutcome::refuse;
  }
  return NavigationOutcome::refuse;
}

NavigationOutcome NavigationPolicy::decide_new_window(std::string_view url) const {
  auto u = parse_url(url);
  return u.ok() && is_web(*u) ? NavigationOutcome::open_in_browser : NavigationOutcome::refuse;
}

std::vector<std::string> NavigationPolicy::script_allow_list() const {
  std::vector<std::string> out;
  // The web view's patterns name a host, not a port; the main frame keeps to the
  // site's port through decide().
  if (!site_host_.empty() && site_scheme_ == "https") out.push_back(site_scheme_ + "://" + site_host_ + "/*");
  if (!local_scheme_.empty()) out.push_back(local_scheme_ + "://" + local_host_ + "/*");
  return out;
}

}  // namespace shell
