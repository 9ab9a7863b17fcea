/*
 * Decides which commands a window may call and which addresses it may open. parse_url() brings
 * addresses to one form, with scheme and host in lower case and default ports removed, so that
 * UrlPattern can compare them by plain equality. judge() weighs a call against the table's denied
 * and then its allowed grants. scopes_for() collects the scopes behind the grants that matched,
 * and check_opener_url() tests an address against them. Judgements and scope lists point into the
 * table, so it must outlive them unchanged.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <cctype>

namespace shell {

using base::Error;
using base::Result;

namespace {

// The cast matters because tolower() is undefined for negative values, which bytes above 127 can
// be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  ParsedUrl u;
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return Error("relative URL without a base");
  if (!valid_scheme(url.substr(0, colon))) return Error("invalid URL scheme");
  u.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // Fragment and query first: they end everything before them.
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" the rest is kept whole as the path, as in mailto:a@b, and host and port stay
  // empty.
  if (rest.substr(0, 2) == "//") {
    u.has_authority = true;
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // User information ends at the last "@" of the authority.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority, port;
    // An IPv6 address has colons of its own, so the port is looked for only after the bracket. The
    // brackets stay part of the host.
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Error("invalid IPv6 address");
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Error("invalid port number");
        port = after.substr(1);
      }
    } else if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
      host = authority.substr(0, pc);
      port = authority.substr(pc + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return Error("invalid port number");
    // The length test comes first and keeps stoul() within five digits; the check above has ruled
    // out anything but digits.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535))
      return Error("invalid port number");
    // Leading zeros do not make another port.
    std::string p(port);
    while (p.size() > 1 && p[0] == '0') p.erase(0, 1);
    // For https, port 0443 is first cut to 443 and then dropped, while 8443 is kept.
    if (p == default_port(u.scheme)) p.clear();
    u.port = p;
    u.host = lower(host);
    // Other schemes may have an empty host, so callers that need one must check for it.
    if (u.host.empty() && (u.scheme == "http" || u.scheme == "https")) return Error("empty host");
    for (char c : u.host)
      if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == '%' || c == '<' || c == '>')
        return Error("invalid domain character");
  } else {
    u.path = std::string(rest);
  }
  return u;
}

// A star first takes nothing and grows by one character at each mismatch. With "a*c" and "abcc",
// it grows to "b", matches the first c, finds text left over, grows to "bc" and matches the last
// c.
bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one back-tracking point per "*".
  size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// A "?" in a pattern starts a query, so it cannot serve as a wildcard here.
Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  auto parsed = parse_url(text);
  if (!parsed.ok()) return Error("invalid URL pattern `" + std::string(text) + "`: " + parsed.error().message);
  if (!parsed->has_authority || parsed->host.empty())
    return Error("invalid URL pattern `" + std::string(text) + "`: no host");
  if (!parsed->query.empty() || !parsed->fragment.empty())
    return Error("invalid URL pattern `" + std::string(text) + "`: a query or fragment is not supported");
  UrlPattern p;
  p.text_ = std::string(text);
  p.scheme_ = parsed->scheme;
  p.host_ = parsed->host;
  p.port_ = parsed->port;
  p.path_ = parsed->path;
  return p;
}

bool UrlPattern::matches(std::string_view url) const {
  auto u = parse_url(url);
  if (!u.ok() || !u->has_authority) return false;
  // Only the path is a glob; a "*" in the pattern's host is compared literally. The query and
  // fragment of the address play no part.
  return u->scheme == scheme_ && u->host == host_ && u->port == port_ && glob_match(path_, u->path);
}

size_t PermissionTable::allowed_grant_count() const {
  size_t n = 0;
  // Grants are counted, not commands: one command with three grants adds 3.
  for (const auto& [cmd, grants] : allowed) n += grants.size();
  return n;
}

namespace {

// Local grants fit only local callers, and the others only remote callers whose address matches.
// After that one fitting webview or window label is enough, and a grant with neither list matches
// nothing.
bool grant_matches(const CommandGrant& g, const CallSource& s) {
  if (g.origin == CommandGrant::Origin::local) {
    if (!s.local) return false;
  } else {
    if (s.local || !g.pattern || !g.pattern->matches(s.url)) return false;
  }
  for (const auto& w : g.webviews)
    if (glob_match(w, s.webview_label)) return true;
  for (const auto& w : g.windows)
    if (glob_match(w, s.window_label)) return true;
  return false;
}

}  // namespace

Judgement judge(const PermissionTable& table, const std::string& command, const CallSource& source) {
  Judgement j;
  // Denials are looked at first, and a single match ends the judgement whatever the allowed list
  // says.
  if (auto it = table.denied.find(command); it != table.denied.end()) {
    for (const auto& g : it->second) {
      if (grant_matches(g, source)) {
        j.refusal = command + " denied on window `" + source.window_label + "` by the access-control list";
        return j;
      }
    }
  }
  if (auto it = table.allowed.find(command); it != table.allowed.end()) {
    for (const auto& g : it->second)
      if (grant_matches(g, source)) j.grants.push_back(&g);
  }
  // A command missing from both lists ends up here without grants and is refused.
  j.allowed = !j.grants.empty();
  if (!j.allowed)
    j.refusal = command + " not allowed on window `" + source.window_label + "` by the access-control list";
  return j;
}

std::vector<const Scope*> scopes_for(const PermissionTable& table, const Judgement& j, const std::string& part) {
  std::vector<const Scope*> out;
  for (const auto* g : j.grants) {
    if (!g->scope) continue;
    if (auto it = table.command_scopes.find(*g->scope); it != table.command_scopes.end()) {
      // Several grants can name the same scope, so it is compared by address and added once.
      if (std::find(out.begin(), out.end(), &it->second) == out.end()) out.push_back(&it->second);
    }
  }
  // Global scopes of the part are added even if no grant names a scope.
  if (auto it = table.global_scopes.find(part); it != table.global_scopes.end())
    for (const auto& s : it->second) out.push_back(&s);
  return out;
}

base::Status check_opener_url(const std::vector<const Scope*>& scopes, const std::string& url) {
  // An entry that is not an object with a text "url" matches nothing, so it neither allows nor
  // denies.
  auto value_matches = [&](const base::json::Json& v) {
    if (!v.is_object()) return false;
    auto it = v.find("url");
    return it != v.end() && it->is_string() && glob_match(it->get<std::string>(), url);
  };
  bool allowed = false;
  for (const auto* s : scopes) {
    for (const auto& d : s->deny)
      if (value_matches(d)) return Error("not allowed to open url " + url);
    // A match here must not end the search, since a later scope may still deny the address. With
    // no scopes at all the address is refused.
    for (const auto& a : s->allow)
      if (value_matches(a)) allowed = true;
  }
  if (!allowed) return Error("not allowed to open url " + url);
  return {};
}

}  // namespace shell
