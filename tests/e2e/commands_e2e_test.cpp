// The whole program under a private X server and session bus, showing a loopback
// HTTPS site of the test's own whose page calls every page command that needs no
// stream and reports each answer's JSON text back to the test server, so the test
// sees the records exactly as the page does, key order included.

#include <gtest/gtest.h>

#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
using base::json::Json;
using base::json::Ordered;
using e2e::free_port;
using e2e::Program;

// Each call reports {ok, text} where text is JSON.stringify of the answer (the
// page's own view of the record, keys in the order they arrived) or the error.
const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Commands</title></head><body><p id="state">calling</p>
<script>
const post = (name, value) => fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                                                 body: JSON.stringify({ name, value }) });
async function call(name, args) {
  const api = window.__BRIGHTTARN_SHELL__;
  try {
    const v = await api.core.invoke(name, args || {});
    await post(name, { ok: true, text: JSON.stringify(v) });
  } catch (e) {
    await post(name, { ok: false, text: String(e && e.message || e) });
  }
}
(async function () {
  await call('desktop_identity');
  await call('desktop_stream_status');
  await call('desktop_preview_frame');
  await call('desktop_report_receiver', { reading: { viewerId: 'page-viewer', decodedFps: 60, codec: 'H264' } });
  await call('desktop_get_media_diagnostics');
  await call('desktop_get_settings');
  await call('desktop_set_settings', { next: { closeToTray: false, launchAtLogin: false } });
  await call('desktop_lightweight_measure');
  await call('desktop_performance_mode');
  await call('desktop_set_activity', { args: { activity: 'watch' } });
  await call('desktop_notify', { args: { title: '   ', body: 'nobody' } });
  await post('done', true);
})();
</script></body></html>
)HTML";

class CommandsE2E : public ::testing::Test {
 protected:
  // A machine without these programs skips the test instead of failing it; a skip in SetUp also
  // keeps the test body from running.
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  // The site is built with this authority and the program is handed its certificate file, so the
  // two must come from the same instance for the page to load over HTTPS.
  testsupport::TestCa ca;
};

