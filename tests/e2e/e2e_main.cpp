// The program built for the end-to-end tests.
//
// It is the real program, with three settings of the test's read from the
// environment, and only when both of the first two are given:
//   BRIGHTTARN_TEST_SITE_ORIGIN   the site, e.g. https://127.0.0.1:PORT
//   BRIGHTTARN_TEST_SITE_CERT     the test server's certificate (PEM), trusted for that host only
//   BRIGHTTARN_TEST_CONTROL_DIR   a folder for the driver: every 100 ms it prints the main
//                                 window's address ("url ...") on standard output when it
//                                 changes, and runs (then removes) each "*.js" file it finds
//                                 there in the main window's page, in name order.
// TLS stays on throughout: the certificate is added to what is trusted, for its host
// (the engine's requests to the site trust it too). The engine's media offers
// 127.0.0.1 only.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/entry.h"
#include "app/run.h"
#include "base/thread.h"
#include "platform/fake/net.h"
#include "platform/net.h"
#include "rtc/peer_connection.h"
#include "tamarin/signal.h"

namespace {

namespace fs = std::filesystem;

void drive(std::shared_ptr<shell::AppHandle> app, fs::path dir) {
  std::string last;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto w = app->get_window("main");
    if (!w) {
      if (!app->run_on_main_thread([] {}).ok()) return;
      continue;
    }
    if (auto u = w->url(); u.ok() && *u != last) {
      last = *u;
      std::printf("url %s\n", last.c_str());
      std::fflush(stdout);
    }
    std::error_code ec;
    std::vector<fs::path> scripts;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.path().extension() == ".js") scripts.push_back(e.path());
    std::sort(scripts.begin(), scripts.end());
    for (const auto& p : scripts) {
      std::ifstream in(p);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      fs::remove(p, ec);
      auto s = w->eval(text);
      std::printf("eval %s %s\n", p.filename().c_str(), s.ok() ? "ok" : s.error().message.c_str());
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* origin = std::getenv("BRIGHTTARN_TEST_SITE_ORIGIN");
  const char* cert = std::getenv("BRIGHTTARN_TEST_SITE_CERT");
  const char* control = std::getenv("BRIGHTTARN_TEST_CONTROL_DIR");
  if (origin && *origin && cert && *cert) {
    app::TestOverrides o;
    o.site_origin = origin;
    o.site_certificate = cert;
    if (control && *control) {
      fs::path dir = control;
      o.on_ready = [dir](std::shared_ptr<shell::AppHandle> app) {
        auto t = base::spawn("e2e-driver", 0, [app, dir] { drive(app, dir); });
        if (t.ok()) t->detach();
      };
    }
    app::set_test_overrides(std::move(o));
    // The engine talks to the same test site, and its media stays on loopback.
    tamarin::HttpSettings http;
    http.extra_ca_file = cert;
    tamarin::set_default_http_settings(http);
    rtc::set_default_addresses(platform::net::loopback_addresses());
  }
  return app::main_entry(argc, argv);
}
