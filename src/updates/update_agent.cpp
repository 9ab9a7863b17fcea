/*
 * Fetches one HTTPS address with libcurl and sorts the outcome into an answer or a failure.
 * UpdateAgent::get hands libcurl a Transfer on its own stack, which on_header and on_body fill
 * while curl_easy_perform runs. Afterwards that record, libcurl's result code and the status
 * together decide whether the request failed, the body broke off, or an answer arrived.
 */
#include "updates/update_agent.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace updates {

namespace {

// libcurl's global set-up must not race with itself, and checks may start on several threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  size_t max_body = 0;
  std::string body;
  bool over_limit = false;
  bool headers_done = false;
  std::string status_line;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new header block, as after an interim 1xx answer, so the
  // end-of-headers mark is taken back.
  if (line.rfind("HTTP/", 0) == 0) {
    t->status_line = std::string(line);
    while (!t->status_line.empty() && (t->status_line.back() == '\n' || t->status_line.back() == '\r'))
      t->status_line.pop_back();
    t->headers_done = false;
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->headers_done = true;
  // Cannot wrap: the body is never let past max_body. With a limit of 10 and 8 bytes held, a chunk
  // of 5 adds 2 and ends the transfer.
  size_t room = t->max_body - t->body.size();
  if (len > room) {
    t->body.append(data, room);
    t->over_limit = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, len);
  return len;
}

// "HTTP/1.1 404 Not Found" -> "404 Not Found"
std::string status_text(const std::string& status_line, long status) {
  auto sp = status_line.find(' ');
  if (sp != std::string::npos && sp + 1 < status_line.size()) return status_line.substr(sp + 1);
  return std::to_string(status);
}

}  // namespace

UpdateAgent update_agent(std::chrono::milliseconds timeout, std::string extra_ca_file) {
  return UpdateAgent(AgentSettings{timeout, std::move(extra_ca_file)});
}

HttpResult UpdateAgent::get(const std::string& url, size_t max_body) const {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return HttpFailure{HttpFailure::Stage::request, 0, "the HTTP client could not be set up"};
  Transfer t;
  t.max_body = max_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  // Keeps libcurl from using signals for time-outs, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The updater goes to the site directly: proxies named in the environment
  // (https_proxy, ALL_PROXY and the rest) are not used.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings_.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, settings_.extra_ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Comes before the test of rc, because on_body's 0 makes libcurl report a write error although
  // the cut was intended.
  if (t.over_limit) return HttpResponse{status, std::move(t.body), true};
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Once the status and headers are in, a failure is one of reading the body.
    bool answered = status != 0 && t.headers_done;
    // A broken body under an error status falls through, so the status is reported instead.
    if (answered && status < 400) return HttpFailure{HttpFailure::Stage::read, status, text};
    if (!answered) return HttpFailure{HttpFailure::Stage::request, 0, text};
  }
  if (status >= 400)
    return HttpFailure{HttpFailure::Stage::request, status, "HTTP status " + status_text(t.status_line, status)};
  return HttpResponse{status, std::move(t.body), false};
}

}  // namespace updates