// Collects keys in stored order, so comparing the list catches a missing, extra or moved key at
// once.
std::vector<std::string> keys_of(const Ordered& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST_F(CommandsE2E, APageGetsEveryNoStreamRecord) {
  e2e::TestSite site(ca, kSitePage);
  // Picked before anything starts, because the port is part of the origin that the program is
  // given and later reports back.
  int port = free_port();
  site.start(port);
  std::string origin = "https://127.0.0.1:" + std::to_string(port);
  Program program(origin, ca.cert_file());
  ASSERT_TRUE(program.ok());
  // Also stops waiting when the program exits, so an early crash doesn't cost the full 60 seconds.
  // The page posts "done" last and awaits each call before it, so once it is there the other
  // reports are in as well.
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("done").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  // The wait above also succeeds when the program has died, so this tells the two endings apart.
  ASSERT_TRUE(site.report("done").has_value()) << "the program ended early:\n" << program.out() << program.err();

  // The answer's JSON text as the page saw it, read back with its key order.
  auto answer = [&](const std::string& name) -> Ordered {
    // Fits only commands that should succeed; those that may fail are read with site.report
    // directly.
    auto r = site.report(name);
    EXPECT_TRUE(r.has_value()) << name;
    // gtest's ASSERT macros can't be used in a function that returns a value, so a missing report
    // is noted as a failure and an empty value is returned.
    if (!r) return Ordered();
    EXPECT_EQ((*r)["ok"], true) << name << ": " << *r;
    // The report carries the answer as a string of JSON, so it is parsed a second time here, into
    // the type that keeps key order.
    return Ordered::parse((*r)["text"].get<std::string>());
  };

  Ordered identity = answer("desktop_identity");
  EXPECT_EQ(keys_of(identity), (std::vector<std::string>{"app", "version", "commit", "builtUnix", "built",
                                                         "autotuneBehaviourHash", "mediaCoreHash", "desktopShellHash",
                                                         "arch", "os", "osVersion", "debug", "origin"}));
  EXPECT_EQ(identity["origin"], origin);

  Ordered status = answer("desktop_stream_status");
  EXPECT_EQ(keys_of(status), (std::vector<std::string>{"active", "tarnId", "sourceId", "snapshot", "healthLabel",
                                                       "picture", "bitrateMbps"}));
  EXPECT_EQ(status["active"], false);
  // The same count as the unit test of the status record, here after passing through the program
  // and the page.
  EXPECT_EQ(status["snapshot"].size(), 55u);
  // First and last key together show that the order held on the way to the page.
  EXPECT_EQ(keys_of(status["snapshot"]).front(), "phase");
  EXPECT_EQ(keys_of(status["snapshot"]).back(), "updatedMs");
  // No stream was started, so the phase is idle, which classifies as starting.
  EXPECT_EQ(status["healthLabel"], "Starting");

  // With no stream there is no picture, and the command answers null instead of failing.
  EXPECT_TRUE(answer("desktop_preview_frame").is_null());
  // The page made this call before it asked for diagnostics, so the reading must turn up in the
  // checks below.
  EXPECT_EQ(answer("desktop_report_receiver"), "stored");

  Ordered diag = answer("desktop_get_media_diagnostics");
  EXPECT_EQ(keys_of(diag), (std::vector<std::string>{"text", "identity", "status", "receivers", "process"}));
  const std::string text = diag["text"];
  EXPECT_EQ(text.rfind("BrightTarn Desktop 0.1.3 (", 0), 0u) << text;
  // The viewer id is cut to its first eight characters: "page-viewer" shows as "page-vie".
  EXPECT_NE(text.find("\nreceiver page-vie : decoded 60.0 fps"), std::string::npos) << text;
  EXPECT_NE(text.find(" H264, 0s ago\n"), std::string::npos) << text;
  // The heading is exactly 30 characters long. With no stream run, nothing follows it, so the text
  // ends there.
  EXPECT_EQ(text.substr(text.size() - 30), "---- what the engine said ----");
  ASSERT_EQ(diag["receivers"].size(), 1u);
  EXPECT_EQ(keys_of(diag["receivers"][0]), (std::vector<std::string>{"reading", "receivedAtMs"}));
  // The page sent three fields, and all 17 come back because empty ones are written as null.
  EXPECT_EQ(diag["receivers"][0]["reading"].size(), 17u);

  // The page reads the settings before it changes them, so these are the defaults of a fresh home
  // directory.
  EXPECT_EQ(base::json::compact(answer("desktop_get_settings")), R"({"closeToTray":true,"launchAtLogin":false})");
  // Launch at login may not be applicable on this machine; the settings are saved either way.
  auto set = site.report("desktop_set_settings");
  // Checked before the dereferences below, which need a report to be there.
  ASSERT_TRUE(set.has_value());
  if ((*set)["ok"] == true) {
    EXPECT_EQ((*set)["text"], R"({"closeToTray":false,"launchAtLogin":false})");
  } else {
    // Only the start of the message is compared, as the rest is the system's own reason and
    // differs between machines.
    EXPECT_EQ((*set)["text"].get<std::string>().rfind(
                  "the setting was saved but the system would not apply launch at login: ", 0),
              0u)
        << *set;
  }
  // Checked after either outcome, and to the byte: two-space indent, keys in order and no newline
  // at the end.
  EXPECT_EQ(testsupport::read_file(program.home() / "config" / "app.brighttarn.desktop" / "settings.json"),
            "{\n  \"closeToTray\": false,\n  \"launchAtLogin\": false\n}");

  Ordered facts = answer("desktop_lightweight_measure");
  EXPECT_EQ(keys_of(facts), (std::vector<std::string>{"pid", "workingSetBytes", "privateBytes", "peakWorkingSetBytes",
                                                      "handles", "threads", "cpuMs", "note"}));
  // Process figures vary from run to run, so only lower bounds are tested.
  EXPECT_GT(facts["threads"].get<uint32_t>(), 1u);
  EXPECT_GT(facts["workingSetBytes"].get<uint64_t>(), 0u);

  Ordered mode = answer("desktop_performance_mode");
  EXPECT_EQ(keys_of(mode), (std::vector<std::string>{"mode", "label", "budget"}));
  EXPECT_EQ(keys_of(mode["budget"]), (std::vector<std::string>{"webviewVisible", "memoryLow", "decorativeMotion",
                                                               "engineAllowed", "attribute"}));
  // Compared as whole text, so values and key order are both fixed: watching keeps the web view
  // visible but turns off decorative motion and the engine.
  EXPECT_EQ(base::json::compact(answer("desktop_set_activity")),
            R"({"mode":"watch","label":"WATCH","budget":{"webviewVisible":true,"memoryLow":false,)"
            R"("decorativeMotion":false,"engineAllowed":false,"attribute":"watch"}})");

  // The page sent a title of three spaces. It must be refused like an empty one, with an error
  // that reaches the page as the message checked below.
  auto notify = site.report("desktop_notify");
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ((*notify)["ok"], false);
  EXPECT_EQ((*notify)["text"], "a notification needs a title");
}

}  // namespace
