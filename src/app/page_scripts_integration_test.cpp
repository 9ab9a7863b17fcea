// The injected page scripts in a real web view: the frozen marker, the root
// attribute, and the "Updates" button through each answer of the update check.

#include "app/page_scripts.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "shell/app.h"
#include "shell/page_api.h"
#include "testsupport/support.h"

namespace app {
namespace {

using base::json::Json;

// n goes in as the buffer's capacity and comes back as the compressed length, so the resize cuts
// off the unused tail.
std::string brotli(const std::string& s) {
  size_t n = BrotliEncoderMaxCompressedSize(s.size());
  std::string out(n, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Drives the button through every step and sends what it sees back with report. The script runs
// while the document is still being parsed, before the button is attached, so the button is first
// read after the marker report has been answered. click() runs the handler at once, which lets
// "during" catch the disabled state; settle then polls for up to 100 * 20 ms = 2 s. The 700 ms
// sleeps outlast the button's 500 ms timer.
const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><p>button test</p>
<script>
const api = window.__BRIGHTTARN_SHELL__;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const report = (name, value) => api.core.invoke('report', { name, value });
const button = () => document.getElementById('bt-desktop-update');
const state = () => { const b = button(); return b ? { text: b.textContent, title: b.title, disabled: b.disabled } : null; };
async function settle() {
  for (let i = 0; i < 100 && button() && button().textContent === 'Checking'; i++) await sleep(20);
  return state();
}
async function main() {
  const d = window.__BRIGHTTARN_DESKTOP__;
  try { delete d.version; } catch (_) {}
  try { d.version = 'changed'; } catch (_) {}
  try { d.extra = 1; } catch (_) {}
  await report('marker', { keys: Object.keys(d), version: d.version, commit: d.commit, app: d.app,
                           nativeStream: d.nativeStream, extra: d.extra === undefined,
                           attr: document.documentElement.getAttribute('data-brighttarn-desktop') });
  await report('attached', state());
  // A press that is never released on the button changes only the text.
  button().dispatchEvent(new PointerEvent('pointerdown', { bubbles: true, cancelable: true }));
  await report('pressed', state());
  for (let i = 0; i < 5; i++) {
    button().click();
    const during = state();
    await report('answer' + i, { during, after: await settle() });
  }
  // Removed: back within 500 ms, fresh.
  button().remove();
  await sleep(700);
  await report('removed', state());
  document.body.innerHTML = '<p>replaced</p>';
  await sleep(700);
  await report('replaced', { state: state(), count: document.querySelectorAll('#bt-desktop-update').length });
  location.href = '/own.html';
}
main();
</script></body></html>)HTML";

// The page's own element already has the button's id. After 700 ms the timer has had its chance to
// run, so a single DIV shows that no button was added beside it.
const char* kOwn = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<div id="bt-desktop-update">the page's own</div>
<script>
const api = window.__BRIGHTTARN_SHELL__;
setTimeout(async () => {
  const all = document.querySelectorAll('#bt-desktop-update');
  await api.core.invoke('report', { name: 'own', value: { count: all.length, tag: all[0].tagName } });
  await api.core.invoke('done', {});
}, 700);
</script></body></html>)HTML";

// The event loop runs on the test's own thread while the page works through its steps; the handler
// collects the reports, and they are checked after the loop has ended.
TEST(PageScripts, MarkerAndUpdatesButtonInARealPage) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  testsupport::TempDir home;
  for (const char* d : {"data", "cache", "config"}) std::filesystem::create_directories(home / d);
  // The environment is set before the shell is built, so the web view opens on the virtual display
  // and keeps its files in the temporary home.
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);

  // Grants the page's three commands to the window label "main", the label given to the window in
  // the setup below.
  auto table = std::make_shared<shell::PermissionTable>();
  for (const char* cmd : {"report", "done", "desktop_check_for_updates"}) {
    shell::CommandGrant g;
    g.windows = {"main"};
    table->allowed[cmd].push_back(g);
  }
  shell::ShellConfig config;
  config.identifier = "test.page-scripts";
  config.permissions = table;
  config.page_api_scripts = shell::page_api_scripts();
  // The assets are handed over brotli-compressed, hence the helper above. The empty second field
  // means no script hashes.
  config.assets = [](const std::string& path) -> std::optional<shell::Asset> {
    if (path == "/index.html") return shell::Asset{brotli(kPage), {}};
    if (path == "/own.html") return shell::Asset{brotli(kOwn), {}};
    return std::nullopt;
  };

  // The update check's answers, in order; a text starting with '!' is a rejection.
  const std::vector<std::string> answers = {
      R"({"current":"0.1.3","latest":null,"newer":false,"url":null,"notes":null,"problem":"the list could not be read","started":false})",
      R"({"current":"0.1.3","latest":"0.1.3","newer":false,"url":null,"notes":null,"problem":null,"started":false})",
      R"({"current":"0.1.3","latest":"0.2.0","newer":true,"url":null,"notes":null,"problem":null,"started":false})",
      "!not while a stream is running",
      R"({"current":"0.1.3","latest":"0.2.0","newer":true,"url":"x","notes":null,"problem":null,"started":true})",
  };
  // The modulo below sends a sixth check back to the first answer instead of past the end of the
  // list; the count itself is checked at the end.
  std::atomic<size_t> checks{0};
  // The delayed answers' threads, kept so that they can be joined after the loop.
  std::vector<std::thread> later;
  std::map<std::string, Json> reports;

