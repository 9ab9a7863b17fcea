#pragma once
// The updater's HTTP client: libcurl with the system's CA store, a whole-request
// time-out, redirects not followed, proxies from the environment, no user agent
// of its own, HTTPS only.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

namespace updates {

struct AgentSettings {
  std::chrono::milliseconds timeout{8000};
  // Tests only: a CA file trusted besides the system's store. TLS checks stay on.
  std::string extra_ca_file;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The body was cut at the reader's limit: the server sent more.
  bool over_limit = false;
};

struct HttpFailure {
  enum class Stage {
    request,  // no answer: connection, name, TLS, time-out before the status, or an error status
    read,     // the answer arrived but its body did not
  };
  Stage stage = Stage::request;
  long status = 0;  // the error status, when that is the failure
  std::string text;
};

using HttpResult = std::variant<HttpResponse, HttpFailure>;

class UpdateAgent {
 public:
  explicit UpdateAgent(AgentSettings settings) : settings_(std::move(settings)) {}
  // GET url; the body is read into memory up to max_body bytes. A status of 400
  // or more is a request failure; any other status is an answer (a redirect is
  // answered, not followed).
  HttpResult get(const std::string& url, size_t max_body) const;

 private:
  AgentSettings settings_;
};

// The client for one purpose: `seconds` as its time-out.
UpdateAgent update_agent(std::chrono::milliseconds timeout, std::string extra_ca_file = {});

}  // namespace updates
