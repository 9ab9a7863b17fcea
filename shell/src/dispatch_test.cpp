// The dispatcher's routing to plugins and their scopes, on the fake shell.

#include "shell/dispatch.h"
#include "shell/page_api.h"

#include <gtest/gtest.h>

#include "shell/fake.h"

namespace shell {
namespace {

using fake::FakeApp;
using fake::FakeResponder;

// Notes what the dispatcher hands to a plugin: how many scopes, the first allowed entry, and the
// responder, which it keeps so the test can answer after dispatch has returned.
class Recorder : public Plugin {
 public:
  std::string name() const override { return "recorder"; }
  bool handle(InvokeCall& call, const std::vector<const Scope*>& scopes) override {
    // Refusing other commands lets the test reach the case of a known plugin with an unknown
    // command.
    if (call.command != "plugin:recorder|take") return false;
    seen_scopes = scopes.size();
    if (!scopes.empty() && !scopes[0]->allow.empty()) first_allow = scopes[0]->allow[0];
    kept = call.responder;  // answered later
    return true;
  }
  size_t seen_scopes = 0;
  Json first_allow;
  std::shared_ptr<Responder> kept;
};

// Builds a table in which three commands are granted to one remote site in the "main" window. Only
// "take" names a command scope, and app_cmd also has a denied grant for part of the site.
std::shared_ptr<PermissionTable> table() {
  auto t = std::make_shared<PermissionTable>();
  for (const char* cmd : {"plugin:recorder|take", "plugin:recorder|other", "app_cmd"}) {
    CommandGrant g;
    g.origin = CommandGrant::Origin::remote;
    g.pattern = *UrlPattern::parse("https://site.example/*");
    g.windows = {"main"};
    g.capability = "test";
    if (std::string(cmd) == "plugin:recorder|take") g.scope = 4;
    t->allowed[cmd].push_back(g);
  }
  t->command_scopes[4] = Scope{{Json{{"path", "/x/*"}}}, {}};
  // Global scopes are keyed by plugin name, not by command, so this one joins the scope of "take"
  // and makes two.
  t->global_scopes["recorder"] = {Scope{{Json{{"path", "/global"}}}, {}}};
  // A denied grant wins over an allowed one.
  CommandGrant d;
  d.origin = CommandGrant::Origin::remote;
  d.pattern = *UrlPattern::parse("https://site.example/blocked/*");
  d.windows = {"main"};
  t->denied["app_cmd"].push_back(d);
  return t;
}

// A top-frame call with JSON arguments "{}" from the "main" window and webview. The document is
// not given.
PageCall call(const std::string& cmd, const std::string& url = "https://site.example/page") {
  return PageCall{cmd, "{}", false, url, true, "main", "main"};
}

TEST(Dispatcher, PluginsGetTheirCommandsWithTheGrantsScopesAndMayAnswerLater) {
  auto app = FakeApp::create();
  auto rec = std::make_shared<Recorder>();
  Dispatcher d(table(), nullptr, kLocalPageOrigin, {rec});
  auto r = std::make_shared<FakeResponder>();
  d.dispatch(*app, call("plugin:recorder|take"), r);
  EXPECT_EQ(r->answers(), 0u) << "kept for later";
  // The count of two is the command's own scope plus the plugin's global one; the next check shows
  // that the command's comes first.
  EXPECT_EQ(rec->seen_scopes, 2u);
  EXPECT_EQ(rec->first_allow, (Json{{"path", "/x/*"}}));
  rec->kept->resolve("42");
  EXPECT_EQ(r->json(), 42);

  // This command is granted in the table, so it passes the judgement and is turned down by the
  // plugin itself, which gives "not found" and not a refusal.
  auto other = std::make_shared<FakeResponder>();
  d.dispatch(*app, call("plugin:recorder|other"), other);
  EXPECT_EQ(other->json(), "command plugin:recorder|other not found");
}

// The second URL matches both the allowed pattern for the whole site and the denied one for
// "/blocked/". The handler count stays at 1, so the refused call never got to it.
TEST(Dispatcher, ADeniedGrantRefusesBeforeAnyAllowedOne) {
  auto app = FakeApp::create();
  int handled = 0;
  Dispatcher d(table(), [&](InvokeCall& c) {
    ++handled;
    c.responder->resolve("null");
    return true;
  }, kLocalPageOrigin);
  auto ok = std::make_shared<FakeResponder>();
  d.dispatch(*app, call("app_cmd"), ok);
  EXPECT_TRUE(ok->resolved());
  auto denied = std::make_shared<FakeResponder>();
  d.dispatch(*app, call("app_cmd", "https://site.example/blocked/1"), denied);
  EXPECT_TRUE(denied->rejected());
  EXPECT_NE(denied->json().get<std::string>().find("denied"), std::string::npos);
  EXPECT_EQ(handled, 1);
}

TEST(Dispatcher, OnlyTheExactLocalOriginIsLocal) {
  Dispatcher d(table(), nullptr, kLocalPageOrigin);
  EXPECT_TRUE(d.is_local("brighttarn-local://localhost/index.html"));
  // The origin alone is not enough; a slash must follow it. The next cases put other text there,
  // or put the origin later in the URL.
  EXPECT_FALSE(d.is_local("brighttarn-local://localhost"));
  EXPECT_FALSE(d.is_local("brighttarn-local://localhost.evil/index.html"));
  EXPECT_FALSE(d.is_local("brighttarn-local://localhost:1/index.html"));
  EXPECT_FALSE(d.is_local("https://brighttarn-local://localhost/"));
}

// The document is left out in these calls, so the adds for "main" share one and do not clear each
// other.
TEST(Subscriptions, EndWithThePageAndNameTheirHandlers) {
  Subscriptions s;
  s.add("main", "a", 1);
  s.add("main", "a", 2);
  s.add("other", "a", 5);
  s.add("main", "b", 3);
  auto t = s.targets("a");
  EXPECT_EQ(t["main"], (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(t["other"], (std::vector<uint64_t>{5}));
  s.remove("main", "a", 1);
  s.clear("other");
  t = s.targets("a");
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t["main"], (std::vector<uint64_t>{2}));
}

TEST(Subscriptions, BelongToTheDocumentThatMadeThem) {
  Subscriptions s;
  s.add("main", "a", 1, "doc-1");
  EXPECT_EQ(s.document("main"), "doc-1");
  // The next document's first subscription ends the old one's: handler 1 of the
  // old page is not handler 1 of the new.
  s.add("main", "b", 1, "doc-2");
  // Subscribing to "b" from doc-2 also ended "a", though doc-2 never touched that event.
  EXPECT_TRUE(s.targets("a").empty());
  EXPECT_EQ(s.targets("b")["main"], (std::vector<uint64_t>{1}));
  EXPECT_EQ(s.document("main"), "doc-2");
  // Events carry the document: they run only in it.
  auto e = event_delivery_script("b", "null", {1}, s.document("main"));
  // Searching with rfind from position 0 tests for a prefix, so the document check has to come
  // before the event is dispatched.
  EXPECT_EQ(e.rfind("if (window[\"__brighttarnDocument\"] === \"doc-2\") document.dispatchEvent(", 0), 0u) << e;
  s.clear("main");
  EXPECT_EQ(s.document("main"), "");
}

}  // namespace
}  // namespace shell
