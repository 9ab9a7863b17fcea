// Who may call what, driven through the shell's dispatcher on the fake shell.

#include "config/capabilities.h"

#include <gtest/gtest.h>

#include <set>

#include "shell/dispatch.h"
#include "shell/fake.h"

namespace config {
namespace {

using shell::fake::FakeApp;
using shell::fake::FakeResponder;

// A fixed origin keeps the expected addresses and scopes independent of the site_origin() chosen
// for the build.
constexpr const char* kSite = "https://brighttarn.app";

// The shell commands that the site may call. Together with the seventeen page commands they make
// up the 26 keys of the allowed table.
const std::vector<std::string> kShellCommands = {
    "plugin:event|listen",          "plugin:event|unlisten",
    "plugin:opener|open_url",       "plugin:window|close",
    "plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
    "plugin:window|minimize",       "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
};
// The first five have a permission in the shell's manifest that no capability grants. The last two
// have no permission at all, and "Desktop_identity" also shows that names are matched with their
// case.
const std::vector<std::string> kNeverAllowed = {
    "plugin:notification|notify", "plugin:event|emit",       "plugin:window|maximize",
    "plugin:window|set_title",    "plugin:opener|open_path", "desktop_unknown",
    "Desktop_identity",
};

// Arguments that each shell command accepts, so an allowed call succeeds.
shell::Json args_for(const std::string& cmd) {
  // The handler number passed to listen is the one that unlisten sends back as eventId, so both
  // use 7.
  if (cmd == "plugin:event|listen") return {{"event", "stream_started"}, {"handler", 7}};
  if (cmd == "plugin:event|unlisten") return {{"event", "stream_started"}, {"eventId", 7}};
  if (cmd == "plugin:opener|open_url") return {{"url", "https://brighttarn.app/t/abc"}};
  return shell::Json::object();
}

// A dispatcher with the real permission table on a fake application. The handler captures this, so
// a copied Harness would still record into the original; each test builds its own in place.
struct Harness {
  std::shared_ptr<FakeApp> app = FakeApp::create();
  std::vector<std::string> handled;  // commands the program's handler saw
  shell::Dispatcher dispatcher;

  Harness()
      : dispatcher(build_permission_table(kSite), [this](shell::InvokeCall& c) { return handle(c); },
                   shell::kLocalPageOrigin) {
    // Both capabilities name only "main", so the second window shows that the right page in the
    // wrong window is refused.
    app->add_window("main");
    app->add_window("other");
  }

  // Returning false leaves a command to the shell, so handled records page commands only and stays
  // empty for the "plugin:" ones.
  bool handle(shell::InvokeCall& c) {
    const auto& names = page_commands();
    if (std::find(names.begin(), names.end(), c.command) == names.end()) return false;
    handled.push_back(c.command);
    c.responder->resolve("null");
    return true;
  }

