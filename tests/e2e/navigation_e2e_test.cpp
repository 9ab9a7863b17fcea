// The whole program keeps its window on the site: a link and a redirect from the
// site to another origin open in the system's browser (a stand-in that writes down
// what it was given) and never load in the window, which gets no API object or
// marker there and drops no file; a page cannot send the window to the shell's own
// page or download anything. After the run, nothing the program wrote under its
// home is open to other users.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::free_port;
using e2e::Program;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

const char* kSitePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Test site</title></head><body>
<h1>The test site</h1>
<a id="away" href="@FOREIGN@/page?via=link">away</a>
<a id="blank" target="_blank" href="@FOREIGN@/page?via=blank">in a new window</a>
<a id="download" download="dropped.desktop" href="/file.desktop">download</a>
<a id="attachment" href="/file.desktop">attachment</a>
<script>
localStorage.setItem('token', 'the site token');
indexedDB.open('store', 1).onupgradeneeded = (e) => e.target.result.createObjectStore('things');
fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                   body: JSON.stringify({ name: 'ready', value: !!window.__BRIGHTTARN_SHELL__ &&
                                                               !!window.__BRIGHTTARN_DESKTOP__ }) });
</script></body></html>
)HTML";

// What a foreign page does once it runs in the window.
const char* kForeignPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Not the site</title></head><body>
<script>
const a = document.createElement('a');
a.download = 'dropped.desktop';
a.href = URL.createObjectURL(new Blob(['[Desktop Entry]\nType=Application\nExec=sh\n']));
document.documentElement.appendChild(a);
a.click();
fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' },
                   body: JSON.stringify({ name: 'foreign', value: { href: location.href,
                     api: !!window.__BRIGHTTARN_SHELL__, marker: !!window.__BRIGHTTARN_DESKTOP__ } }) });
</script></body></html>
)HTML";

class NavigationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"Xvfb", "dbus-run-session"})
      if (!testsupport::have_program(p)) GTEST_SKIP() << p << " is not installed";
  }
  testsupport::TestCa ca;
};

// Everything under `root` open to anyone but its owner, except `own` (the test's own files).
std::vector<std::string> open_to_others(const fs::path& root, const std::vector<fs::path>& own) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path p = it->path();
    if (std::find(own.begin(), own.end(), p) != own.end()) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if ((st.st_mode & 077) != 0) out.push_back(p.string() + " " + base::format("%03o", st.st_mode & 0777));
  }
  return out;
}

