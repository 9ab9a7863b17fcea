/*
 * Pins down where NavigationPolicy lets a page go. The first test runs decide() over a table that
 * varies the address, the frame and who asked. The second uses a site on its own port to check new
 * windows, script patterns and port matching, then policies whose site is empty or not on https.
 * Each policy is fixed at construction, so the cases do not depend on their order.
 */
#include "shell/navigation.h"

#include <gtest/gtest.h>

#include "shell/shell.h"

namespace shell {
namespace {

using F = NavigationFrame;
using O = NavigationOutcome;

// Frame unknown stands for a navigation that is starting, main and sub for its answer. That is why
// the same foreign address may load under unknown and go to the browser under main.
TEST(NavigationPolicy, WhereAPageMayGo) {
  // The site names no port. The parser also drops an explicit 443 for https, so both spellings are
  // the same site, while 8443 stays and makes another one.
  const NavigationPolicy policy("https://brighttarn.app", kLocalPageOrigin);
  const std::string local = std::string(kLocalPageOrigin) + "/index.html";
  struct Case {
    const char* what;
    std::string url;
    F frame;
    // These two flags matter only for a local address whose frame is still unknown; elsewhere
    // decide() ignores them.
    bool asked_by_program;
    bool from_local_page;
    O want;
  };
  const std::vector<Case> cases = {
      // The site, in any frame, at any stage.
      {"site link", "https://brighttarn.app/t/abc?x=1#y", F::unknown, false, false, O::load},
      {"site answer", "https://brighttarn.app/", F::main, false, false, O::load},
      {"site host in capitals", "https://BrightTarn.app/", F::main, false, false, O::load},
      {"site's default port named", "https://brighttarn.app:443/", F::main, false, false, O::load},
      // Another origin: free to start (it may be a subframe), but the main frame's
      // answer from there goes to the browser, redirects included.
      {"foreign link starts", "https://elsewhere.example/", F::unknown, false, false, O::load},
      {"foreign page in the main frame", "https://elsewhere.example/", F::main, false, false, O::open_in_browser},
      {"redirected to another origin", "https://elsewhere.example/landing", F::main, false, false, O::open_in_browser},
      {"the site over http", "http://brighttarn.app/", F::main, false, false, O::open_in_browser},
      {"the site's host on another port", "https://brighttarn.app:8443/", F::main, false, false, O::open_in_browser},
      {"a look-alike host", "https://brighttarn.app.elsewhere.example/", F::main, false, false, O::open_in_browser},
      {"user info before another host", "https://brighttarn.app@elsewhere.example/", F::main, false, false,
       O::open_in_browser},
      {"foreign page even the program asked for", "https://elsewhere.example/", F::main, true, false,
       O::open_in_browser},
      {"foreign subframe", "https://video.example/embed", F::sub, false, false, O::load},
      // The shell's own pages: only when the program goes there, or from one of them.
      {"page sends the window to the local page", local, F::unknown, false, false, O::refuse},
      {"program sends the window to the local page", local, F::unknown, true, false, O::load},
      {"local page reloads", local, F::unknown, false, true, O::load},
      {"the local page's answer", local, F::main, false, false, O::load},
      {"local origin on another host", "brighttarn-local://elsewhere/index.html", F::unknown, true, false, O::refuse},
      // Everything else is refused in the main frame.
      {"mailto", "mailto:someone@brighttarn.app", F::unknown, false, false, O::refuse},
      {"file", "file:///home/user/.ssh/id_ed25519", F::unknown, false, false, O::refuse},
      {"a deep link", "brighttarn://room/abc", F::unknown, false, false, O::refuse},
      {"data in the main frame", "data:text/html,<p>hi</p>", F::main, false, false, O::refuse},
      {"blob in the main frame", "blob:https://brighttarn.app/1234", F::main, false, false, O::refuse},
      {"ftp in the main frame", "ftp://elsewhere.example/", F::main, false, false, O::refuse},
      {"not an address", "not an address", F::unknown, false, false, O::refuse},
      // A page's own documents stay possible in subframes.
      {"about:blank starts", "about:blank", F::unknown, false, false, O::load},
      {"srcdoc subframe", "about:srcdoc", F::sub, false, false, O::load},
      {"data subframe", "data:text/html,<p>hi</p>", F::sub, false, false, O::load},
      {"file subframe", "file:///etc/passwd", F::sub, false, false, O::refuse},
  };
  for (const auto& c : cases) {
    NavigationRequest r{c.url, c.frame, c.asked_by_program, c.from_local_page};
    // The row's description is printed on failure, as the loop gives every row the same line.
    EXPECT_EQ(policy.decide(r), c.want) << c.what;
  }
}

TEST(NavigationPolicy, NewWindowsAndScriptOrigins) {
  // A port other than the default shows where the port counts and where it is dropped.
  const NavigationPolicy policy("https://127.0.0.1:8443", kLocalPageOrigin);
  EXPECT_EQ(policy.decide_new_window("https://elsewhere.example/"), O::open_in_browser);
  // Even the site's own address leaves for the browser: decide_new_window() looks only at whether
  // the address is http or https with a host.
  EXPECT_EQ(policy.decide_new_window("https://127.0.0.1:8443/help"), O::open_in_browser);
  EXPECT_EQ(policy.decide_new_window("http://elsewhere.example/"), O::open_in_browser);
  EXPECT_EQ(policy.decide_new_window("mailto:a@b"), O::refuse);
  EXPECT_EQ(policy.decide_new_window(std::string(kLocalPageOrigin) + "/index.html"), O::refuse);
  EXPECT_EQ(policy.decide_new_window("javascript:alert(1)"), O::refuse);
  // The site's pattern has lost its port, while is_site() below still tells 8443 from 8444 and
  // from the default.
  EXPECT_EQ(policy.script_allow_list(),
            (std::vector<std::string>{"https://127.0.0.1/*", "brighttarn-local://localhost/*"}));
  EXPECT_TRUE(policy.is_site("https://127.0.0.1:8443/x"));
  EXPECT_FALSE(policy.is_site("https://127.0.0.1:8444/x"));
  EXPECT_FALSE(policy.is_site("https://127.0.0.1/x"));

  // Without a site (or with one not on https) no remote page is the site's.
  const NavigationPolicy none("", kLocalPageOrigin);
  // The empty site does not parse, so the policy's site host stays empty and no address can match
  // it.
  EXPECT_EQ(none.decide({"https://brighttarn.app/", F::main, false, false}), O::open_in_browser);
  const NavigationPolicy plain("http://brighttarn.app", kLocalPageOrigin);
  // Here the site does parse, but is_site() also demands https, so even its own address is treated
  // as foreign.
  EXPECT_EQ(plain.decide({"http://brighttarn.app/", F::main, false, false}), O::open_in_browser);
  EXPECT_EQ(none.script_allow_list(), std::vector<std::string>{"brighttarn-local://localhost/*"});
}

}  // namespace
}  // namespace shell