  // The label is used for both the window and the webview. The responder comes back already
  // answered, so tests read it straight after the call.
  std::shared_ptr<FakeResponder> call(const std::string& cmd, const std::string& url, const std::string& window,
                                      bool top = true) {
    auto r = std::make_shared<FakeResponder>();
    shell::PageCall pc;
    pc.command = cmd;
    pc.args_text = args_for(cmd).dump();
    pc.frame_url = url;
    pc.top_frame = top;
    pc.window_label = window;
    pc.webview_label = window;
    dispatcher.dispatch(*app, pc, r);
    return r;
  }
};

// One kind of caller and the capabilities expected to reach it; both flags false means that every
// command must be refused.
struct Page {
  const char* name;
  std::string url;
  const char* window;
  bool top;
  bool site_grants;   // reached by "remote-site"
  bool local_grants;  // reached by "local-fallback" too
};

// Only the first two rows reach a capability. The others change the scheme, host, port, window or
// frame, and one such change is enough to lose every grant. The look-alike and user-info rows
// begin with the site's text but have another host.
const std::vector<Page> kPages = {
    {"site page", "https://brighttarn.app/t/abc?x=1#y", "main", true, true, false},
    {"local page", "brighttarn-local://localhost/index.html", "main", true, false, true},
    {"another origin", "https://elsewhere.example/", "main", true, false, false},
    {"a look-alike host", "https://brighttarn.app.elsewhere.example/", "main", true, false, false},
    {"user info before another host", "https://brighttarn.app@elsewhere.example/", "main", true, false, false},
    {"the site over http", "http://brighttarn.app/", "main", true, false, false},
    {"the site on another port", "https://brighttarn.app:8443/", "main", true, false, false},
    {"site page in another window", "https://brighttarn.app/", "other", true, false, false},
    {"local page in another window", "brighttarn-local://localhost/index.html", "other", true, false, false},
    {"site sub-frame", "https://brighttarn.app/embed", "main", false, false, false},
    {"local sub-frame", "brighttarn-local://localhost/index.html", "main", false, false, false},
};

// Tries 11 pages with 33 commands each (17 page commands, 9 shell commands and 7 never allowed),
// 363 calls in all. The expected answer is worked out from the flags and names here, not read from
// the table, so a changed grant shows up as a mismatch.
TEST(Permissions, EveryCommandFromEveryKindOfPage) {
  for (const auto& page : kPages) {
    std::vector<std::string> all = page_commands();
    all.insert(all.end(), kShellCommands.begin(), kShellCommands.end());
    all.insert(all.end(), kNeverAllowed.begin(), kNeverAllowed.end());
    for (const auto& cmd : all) {
      // A new harness for each call, so that handled can hold nothing from an earlier one.
      Harness h;
      auto r = h.call(cmd, page.url, page.window, page.top);
      // Needed on top of the prefix tests below: "plugin:window|maximize" and "plugin:event|emit"
      // match the local prefixes and still must be refused.
      bool never = std::find(kNeverAllowed.begin(), kNeverAllowed.end(), cmd) != kNeverAllowed.end();
      bool site_allowed = cmd != "desktop_retry_site" && !never;
      // The fallback page's own: identity, retry, its "Updates" button, its title bar.
      bool local_allowed =
          (cmd == "desktop_identity" || cmd == "desktop_retry_site" || cmd == "desktop_check_for_updates" ||
           cmd.rfind("plugin:window|", 0) == 0 || cmd.rfind("plugin:event|", 0) == 0) &&
          !never;
      bool expected = (page.site_grants && site_allowed) || (page.local_grants && local_allowed);
      SCOPED_TRACE(std::string(page.name) + ": " + cmd);
      // Exactly one answer, because a page waiting on a call must be neither left hanging nor
      // answered twice.
      ASSERT_EQ(r->answers(), 1u);
      EXPECT_EQ(r->resolved(), expected) << r->value().value_or("");
      // "desktop_unknown" has the page prefix too, so the never list has to exclude it.
      bool is_page_command = cmd.rfind("desktop_", 0) == 0 && !never;
      // The handler must see a page command once when it is allowed and not at all when it is
      // refused, so the permission check has to come before the handler.
      EXPECT_EQ(h.handled.size(), expected && is_page_command ? 1u : 0u);
      if (!expected && r->rejected()) {
        std::string text = r->json().get<std::string>();
        EXPECT_NE(text.find(cmd), std::string::npos) << text;
      }
    }
  }
}

// Compares the whole text, because the page receives these refusals word for word.
TEST(Permissions, RefusalsNameTheCommandAndTheReason) {
  Harness h;
  auto r = h.call("desktop_retry_site", "https://brighttarn.app/", "main");
  EXPECT_EQ(r->json(), "desktop_retry_site not allowed on window `main` by the access-control list");
  // Same origin and window as an allowed call; only the frame differs, and it has a refusal text
  // of its own.
  r = h.call("desktop_identity", "https://brighttarn.app/", "main", false);
  EXPECT_EQ(r->json(), "desktop_identity not allowed: only the top frame of a page may call commands");
  // An allowed name that no handler takes gets the shell's not-found answer.
  shell::Dispatcher bare(build_permission_table(kSite), nullptr, shell::kLocalPageOrigin);
  auto r2 = std::make_shared<FakeResponder>();
  bare.dispatch(*h.app, shell::PageCall{"desktop_identity", "{}", false, "https://brighttarn.app/", true, "main", "main"}, r2);
  EXPECT_EQ(r2->json(), "command desktop_identity not found");
}

// The site holds 16 page commands, 2 event, 1 opener and 6 window commands, 25 in all. The
// fallback page holds 3, 2 and 6, which is 11. Ten commands are in both sets, so the keys number
// 25 + 11 - 10 = 26.
TEST(Permissions, TheTableHasTwentySixCommandsAndThirtySixGrants) {
  auto table = build_permission_table(kSite);
  EXPECT_EQ(table->allowed.size(), 26u);
  // 25 remote grants of the site's, 11 local grants of the fallback page's.
  EXPECT_EQ(table->allowed_grant_count(), 36u);
  // Neither capability names a "deny-" permission, and a key is made only when a grant is added,
  // so the map stays empty.
  EXPECT_TRUE(table->denied.empty());
  ASSERT_EQ(table->command_scopes.size(), 1u);
  const auto& scope = table->command_scopes.at(1);
  ASSERT_EQ(scope.allow.size(), 1u);
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(scope.allow[0], (shell::Json{{"url", "https://brighttarn.app/*"}}));
  EXPECT_TRUE(scope.deny.empty());
  EXPECT_TRUE(table->global_scopes.empty());
  // Only the opener's grant carries a scope.
  for (const auto& [cmd, grants] : table->allowed)
    for (const auto& g : grants) EXPECT_EQ(g.scope.has_value(), cmd == "plugin:opener|open_url") << cmd;
}

// Seventeen commands give 34 entries, allow before deny for each, so command n sits at 2n and 2n +
// 1.
TEST(Permissions, TheManifestHasAnAllowAndADenyPerPageCommand) {
  auto manifest = app_permission_manifest();
  ASSERT_EQ(manifest.size(), 34u);
  EXPECT_EQ(manifest[0].identifier, "allow-desktop-identity");
  EXPECT_EQ(manifest[0].allow, std::vector<std::string>{"desktop_identity"});
  EXPECT_EQ(manifest[1].identifier, "deny-desktop-identity");
  EXPECT_EQ(manifest[1].deny, std::vector<std::string>{"desktop_identity"});
  std::set<std::string> names;
  for (const auto& p : manifest) names.insert(p.identifier);
  EXPECT_EQ(names.count("allow-desktop-get-media-diagnostics"), 1u);
  // Identifiers must be unique, since resolve_permissions() keeps only the last entry of a
  // repeated one.
  EXPECT_EQ(names.size(), 34u);
}

TEST(Permissions, AnUnknownPermissionOrBadPatternFailsToResolve) {
  auto caps = capabilities(kSite);
  caps[0].permissions.push_back(GrantedPermission{"allow-nothing", {}, {}});
  EXPECT_FALSE(resolve_permissions(caps, app_permission_manifest()).ok());
  auto caps2 = capabilities("not a url");
  auto manifests = app_permission_manifest();
  for (auto& p : shell_permission_manifests()) manifests.push_back(p);
  EXPECT_FALSE(resolve_permissions(caps2, manifests).ok());
}

TEST(Opener, OpensOnlyAddressesOfTheSite) {
  struct Case {
    const char* url;
    bool opens;
  };
  const Case cases[] = {
      {"https://brighttarn.app/", true},
      {"https://brighttarn.app/t/abc?x=1", true},
      {"https://brighttarn.app", false},
      {"http://brighttarn.app/", false},
      {"https://elsewhere.example/", false},
      {"https://brighttarn.app.elsewhere.example/", false},
      {"mailto:someone@brighttarn.app", false},
      {"tel:+15550100", false},
  };
  for (const auto& from : {"https://brighttarn.app/", "brighttarn-local://localhost/index.html"}) {
    for (const auto& c : cases) {
      Harness h;
      auto r = std::make_shared<FakeResponder>();
      shell::PageCall pc{"plugin:opener|open_url", shell::Json{{"url", c.url}}.dump(), false, from, true, "main", "main"};
      h.dispatcher.dispatch(*h.app, pc, r);
      SCOPED_TRACE(std::string(from) + " opens " + c.url);
      // A page of the shell's own opens nothing.
      const bool from_site = std::string_view(from).rfind("https://", 0) == 0;
      // The local capability has no opener grant, so from the fallback page even the site's own
      // address is refused.
      const bool opens = c.opens && from_site;
      EXPECT_EQ(r->resolved(), opens) << r->value().value_or("");
      // Counts what reached the fake opener, since a refusal sent after the address had been
      // opened would still look right to the page.
      EXPECT_EQ(h.app->fake_opener().opened().size(), opens ? 1u : 0u);
      if (!opens) {
        // The opener's refusal names the address; the access-control list's, the command.
        EXPECT_NE(r->json().get<std::string>().find(from_site ? c.url : "plugin:opener|open_url"), std::string::npos);
      }
    }
  }
}

// Commands carry no window argument here; the calling window is the one acted on. Reading
// is_maximized between the two toggles shows that each of them flips the same state.
TEST(WindowCommands, ReachTheCallingWindow) {
  Harness h;
  auto main = h.app->fake_window("main");
  const std::string site = "https://brighttarn.app/";
  EXPECT_EQ(h.call("plugin:window|is_maximized", site, "main")->json(), false);
  EXPECT_TRUE(h.call("plugin:window|toggle_maximize", site, "main")->resolved());
  EXPECT_EQ(h.call("plugin:window|is_maximized", site, "main")->json(), true);
  EXPECT_TRUE(h.call("plugin:window|internal_toggle_maximize", site, "main")->resolved());
  EXPECT_EQ(h.call("plugin:window|is_maximized", site, "main")->json(), false);
  EXPECT_TRUE(h.call("plugin:window|minimize", site, "main")->resolved());
  EXPECT_TRUE(h.call("plugin:window|start_dragging", site, "main")->resolved());
  EXPECT_TRUE(h.call("plugin:window|close", site, "main")->resolved());
  EXPECT_EQ(main->count("minimize"), 1u);
  EXPECT_EQ(main->count("start_dragging"), 1u);
  EXPECT_TRUE(main->closed());
  // The fake window still takes calls after close. A failure from the window reaches the page with
  // its text unchanged.
  main->failures().fail("minimize", "the window manager said no");
  EXPECT_EQ(h.call("plugin:window|minimize", site, "main")->json(), "the window manager said no");
}

// listen answers with the handler number it was given, and the subscription is kept per event and
// window label until unlisten names that number.
TEST(EventCommands, SubscribeThePageUntilItUnlistens) {
  Harness h;
  const std::string site = "https://brighttarn.app/";
  auto r = h.call("plugin:event|listen", site, "main");
  EXPECT_EQ(r->json(), 7);
  EXPECT_EQ(h.dispatcher.subscriptions().targets("stream_started").at("main"), std::vector<uint64_t>{7});
  EXPECT_TRUE(h.call("plugin:event|unlisten", site, "main")->resolved());
  EXPECT_TRUE(h.dispatcher.subscriptions().targets("stream_started").empty());

  // Uses a command the site may call, so the refusal comes from the event name with a space in it
  // and not from the access list.
  auto bad = std::make_shared<FakeResponder>();
  h.dispatcher.dispatch(*h.app, shell::PageCall{"plugin:event|listen", R"({"event":"no spaces","handler":1})", false, site, true, "main", "main"}, bad);
  EXPECT_TRUE(bad->rejected());
}

// Uses its own dispatcher because the harness's handler keeps only the command name, while this
// one copies the whole call for checking after dispatch returns.
TEST(Dispatch, ArgumentsArriveAsJsonOrBytes) {
  Harness h;
  shell::InvokeCall seen;
  shell::Dispatcher d(build_permission_table(kSite), [&](shell::InvokeCall& c) {
    seen = c;
    c.responder->resolve("null");
    return true;
  }, shell::kLocalPageOrigin);
  auto r = std::make_shared<FakeResponder>();
  d.dispatch(*h.app, shell::PageCall{"desktop_notify", R"({"args":{"title":"a","body":"b"}})", false, "https://brighttarn.app/", true, "main", "main"}, r);
  ASSERT_TRUE(std::holds_alternative<shell::Json>(seen.payload));
  EXPECT_EQ(std::get<shell::Json>(seen.payload)["args"]["title"], "a");
  // The handler is told which capability let the call through, so it can tell the site from the
  // fallback page without parsing the address.
  EXPECT_EQ(seen.grants, std::vector<std::string>{"remote-site"});
  EXPECT_FALSE(seen.local_origin);

  // The third field marks the arguments as base64 bytes: "AAEC/w==" decodes to 00 01 02 ff and
  // arrives as a string instead of JSON.
  d.dispatch(*h.app, shell::PageCall{"desktop_identity", "AAEC/w==", true, "brighttarn-local://localhost/index.html", true, "main", "main"}, r);
  ASSERT_TRUE(std::holds_alternative<std::string>(seen.payload));
  // The length is given because the first byte is zero, which would otherwise end the string at
  // once.
  EXPECT_EQ(std::get<std::string>(seen.payload), std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(seen.grants, std::vector<std::string>{"local-fallback"});
  EXPECT_TRUE(seen.local_origin);

  // The call is permitted, so the rejection comes from the arguments failing to parse. It needs a
  // fresh responder, as r already holds an answer.
  auto broken = std::make_shared<FakeResponder>();
  d.dispatch(*h.app, shell::PageCall{"desktop_identity", "{nope", false, "https://brighttarn.app/", true, "main", "main"}, broken);
  EXPECT_TRUE(broken->rejected());
}

}  // namespace
}  // namespace config