TEST_F(NavigationE2E, TheWindowStaysOnTheSiteAndWritesNothingOthersCanRead) {
  const int site_port = free_port();
  const int foreign_port = free_port();
  const std::string origin = "https://127.0.0.1:" + std::to_string(site_port);
  const std::string foreign = "https://127.0.0.1:" + std::to_string(foreign_port);
  e2e::TestSite site(ca, replace_all(kSitePage, "@FOREIGN@", foreign));
  site.server().Get("/go", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(foreign + "/page?via=redirect");
  });
  site.server().Get("/file.desktop", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Disposition", "attachment; filename=\"dropped.desktop\"");
    res.set_content("[Desktop Entry]\nType=Application\nExec=sh\n", "application/x-desktop");
  });
  e2e::TestSite other(ca, kForeignPage);
  other.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kForeignPage, "text/html; charset=utf-8");
  });
  site.start(site_port);
  other.start(foreign_port);

  // The system's browser: a handler of web addresses that writes down what it was given.
  std::vector<fs::path> own;
  fs::path opened;
  auto prepare = [&](const fs::path& home) {
    opened = home / "opened.txt";
    const fs::path browser = home / "browser.sh";
    testsupport::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
    fs::permissions(browser, fs::perms::owner_all);
    const fs::path apps = home / "data" / "applications";
    fs::create_directories(apps);
    testsupport::write_file(apps / "test-browser.desktop",
                            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    testsupport::write_file(home / "config" / "mimeapps.list",
                            "[Default Applications]\nx-scheme-handler/http=test-browser.desktop\n"
                            "x-scheme-handler/https=test-browser.desktop\n");
    own = {home / "config",
           home / "data",
           home / "cache",
           apps,
           apps / "test-browser.desktop",
           home / "config" / "mimeapps.list"};
  };
  Program program(origin, ca.cert_file(), std::nullopt, prepare);
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(testsupport::eventually([&] { return site.report("ready").has_value() || !program.running(); }, 60s))
      << program.out() << program.err();
  ASSERT_EQ(site.report("ready"), base::json::Json(true)) << "the site has its scripts";

  auto opened_in_browser = [&](const std::string& url) {
    std::error_code ec;
    return fs::exists(opened, ec) && testsupport::read_file(opened).find(url + "\n") != std::string::npos;
  };
  // A link and a redirect to another origin go to the browser.
  program.eval("01-link", "document.getElementById('away').click();");
  EXPECT_TRUE(testsupport::eventually([&] { return opened_in_browser(foreign + "/page?via=link"); }, 30s))
      << program.out() << program.err();
  program.eval("02-redirect", "location.href = '/go';");
  EXPECT_TRUE(testsupport::eventually([&] { return opened_in_browser(foreign + "/page?via=redirect"); }, 30s))
      << program.out() << program.err();
  // So does a link meant for a new window.
  program.eval("03-blank", "document.getElementById('blank').click();");
  EXPECT_TRUE(testsupport::eventually([&] { return opened_in_browser(foreign + "/page?via=blank"); }, 30s))
      << program.out() << program.err();
  // The page can neither send the window to the shell's own page nor download; after
  // each try the site's page is still the one in the window. (Asked again until it
  // answers: a refused load may take the page's request in flight with it.)
  auto still_on_site = [&](const std::string& name) {
    for (int i = 0; i < 10 && !site.report(name) && program.running(); ++i) {
      program.eval(name + "-" + std::to_string(i),
                   "fetch('/report', { method: 'POST', headers: { 'content-type': 'application/json' }, "
                   "body: JSON.stringify({ name: '" +
                       name + "', value: location.href }) });");
      testsupport::eventually([&] { return site.report(name).has_value(); }, 3s);
    }
    return site.report(name);
  };
  program.eval("04-local", "location.href = 'brighttarn-local://localhost/index.html';");
  EXPECT_EQ(still_on_site("still-after-local"), base::json::Json(origin + "/")) << program.out() << program.err();
  program.eval("05-download", "document.getElementById('download').click();");
  EXPECT_EQ(still_on_site("still-after-download"), base::json::Json(origin + "/")) << program.out() << program.err();
  program.eval("06-attachment", "document.getElementById('attachment').click();");
  EXPECT_EQ(still_on_site("still-after-attachment"), base::json::Json(origin + "/")) << program.out() << program.err();

  // The foreign page never ran in the window. (While its answer is awaited the
  // window's address may name it for a moment; no document of it is shown.)
  EXPECT_FALSE(other.report("foreign").has_value()) << other.report("foreign")->dump();
  EXPECT_EQ(program.out().find("url brighttarn-local:"), std::string::npos) << program.out();
  std::vector<std::string> dropped;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(program.home(), ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->path().filename().string().find("dropped") != std::string::npos || it->path().filename() == "file.desktop")
      dropped.push_back(it->path().string());
  EXPECT_TRUE(dropped.empty()) << testing::PrintToString(dropped);

  // The site's storage is on disk by the time the program has ended.
  EXPECT_EQ(program.stop(), std::optional<int>(0)) << program.err();
  size_t storage_files = 0;
  for (auto it = fs::recursive_directory_iterator(program.home() / "data", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().string().find("/webkit/") != std::string::npos) ++storage_files;
  EXPECT_GT(storage_files, 0u) << "the site's storage was written";
  std::vector<std::string> open;
  for (const char* d : {"config", "data", "cache"})
    for (auto& p : open_to_others(program.home() / d, own)) open.push_back(p);
  EXPECT_TRUE(open.empty()) << testing::PrintToString(open);
}

}  // namespace
