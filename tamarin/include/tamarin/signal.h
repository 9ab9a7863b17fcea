#pragma once
// The client of the site's stream endpoint: redeem, create, publish, heartbeat and stop,
// each an HTTPS POST of a small JSON operation to <origin>/api/rooms/game-capture.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace tamarin {

// How the agent reaches the site. Tests add their own CA; TLS is always verified.
struct HttpSettings {
  std::chrono::milliseconds deadline{5000};  // the whole request
  std::optional<std::string> extra_ca_file;  // a CA bundle trusted instead of the system store
};

// Process-wide default for every new SignalClient (tests point it at their CA).
void set_default_http_settings(HttpSettings settings);
HttpSettings default_http_settings();

struct SignalClient {
  std::string origin;  // exactly as received; no slash added or removed
  struct Agent;
  std::shared_ptr<Agent> agent;  // keeps its idle connection between posts
};

SignalClient new_signal_client(std::string origin);

// Posts body (written compactly, keys in ascending order) and returns the reply's JSON.
base::Result<base::json::Json> signal_post(SignalClient& client, const base::json::Json& body);

// Text from the site made safe for report lines: cut to 512 bytes and cleaned
// (line breaks and other control characters become spaces).
std::string site_text(std::string_view s);

// The top-level text field `name`, or "no <name> in the answer".
base::Result<std::string> reply_string(const base::json::Json& reply, const std::string& name);

struct Redemption {
  std::string lease;
  std::string publishId;
  std::string roomId;
  uint64_t expiresInSeconds = 0;
  uint64_t heartbeatSeconds = 5;
};

// Reads the redeem reply: lease, publishId, roomId (required, in this order), then
// the two optional counts.
base::Result<Redemption> read_redemption(const base::json::Json& reply);

// The operation bodies.
base::json::Json redeem_body(const std::string& pass);
base::json::Json create_body(const std::string& lease, const std::string& offer_sdp);
base::json::Json publish_body(const std::string& lease, const std::string& offer_sdp, const std::string& video_mid,
                              const std::string& audio_mid);
base::json::Json heartbeat_body(const std::string& lease);
base::json::Json stop_body(const std::string& lease);

// Posts stop; a failure is not reported.
void send_stop(SignalClient& client, const std::string& lease);

using LineSink = std::function<void(std::string)>;

// The longest interval the site may ask for; longer ones are cut to this.
constexpr uint64_t kMaxHeartbeatSeconds = 300;

struct HeartbeatJob {
  std::string origin;
  std::string lease;
  std::shared_ptr<std::atomic<bool>> heartbeat_running;
  LineSink log;
  uint64_t interval_seconds = 5;  // 0 is read as 1, more than 300 as 300
};

// Wakes the heartbeat thread early when its flag is cleared.
class HeartbeatWaker {
 public:
  void wake();
  // Sleeps up to d; returns early after wake().
  void sleep_for(std::chrono::milliseconds d);

 private:
  struct State;
  std::shared_ptr<State> state_ = make();
  static std::shared_ptr<State> make();
};

// The heartbeat thread's body. `waker` lets teardown end its sleep at once;
// `second` is the length of one interval second (shorter in tests).
void heartbeat_loop(HeartbeatJob job, HeartbeatWaker waker = {},
                    std::chrono::milliseconds second = std::chrono::milliseconds(1000));

}  // namespace tamarin
