#pragma once
// Who may call what: the permission table the shell consults for every page call.
//
// A grant allows one command to pages of one origin kind (the shell's own local
// pages, or remote pages whose address matches a URL pattern) shown in windows
// (or web views) whose label matches a glob. The table is plain data that the
// program builds once at start; the shell only reads it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace shell {

// A parsed absolute URL, as far as the checks need one. The scheme and host are
// lower case, a default port (80 for http, 443 for https) is dropped.
struct ParsedUrl {
  std::string scheme;
  bool has_authority = false;  // "scheme://..."
  std::string host;
  std::string port;      // empty when absent or the scheme's default
  std::string path;      // "/" at least for URLs with an authority
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};
base::Result<ParsedUrl> parse_url(std::string_view url);

// "*" stands for any run of characters ("/" included), "?" for one character;
// everything else matches itself, case-sensitively, over the whole text.
bool glob_match(std::string_view pattern, std::string_view text);

// A URL pattern of the form "scheme://host[:port]/path", matching a URL with
// exactly that scheme, host and port and a path that matches the path glob; the
// user name, password, query and fragment may be anything.
class UrlPattern {
 public:
  static base::Result<UrlPattern> parse(std::string_view text);
  bool matches(std::string_view url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_;
};

struct CommandGrant {
  enum class Origin { local, remote };
  Origin origin = Origin::local;
  std::optional<UrlPattern> pattern;  // for remote grants
  std::vector<std::string> windows;   // globs on the window label
  std::vector<std::string> webviews;  // globs on the web view label
  std::optional<uint64_t> scope;      // a command scope number
  std::string capability;             // the capability the grant came from
};

struct Scope {
  std::vector<base::json::Json> allow;
  std::vector<base::json::Json> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, Scope> command_scopes;
  std::map<std::string, std::vector<Scope>> global_scopes;  // by shell part ("opener")

  size_t allowed_grant_count() const;
};

// Where a call comes from.
struct CallSource {
  bool local = false;  // the page is served by the shell itself
  std::string url;     // the calling page's address
  std::string window_label;
  std::string webview_label;
};

struct Judgement {
  bool allowed = false;
  std::vector<const CommandGrant*> grants;  // the grants that allowed the call
  std::string refusal;                      // when refused
};

// Judges one call: a matching denied grant refuses; otherwise the call is allowed
// when at least one allowed grant matches.
Judgement judge(const PermissionTable& table, const std::string& command, const CallSource& source);

// The scopes that apply to an allowed call of a command of the shell part `part`:
// the command scopes of its grants, then the part's global scopes.
std::vector<const Scope*> scopes_for(const PermissionTable& table, const Judgement& j, const std::string& part);

// The opener's check of an address against its scopes: the `url` entry of each
// allow and deny value is a glob over the whole address.
base::Status check_opener_url(const std::vector<const Scope*>& scopes, const std::string& url);

}  // namespace shell
