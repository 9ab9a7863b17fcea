/*
 * Builds the JSON bodies of the signalling protocol, posts them with libcurl and reads the
 * replies. signal_post carries every request here: it reuses the client's curl handle, follows
 * redirects itself so that posts stay on one origin, holds one deadline over all hops, and turns
 * failures into one-line texts. heartbeat_loop makes its own client and posts until the running
 * flag is cleared or a post fails. A HeartbeatWaker cuts its sleep short, and the flag must be
 * cleared before the wake.
 */
#include "tamarin/signal.h"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/replaceable.h"
#include "base/text.h"

namespace tamarin {

namespace {

constexpr const char* kEndpoint = "/api/rooms/game-capture";
constexpr size_t kMaxBody = 10 * 1024 * 1024;
constexpr size_t kMaxSiteText = 512;
constexpr int kMaxRedirects = 5;

// Copied into each client when it is made, so a later change does not reach existing clients.
base::Replaceable<HttpSettings> g_settings;

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Body {
  std::string bytes;
  bool too_long = false;
};

// Returning less than len makes libcurl fail with CURLE_WRITE_ERROR; too_long tells that case from
// other write errors. The check comes before the append, so a body of exactly 10 MiB still passes
// and nothing larger is stored.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t len = size * n;
  if (body->bytes.size() + len > kMaxBody) {
    body->too_long = true;
    return 0;  // stops the transfer
  }
  body->bytes.append(data, len);
  return len;
}

// scheme://host[:port] of a URL, lower-cased; empty when it has none.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // CURLU_DEFAULT_PORT fills in the scheme's port, so an https address with and without :443
    // compares equal.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (scheme && host) out = base::to_lower_ascii(std::string(scheme) + "://" + host + ":" + (port ? port : ""));
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

}  // namespace

std::string site_text(std::string_view s) { return base::sanitize_line(s, kMaxSiteText); }

// Owns the curl handle. Copies of a client share it, and libcurl forbids using one handle from two
// threads at the same time.
struct SignalClient::Agent {
  CURL* easy = nullptr;
  HttpSettings settings;
  ~Agent() {
    if (easy) curl_easy_cleanup(easy);
  }
};

void set_default_http_settings(HttpSettings settings) { (void)g_settings.replace(std::move(settings)); }

HttpSettings default_http_settings() { return g_settings.get(); }

SignalClient new_signal_client(std::string origin) {
  global_init();
  SignalClient c;
  c.origin = std::move(origin);
  c.agent = std::make_shared<SignalClient::Agent>();
  c.agent->easy = curl_easy_init();
  c.agent->settings = default_http_settings();
  return c;
}

base::Result<base::json::Json> signal_post(SignalClient& client, const base::json::Json& body) {
  CURL* easy = client.agent ? client.agent->easy : nullptr;
  if (!easy) return base::Error("the HTTP client could not be made");
  const HttpSettings& settings = client.agent->settings;
  // nlohmann's object keeps its keys sorted by byte, so the compact dump is the wire form.
  const std::string text = base::json::compact(body);
  std::string url = client.origin + kEndpoint;
  // Taken once from the first URL, so a chain of redirects cannot move the reference along.
  const std::string site = origin_of(url);
  // The deadline covers the whole request, redirects included; libcurl's own
  // limit is per transfer, so each hop gets what is left of it.
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + settings.deadline;

  for (int hop = 0;; ++hop) {
    // Rounded up, because libcurl reads a timeout of 0 as no limit: 0.4 ms left becomes 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      const auto spent =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      return base::Error(base::format("Operation timed out after %lld milliseconds with 0 bytes received",
                                      static_cast<long long>(spent.count())));
    }
    // Clears the last hop's options, which point at locals that no longer exist; the handle keeps
    // its open connections.
    curl_easy_reset(easy);
    Body reply;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy this buffer, so text has to live until the transfer ends.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");  // never a proxy from the environment
    // Redirects are handled below, where the origin is checked and the same body is posted again.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (settings.extra_ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, settings.extra_ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(headers);
    long status = 0;
    // Stays 0 when no status line arrived, which separates a failed connection from a broken
    // answer.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);

    auto client_text = [&](CURLcode code) {
      std::string msg = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
      return site_text(base::trim(msg));
    };

    // An oversized body is not a transport failure; the status decides below. A 500 gives "500: no
    // body", a 200 the size error.
    if (rc != CURLE_OK && !(reply.too_long && rc == CURLE_WRITE_ERROR)) {
      // A status line arrived but the body did not.
      if (status >= 400) return base::Error(std::to_string(status) + ": no body");
      if (status > 0) return base::Error("unreadable answer: " + client_text(rc));
      return base::Error(client_text(rc));
    }

    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
      if (location) {
        // hop starts at 0, so five redirects are followed and the sixth, at hop 5, is refused.
        if (hop + 1 > kMaxRedirects) return base::Error("Number of redirects hit maximum amount");
        // location belongs to the handle and is lost at the next reset, so it is copied.
        std::string next = location;
        // The posts carry the pass and the lease: they stay on the site's own origin.
        if (origin_of(next) != site) return base::Error("the site redirected the request to another address");
        url = next;
        continue;
      }
    }

    if (status >= 400) {
      if (reply.too_long) return base::Error(std::to_string(status) + ": no body");
      std::string body_text = base::sanitize_line(base::trim(reply.bytes), kMaxBody);
      // sanitize_line also replaced line breaks; trim once more after it.
      std::string shown = site_text(base::trim(body_text));
      return base::Error(std::to_string(status) + ": " + shown);
    }
    if (reply.too_long) return base::Error("unreadable answer: the answer is larger than 10 MiB");
    try {
      // An empty body or text after the value throws as well and ends as an unreadable answer.
      return base::json::Json::parse(reply.bytes);
    } catch (const base::json::Json::exception& e) {
      return base::Error("unreadable answer: " + site_text(e.what()));
    }
  }
}

