/*
 * Asks the site's origin once over libcurl whether anything answers, and moves the window "main"
 * between the site and the local fallback page. probe_site blocks in probe_origin and navigates to
 * the fallback only when the outcome is unreachable. retry_site is the way back and sends no probe
 * of its own, so its caller learns only of a missing window, a bad URL or a refused navigation.
 */
#include "app/site_probe.h"

#include <curl/curl.h>

#include <mutex>

#include "shell/permissions.h"

namespace app {

namespace {

void init_curl_once() {
  // libcurl's global set-up must run before any handle exists; call_once keeps concurrent first
  // probes from racing through it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

ProbeOutcome probe_origin(std::string_view origin, const ProbeOptions& options) {
  init_curl_once();
  ProbeOutcome out;
  CURL* c = curl_easy_init();
  if (!c) {
    out.detail = "could not make an HTTP client";
    return out;
  }
  std::string url(origin);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);  // HEAD
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
  // With the defaults the 6000 ms total expires before this 30000 ms limit can.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.max_redirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The probe runs off the main thread, where libcurl's signal-based timeouts would be unsafe.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  out.status = status;
  // A status line that arrived counts even if the rest of the answer did not;
  // running out of redirects does not.
  out.reachable = rc != CURLE_TOO_MANY_REDIRECTS && (rc == CURLE_OK || status > 0);
  if (!out.reachable) out.detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return out;
}

void probe_site(std::shared_ptr<shell::AppHandle> app, std::string origin, ProbeOptions options) {
  if (!app) return;
  if (probe_origin(origin, options).reachable) return;
  auto window = app->get_window("main");
  if (!window) return;
  (void)window->navigate(app->local_page_origin() + std::string(kFallbackPath));
}

base::Status retry_site(shell::AppHandle& app, std::string_view site_origin) {
  auto window = app.get_window("main");
  if (!window) return base::Error("no window");
  auto parsed = shell::parse_url(site_origin);
  if (!parsed.ok()) return parsed.error();
  // The origin has no path; the site's root page, as the window first loaded it.
  std::string url(site_origin);
  if (parsed->has_authority && url.find('/', url.find("//") + 2) == std::string::npos) url += "/";
  return window->navigate(url);
}

}  // namespace app
