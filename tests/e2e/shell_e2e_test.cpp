// The whole program under a private X server and session bus, showing a loopback
// HTTPS site of the test's own: the site with the desktop's user agent, marker,
// "Updates" button and checked commands; and, with the site down, the built-in
// fallback page, whose "Try again" goes back to the site once it is up.
//
// The site page reports what it sees to the test server (POST /report): console
// output does not reach the test. Each test keeps a screenshot under
// build/test-artifacts/.

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
namespace fs = std::filesystem;
using e2e::free_port;
using e2e::Program;

// The script awaits each post before the next step, so once "done" has arrived, the earlier
// reports have been sent too. settle() turns a rejected command into {ok: false, error}, which
// lets a refusal be reported like a result instead of ending the script. The script is not in
// strict mode, where writing to a frozen object fails silently, so the marker check reads version
// back rather than waiting for an exception. The button is polled for up to 50 x 100 ms, about 5
// seconds, and then reported as null.
const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Test site</title>
<style>body { background: #1d2a33; color: #fff; font: 16px sans-serif; margin: 0; padding: 60px; }</style>
</head><body><h1>The test site</h1><p id="state">checking</p>
<script>
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const post = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                 body: JSON.stringify({ name, value }) });
async function settle(p) {
  try { return { ok: true, value: await p }; } catch (e) { return { ok: false, error: String(e && e.message || e) }; }
}
(async function () {
  const d = window.__BRIGHTTARN_DESKTOP__;
  let changed = false;
  try { d.version = 'x'; changed = d.version === 'x'; } catch (_) {}
  await post('marker', d ? { app: d.app, version: d.version, commit: d.commit, nativeStream: d.nativeStream,
                             keys: Object.keys(d), frozen: Object.isFrozen(d) && !changed,
                             attr: document.documentElement.getAttribute('data-brighttarn-desktop') } : null);
  for (let i = 0; i < 50 && !document.getElementById('bt-desktop-update'); i++) await sleep(100);
  const b = document.getElementById('bt-desktop-update');
  await post('button', b ? { text: b.textContent, label: b.getAttribute('aria-label'), type: b.type,
                             right: getComputedStyle(b).right, top: getComputedStyle(b).top } : null);
  await post('ua', navigator.userAgent);
  const api = window.__BRIGHTTARN_SHELL__;
  const id = await settle(api.core.invoke('desktop_identity'));
  if (id.ok) id.keys = Object.keys(id.value);
  await post('identity', id);
  await post('retry', await settle(api.core.invoke('desktop_retry_site')));
  await post('unknown', await settle(api.core.invoke('desktop_not_a_command', {})));
  document.getElementById('state').textContent = 'done';
  await post('done', true);
})();
</script></body></html>
)HTML";

class ShellE2E : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so a machine without these tools reports a
  // skip rather than a failure.
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session", "import"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  // Each test gets its own fixture object and so its own CA; the site is built from it and the
  // program is given its certificate file.
  testsupport::TestCa ca;
};

