// The process loopback's activation: it completes on a thread of its own,
// which connects to the sound server and makes the loopback client.

#include <mutex>
#include <thread>

#include "platform/linux/audio_pulse_core.h"

namespace platform::audio::pulse {

namespace {

// The activation's state, shared with the thread that connects.
struct ActivationState {
  // Guards the three fields below. The connecting thread fills client or result before it sets
  // completed, so whoever sees completed under the lock sees the final outcome.
  std::mutex m;
  bool completed = false;
  Hr result;
  std::shared_ptr<AudioClient> client;
};

class LoopbackActivation final : public ActivateOperation {
 public:
  explicit LoopbackActivation(std::shared_ptr<ActivationState> s) : s_(std::move(s)) {}
  ActivateResult get_activate_result() override {
    std::lock_guard lock(s_->m);
    ActivateResult r;
    if (!s_->completed) {
      // Asking too early is reported in call, while a failed connection is reported in activate,
      // so the caller can tell the two apart.
      r.call = Hr(E_ILLEGAL_METHOD_CALL, "the activation has not completed");
      return r;
    }
    r.activate = s_->result;
    r.client = s_->client;
    return r;
  }

 private:
  std::shared_ptr<ActivationState> s_;
};

}  // namespace

Outcome<std::shared_ptr<ActivateOperation>> activate_process_loopback(
    const std::string& path, const ActivationParams& params, std::shared_ptr<ActivateCompletionHandler> handler,
    std::shared_ptr<const base::Clock> clock, Notes notes) {
  // Bad arguments are answered at once: no thread starts and the handler is not called.
  if (path != kProcessLoopbackPath) return {Hr(E_INVALIDARG, "that device path is not process loopback"), nullptr};
  if (params.activation_type != AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK ||
      params.loopback_mode != PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE || params.target_process_id == 0)
    return {Hr(E_INVALIDARG, "only a process tree's own sound can be captured"), nullptr};
  // The detached thread and the returned operation each hold the state, so either may finish
  // first.
  auto state = std::make_shared<ActivationState>();
  uint32_t target = params.target_process_id;
  std::thread([state, handler, target, clock, notes] {
    auto conn = Connection::open("BrightTarn game sound", notes);
    {
      std::lock_guard lock(state->m);
      if (conn.ok())
        state->client = make_loopback_client(conn.value, target, clock);
      else
        state->result = conn.status;
      state->completed = true;
    }
    // Called after the lock is released, because the handler may ask for the result at once and
    // get_activate_result takes the same mutex.
    if (handler) handler->activate_completed();
  }).detach();
  return {Hr::ok(), std::make_shared<LoopbackActivation>(state)};
}

}  // namespace platform::audio::pulse