  shell::Builder b;
  b.invoke_handler([&](shell::InvokeCall& c) {
    const Json& p = std::get<Json>(c.payload);
    if (c.command == "report") {
      reports[p["name"].get<std::string>()] = p["value"];
      c.responder->resolve("null");
    } else if (c.command == "desktop_check_for_updates") {
      std::string a = answers.at(checks++ % answers.size());
      // The thread takes its own copy of the responder, since the call object is only a reference
      // and the handler returns before the answer is sent.
      auto r = c.responder;
      // Answered a little later, so the page shows the running state meanwhile.
      later.emplace_back([r, a] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The rest of the text is sent as a JSON string. The page then gets a plain string without
        // a message property, so String(err) becomes the tooltip.
        if (a[0] == '!')
          r->reject(Json(a.substr(1)).dump());
        else
          r->resolve(a);
      });
    } else if (c.command == "done") {
      c.responder->resolve("null");
      // Ends the loop with code 0, the sign that the page went through all its steps.
      c.app->exit(0);
    } else {
      return false;
    }
    return true;
  });
  b.setup([](shell::AppHandle& app) -> base::Status {
    shell::WindowOptions o;
    o.label = "main";
    o.url = std::string(shell::kLocalPageOrigin) + "/index.html";
    o.initialization_scripts = {initialization_script("0.1.3", "abc1234567")};
    auto w = app.create_window(o);
    if (!w.ok()) return w.error();
    return {};
  });
  auto app = b.build(config);
  ASSERT_TRUE(app.ok()) << app.error().message;
  auto handle = (*app)->handle();
  // A page that hangs would keep the loop running for good. After 40 s this ends it with code 3,
  // which fails the check of the code below.
  std::thread([handle] {
    std::this_thread::sleep_for(std::chrono::seconds(40));
    handle->exit(3);
  }).detach();
  int code = (*app)->run(nullptr);
  // Joined before the assertion, which may leave the test early: destroying a thread that is still
  // joinable ends the process.
  for (auto& t : later) t.join();
  ASSERT_EQ(code, 0) << "the page did not finish";

  Json marker = reports.at("marker");
  EXPECT_EQ(marker["keys"], (Json{"app", "version", "commit", "nativeStream"}));
  // The page tried to delete and overwrite this value; it survives because the object is frozen.
  EXPECT_EQ(marker["version"], "0.1.3");
  EXPECT_EQ(marker["commit"], "abc1234567");
  EXPECT_EQ(marker["app"], "BrightTarn Desktop");
  EXPECT_EQ(marker["nativeStream"], true);
  EXPECT_EQ(marker["extra"], true);
  EXPECT_EQ(marker["attr"], "");

  EXPECT_EQ(reports.at("attached"), (Json{{"text", "Updates"}, {"title", ""}, {"disabled", false}}));
  EXPECT_EQ(reports.at("pressed")["text"], "Checking");

  struct Want {
    const char* text;
    const char* title;
    bool disabled;
  };
  // The tooltip is written only on a problem or a rejection, so each title lasts until the next
  // failure: the first answer's text stays through the third, and the rejection's stays through
  // "Installing".
  const Want want[] = {
      {"Update failed", "the list could not be read", false},
      {"Up to date", "the list could not be read", false},  // the old tooltip stays
      {"Update ready", "the list could not be read", false},
      {"Update failed", "not while a stream is running", false},
      {"Installing", "not while a stream is running", true},
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    Json r = reports.at("answer" + std::to_string(i));
    EXPECT_EQ(r["during"]["text"], "Checking");
    EXPECT_EQ(r["during"]["disabled"], true);
    EXPECT_EQ(r["after"]["text"], want[i].text);
    EXPECT_EQ(r["after"]["title"], want[i].title);
    EXPECT_EQ(r["after"]["disabled"], want[i].disabled);
  }
  EXPECT_EQ(checks.load(), 5u) << "a press alone starts no check";
  // The button is a new element, so the tooltip and the disabled state left by the fifth answer
  // are gone.
  EXPECT_EQ(reports.at("removed"), (Json{{"text", "Updates"}, {"title", ""}, {"disabled", false}}));
  // Replacing the body's content removed the button as well; the timer puts back exactly one.
  EXPECT_EQ(reports.at("replaced")["count"], 1);
  EXPECT_EQ(reports.at("replaced")["state"]["text"], "Updates");
  EXPECT_EQ(reports.at("own"), (Json{{"count", 1}, {"tag", "DIV"}}));
}

}  // namespace
}  // namespace app