TEST_F(ShellE2E, ShowsTheSiteWithTheDesktopsMarkerButtonAndCheckedCommands) {
  e2e::TestSite site(ca, kSitePage);
  // The port is chosen first because the origin handed to the program has to contain it.
  int port = free_port();
  site.start(port);
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  Program program(origin, ca.cert_file());
  ASSERT_TRUE(program.ok());

  // The wait also ends when the program exits, so an early crash fails at once instead of using up
  // the 60 seconds; the next assertion tells the two outcomes apart.
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("done").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(site.report("done").has_value()) << "the program ended early:\n" << program.out() << program.err();
  program.screenshot_when_drawn("shell_e2e_site");

  const std::string ua =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36 Edg/120.0.0.0 BrightTarnDesktop/0.1.3";
  ASSERT_FALSE(site.user_agents().empty());
  EXPECT_EQ(site.user_agents().front(), ua);
  // The page's navigator.userAgent must match what the site recorded, so scripts and server see
  // the same browser.
  EXPECT_EQ(*site.report("ua"), ua);

  // Dereferencing is sound here because the page posts "marker" before "done".
  Json marker = *site.report("marker");
  ASSERT_TRUE(marker.is_object()) << marker;
  EXPECT_EQ(marker["app"], "BrightTarn Desktop");
  EXPECT_EQ(marker["version"], "0.1.3");
  EXPECT_TRUE(marker["commit"].is_string() && !marker["commit"].get<std::string>().empty());
  EXPECT_EQ(marker["nativeStream"], true);
  // This compares arrays, so the order of the marker's properties matters as well as their names.
  EXPECT_EQ(marker["keys"], (Json{"app", "version", "commit", "nativeStream"}));
  // True needs both Object.isFrozen and a trial write to version that left it unchanged.
  EXPECT_EQ(marker["frozen"], true);
  // An empty string means the attribute is present without a value; a missing one would be
  // reported as null and fail.
  EXPECT_EQ(marker["attr"], "");

  Json button = *site.report("button");
  ASSERT_TRUE(button.is_object()) << button;
  EXPECT_EQ(button["text"], "Updates");
  EXPECT_EQ(button["label"], "Check for updates");
  EXPECT_EQ(button["type"], "button");
  EXPECT_EQ(button["right"], "148px");
  EXPECT_EQ(button["top"], "0px");

  Json identity = *site.report("identity");
  ASSERT_EQ(identity["ok"], true) << identity;
  EXPECT_EQ(identity["value"]["app"], "BrightTarn Desktop");
  EXPECT_EQ(identity["value"]["version"], "0.1.3");
  EXPECT_EQ(identity["value"]["os"], "linux");
  EXPECT_EQ(identity["value"]["origin"], origin);
  // The commit differs from build to build, so it is compared with the marker's instead of a fixed
  // text.
  EXPECT_EQ(identity["value"]["commit"], marker["commit"]);
  // Adding or removing an identity field means changing this count.
  EXPECT_EQ(identity["keys"].size(), 13u) << identity["keys"];

  Json retry = *site.report("retry");
  EXPECT_EQ(retry["ok"], false) << "the site may not retry itself";
  // The text is checked too, so that a retry failing for some other reason does not pass as a
  // refusal.
  EXPECT_NE(retry["error"].get<std::string>().find("desktop_retry_site not allowed"), std::string::npos) << retry;
  Json unknown = *site.report("unknown");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_NE(unknown["error"].get<std::string>().find("desktop_not_a_command"), std::string::npos) << unknown;

  // A second launch hands over to this instance and ends with 0; this one runs on.
  auto again = program.launch_again();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(program.running());
  // The count is still one after all the page's reports, so those add nothing to it; a second
  // window loading the site would.
  EXPECT_EQ(site.user_agents().size(), 1u) << "the second launch showed no window of its own";

  // Asked to end, it ends cleanly.
  EXPECT_EQ(program.stop(), std::optional<int>(0)) << program.err();
}

TEST_F(ShellE2E, ShowsTheFallbackPageUntilTheSiteIsBack) {
  e2e::TestSite site(ca, kSitePage);
  int port = free_port();  // nothing listens there yet
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  Program program(origin, ca.cert_file());
  ASSERT_TRUE(program.ok());

  const std::string fallback = "brighttarn-local://localhost/index.html";
  // The site must stay down until the fallback has been seen, otherwise the program could reach
  // the site directly and never show it.
  ASSERT_TRUE(testsupport::eventually([&] { return program.saw_url(fallback) || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(program.saw_url(fallback)) << program.out() << program.err();
  program.screenshot_when_drawn("shell_e2e_fallback");

  // The site comes back; "Try again" takes the window there.
  site.start(port);
  program.eval("01-retry", "document.getElementById('retry').click();");
  // Only the site page's script posts "done", so its arrival proves that the click led to the site
  // and that its script ran to the end.
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("done").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(site.report("done").has_value()) << program.out() << program.err();
  // The origin has no path, so the address the browser loads ends in a slash.
  EXPECT_TRUE(program.saw_url(origin + "/")) << program.out();
  program.screenshot_when_drawn("shell_e2e_back_on_site");
  // The site may still use its commands when it is reached by way of the fallback page.
  EXPECT_EQ(site.report("identity").value()["ok"], true);
}

}  // namespace