base::Result<std::string> reply_string(const base::json::Json& reply, const std::string& name) {
  if (reply.is_object()) {
    auto it = reply.find(name);
    if (it != reply.end() && it->is_string()) return it->get<std::string>();
  }
  return base::Error("no " + name + " in the answer");
}

namespace {
// Takes only non-negative integers: 7 is read, while 5.0, -3 and "5" give the fallback.
uint64_t count_or(const base::json::Json& reply, const char* name, uint64_t fallback) {
  if (!reply.is_object()) return fallback;
  auto it = reply.find(name);
  if (it == reply.end()) return fallback;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return fallback;
}
}  // namespace

base::Result<Redemption> read_redemption(const base::json::Json& reply) {
  Redemption r;
  // The order of these reads decides which missing field the error names.
  BT_TRY(r.lease, reply_string(reply, "lease"));
  BT_TRY(r.publishId, reply_string(reply, "publishId"));
  BT_TRY(r.roomId, reply_string(reply, "roomId"));
  r.expiresInSeconds = count_or(reply, "expiresInSeconds", 0);
  // Only an absent or unusable count becomes 5; a 0 from the site stays 0, and heartbeat_loop
  // raises it to 1.
  r.heartbeatSeconds = count_or(reply, "heartbeatSeconds", 5);
  return r;
}

using base::json::Json;

Json redeem_body(const std::string& pass) { return Json{{"op", "redeem"}, {"pass", pass}}; }

Json create_body(const std::string& lease, const std::string& offer_sdp) {
  return Json{{"lease", lease}, {"offer", Json{{"sdp", offer_sdp}, {"type", "offer"}}}, {"op", "create"}};
}

Json publish_body(const std::string& lease, const std::string& offer_sdp, const std::string& video_mid,
                  const std::string& audio_mid) {
  Json tracks = Json::array();
  tracks.push_back(Json{{"kind", "video"}, {"mid", video_mid}});
  tracks.push_back(Json{{"kind", "audio"}, {"mid", audio_mid}});
  return Json{
      {"lease", lease}, {"offer", Json{{"sdp", offer_sdp}, {"type", "offer"}}}, {"op", "publish"}, {"tracks", tracks}};
}

Json heartbeat_body(const std::string& lease) { return Json{{"lease", lease}, {"op", "heartbeat"}}; }
Json stop_body(const std::string& lease) { return Json{{"lease", lease}, {"op", "stop"}}; }

// The outcome is dropped, yet the call still blocks until an answer, an error or the deadline.
void send_stop(SignalClient& client, const std::string& lease) { (void)signal_post(client, stop_body(lease)); }

struct HeartbeatWaker::State {
  std::mutex mutex;
  std::condition_variable cv;
  // Never set back, so a wake that comes before the sleep still ends it, and each later sleep
  // returns at once.
  bool woken = false;
};

std::shared_ptr<HeartbeatWaker::State> HeartbeatWaker::make() { return std::make_shared<State>(); }

void HeartbeatWaker::wake() {
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->woken = true;
  }
  state_->cv.notify_all();
}

void HeartbeatWaker::sleep_for(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> g(state_->mutex);
  state_->cv.wait_for(g, d, [this] { return state_->woken; });
}

void heartbeat_loop(HeartbeatJob job, HeartbeatWaker waker, std::chrono::milliseconds second) {
  SignalClient client = new_signal_client(job.origin);
  // 0 becomes 1, so the loop does not post without a pause, and a huge value is cut to
  // kMaxHeartbeatSeconds.
  uint64_t interval = job.interval_seconds == 0 ? 1 : std::min(job.interval_seconds, kMaxHeartbeatSeconds);
  for (;;) {
    if (!job.heartbeat_running->load(std::memory_order_acquire)) return;
    waker.sleep_for(second * static_cast<int64_t>(interval));
    // Checked again because the flag may have been cleared during the sleep, and then no further
    // beat may go out.
    if (!job.heartbeat_running->load(std::memory_order_acquire)) return;
    auto reply = signal_post(client, heartbeat_body(job.lease));
    if (!reply.ok()) {
      if (job.log) job.log("  heartbeat refused: " + reply.error().message);
      // One failure ends the loop; there is no retry.
      return;
    }
  }
}

}  // namespace tamarin
