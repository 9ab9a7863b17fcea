#pragma once
// The site probe: one HEAD request at start-up; only when no HTTP answer arrives
// at all does the main window go to the built-in fallback page.
//
// Proxies: the request uses libcurl's proxies from the environment (http_proxy,
// https_proxy, no_proxy), as the web view does by default through the system's
// proxy settings, so a proxied network that works for the web view also works here.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "shell/shell.h"

namespace app {

inline constexpr std::string_view kFallbackPath = "/index.html";

struct ProbeOptions {
  std::chrono::milliseconds deadline{6000};  // connecting, TLS and the response head
  std::chrono::milliseconds connect_timeout{30000};
  long max_redirects = 5;
  // A certificate file to trust instead of the system's store (tests only).
  std::string ca_file;
};

struct ProbeOutcome {
  bool reachable = false;
  long status = 0;     // the last HTTP status, 0 when none arrived
  std::string detail;  // the transport failure, when unreachable
};

// Sends the HEAD request to the origin and classifies what came back: any HTTP
// status is reachable; no answer, no name, no TLS, a deadline passed, bytes that are
// not HTTP, or the redirect limit reached is not.
ProbeOutcome probe_origin(std::string_view origin, const ProbeOptions& options = {});

// The probe thread's body: probes, and on no answer sends the window "main" to the
// shell's local fallback page. Errors are ignored.
void probe_site(std::shared_ptr<shell::AppHandle> app, std::string origin, ProbeOptions options = {});

// The page command desktop_retry_site: sends the window "main" back to the site.
// Fails with "no window", the URL parser's message or the shell's navigation error.
base::Status retry_site(shell::AppHandle& app, std::string_view site_origin);

}  // namespace app
