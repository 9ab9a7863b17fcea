// The real shell under a private X server: a built-in page calls native code
// through the channel, a sub-frame is refused, events reach the page, and a
// kept responder answers later from another thread.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <thread>

#include "shell/app.h"
#include "shell/page_api.h"
#include "testsupport/support.h"

namespace shell {
namespace {

// Drives the GTK shell end to end under a private X server and lets the page do the checking.
// kPage invokes native commands one after another and sends each verdict back through the `report`
// command, which the invoke handler stores in `reports`. Its closing `done` ends the loop with
// code 0, and the test reads the map after that. A new native command needs both a branch in the
// handler and a grant in table(), and a new check needs its name in the list at the end, or its
// failure goes unnoticed.
std::string brotli(const std::string& s) {
  size_t n = BrotliEncoderMaxCompressedSize(s.size());
  // n goes in as the capacity of the buffer and comes back as the number of bytes written, so the
  // string is cut to n afterwards.
  std::string out(n, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, s.size(),
                        reinterpret_cast<const uint8_t*>(s.data()), &n, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// Each check awaits the one before, and the command checks report a thrown error as a failure so
// that the page still gets as far as `done`. After listen() a zero timeout gives the subscription
// a turn before the command that triggers the event. The resize check waits for a width of exactly
// 700, which passes over events for other sizes, and gives up after 5000 ms by resolving to null.
const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>channel</title></head>
<body><h1>channel test</h1>
<iframe id="f" src="/frame.html"></iframe>
<script>
const api = window.__BRIGHTTARN_SHELL__;
const report = (name, ok, detail) =>
  api.core.invoke('report', { name, ok, detail: String(detail === undefined ? '' : detail) });
async function main() {
  await report('api', !!(api && api.core && api.event && api.autostart && api.opener), Object.keys(api).join(','));
  // The channel itself lives in a world of the shell's own: the page cannot post to it.
  const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brighttarnIpc;
  await report('hidden', mh === undefined, typeof mh);
  try {
    const r = await api.core.invoke('order', { a: 1 });
    await report('order', Object.keys(r).join(',') === 'z,a,m', Object.keys(r).join(','));
  } catch (e) { await report('order', false, e); }
  try {
    const w = await api.core.invoke('where', {});
    await report('where', w.local === true && w.url === location.href, JSON.stringify(w));
  } catch (e) { await report('where', false, e); }
  try {
    const v = await api.core.invoke('defer', {});
    await report('defer', v === 'later', v);
  } catch (e) { await report('defer', false, e); }
  try {
    await api.core.invoke('not_listed', {});
    await report('refused', false, 'it ran');
  } catch (e) { await report('refused', String(e).indexOf('not_listed') >= 0, e); }
  try {
    const got = new Promise((resolve) => api.event.listen('ping', (e) => resolve(e.payload)));
    await new Promise((r) => setTimeout(r, 0));
    await api.core.invoke('emit_ping', {});
    const p = await got;
    await report('event', p && p.n === 5 && Object.keys(p).join(',') === 'n,b', JSON.stringify(p));
  } catch (e) { await report('event', false, e); }
  try {
    const resized = new Promise((resolve) => api.event.listen('window://resized', (e) => {
      if (e.payload && e.payload.width === 700) resolve(e.payload);
    }));
    await new Promise((r) => setTimeout(r, 0));
    await api.core.invoke('resize', {});
    const p = await Promise.race([resized, new Promise((r) => setTimeout(() => r(null), 5000))]);
    await report('resized', p !== null, JSON.stringify(p));
  } catch (e) { await report('resized', false, e); }
  try {
    const r = await api.core.invoke('from_thread', {});
    await report('from_thread', r === 'hidden,shown', r);
  } catch (e) { await report('from_thread', false, e); }
  const frame = await new Promise((resolve) => {
    window.addEventListener('message', (e) => resolve(e.data));
    document.getElementById('f').contentWindow.postMessage('go', '*');
  });
  await report('subframe', frame.indexOf('only the top frame') >= 0 && frame.indexOf('api:undefined') >= 0, frame);
  await api.core.invoke('done', {});
}
if (document.readyState === 'complete') main(); else window.addEventListener('load', main);
</script></body></html>
)HTML";

// The sub-frame has no API object; it speaks to the channel the way the API does.
const char* kFrame = R"HTML(<!doctype html><html><body>frame<script>
window.addEventListener('message', () => {
  document.addEventListener('__brighttarn_ipc_reply', (e) => {
    const m = JSON.parse(e.detail);
    parent.postMessage('api:' + typeof window.__BRIGHTTARN_SHELL__ + ' ' + m.r, '*');
  });
  document.dispatchEvent(new CustomEvent('__brighttarn_ipc_request', {
    detail: JSON.stringify({ id: 1, cmd: 'where', args: '{}', raw: false }) }));
});
</script></body></html>)HTML";

// Grants the commands the page expects to succeed, for local pages in the window `main`.
// `not_listed` has no entry, and the page's `refused` check passes when the error names that
// command.
std::shared_ptr<PermissionTable> table() {
  auto t = std::make_shared<PermissionTable>();
  for (const char* cmd :
       {"report", "order", "where", "defer", "emit_ping", "resize", "from_thread", "done", "plugin:event|listen"}) {
    CommandGrant g;
    g.origin = CommandGrant::Origin::local;
    g.windows = {"main"};
    g.capability = "test";
    t->allowed[cmd].push_back(g);
  }
  return t;
}

TEST(Channel, PagesCallNativeCodeAndHearEvents) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.ok());
  // The environment has to be in place before GTK starts, because GLib remembers the XDG folders
  // once it has read them. Pointing them into the temporary folder keeps the test out of the
  // user's own data.
  setenv("DISPLAY", x.display().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  testsupport::TempDir home;
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  for (const char* d : {"data", "cache", "config"}) std::filesystem::create_directories(home / d);

  // Filled by the handler and read after run() has returned. The map and the two threads are
  // declared here because the handler captures them by reference.
  std::map<std::string, std::pair<bool, std::string>> reports;
  std::thread later, later2;

  ShellConfig config;
  config.identifier = "test.channel";
  config.permissions = table();
  config.page_api_scripts = page_api_scripts();
  config.assets = [](const std::string& path) -> std::optional<Asset> {
    if (path == "/index.html") return Asset{brotli(kPage), {}};
    if (path == "/frame.html") return Asset{brotli(kFrame), {}};
    return std::nullopt;
  };

  Builder b;
  b.invoke_handler([&](InvokeCall& c) {
    const Json& p = std::get<Json>(c.payload);
    if (c.command == "report") {
      reports[p["name"].get<std::string>()] = {p["ok"].get<bool>(), p["detail"].get<std::string>()};
      c.responder->resolve("null");
    } else if (c.command == "order") {
      // The keys are out of alphabetical order, so a step that sorted them would reach the page as
      // a,m,z and fail its check for z,a,m.
      c.responder->resolve(R"({"z":1,"a":2,"m":3})");
    } else if (c.command == "where") {
      base::json::Ordered w = {{"url", c.origin_url}, {"local", c.local_origin}};
      c.responder->resolve(w.dump());
    } else if (c.command == "defer") {
      auto r = c.responder;
      // The thread gets its own copy of the responder, since `c` is only a reference and the
      // handler returns before the answer exists. The answer is JSON text, so the string carries
      // its own quotes.
      later = std::thread([r] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        r->resolve("\"later\"");
      });
    } else if (c.command == "emit_ping") {
      (void)c.app->emit("ping", R"({"n":5,"b":true})");
      c.responder->resolve("null");
    } else if (c.command == "resize") {
      auto w = c.app->get_window("main");
      auto s = w->set_inner_size(PhysicalSize{700, 500});
      s.ok() ? c.responder->resolve("null") : c.responder->reject(Json(s.error().message).dump());
    } else if (c.command == "from_thread") {
      // Window operations from another thread go through the main loop.
      auto r = c.responder;
      auto app = c.app;
      // The handler must not wait for this thread: the window calls below block until the main
      // loop has run them, and a join here would hold that loop up.
      later2 = std::thread([r, app] {
        auto w = app->get_window("main");
        std::string out;
        (void)w->set_webview_visible(false);
        (void)w->set_memory_target(MemoryTarget::low);
        (void)w->hide();
        // A failed query counts as the wrong answer, `visible` here and `still hidden` below, so
        // an error cannot add up to the expected `hidden,shown`.
        out += w->is_visible().value_or(true) ? "visible" : "hidden";
        (void)w->show();
        (void)w->set_webview_visible(true);
        (void)w->set_memory_target(MemoryTarget::normal);
        out += w->is_visible().value_or(false) ? ",shown" : ",still hidden";
        r->resolve(Json(out).dump());
      });
    } else if (c.command == "done") {
      c.responder->resolve("null");
      c.app->exit(0);
    } else {
      return false;
    }
    return true;
  });
  b.setup([](AppHandle& app) -> Status {
    WindowOptions o;
    // The label has to match the one granted in table() and the one the handler passes to
    // get_window().
    o.label = "main";
    o.url = std::string(kLocalPageOrigin) + "/index.html";
    o.inner_size = LogicalSize{640, 480};
    auto w = app.create_window(o);
    if (!w.ok()) return w.error();
    return {};
  });
  auto app = b.build(config);
  ASSERT_TRUE(app.ok()) << app.error().message;
  // The handle shares ownership of the application, so the watchdog and the last check can still
  // use it after the loop has ended.
  auto handle = (*app)->handle();
  // Bounded: a page that never finishes ends the loop with another code.
  std::thread watchdog([handle] {
    std::this_thread::sleep_for(std::chrono::seconds(40));
    // After a normal finish the queue has ended and this has no effect. Otherwise run() returns 3
    // and the check for 0 fails.
    handle->exit(3);
  });
  watchdog.detach();
  int code = (*app)->run(nullptr);
  // Destroying a std::thread that is still joinable terminates the process. Neither thread exists
  // if the page never got to its command, hence the test.
  if (later.joinable()) later.join();
  if (later2.joinable()) later2.join();
  EXPECT_EQ(code, 0);
  for (const char* name :
       {"api", "hidden", "order", "where", "defer", "refused", "event", "resized", "from_thread", "subframe"}) {
    auto it = reports.find(name);
    ASSERT_NE(it, reports.end()) << name << " never reported";
    EXPECT_TRUE(it->second.first) << name << ": " << it->second.second;
  }
  // Once the loop has ended, waiting on it fails instead of hanging.
  std::thread t([&] { EXPECT_FALSE(handle->run_on_main_thread([] {}).ok()); });
  t.join();
}

}  // namespace
}  // namespace shell
