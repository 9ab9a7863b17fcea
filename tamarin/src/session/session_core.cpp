#include "tamarin/src/session/session_core.h"

#include "tamarin/src/session/session_steps.h"

namespace tamarin::session {

namespace steps {

namespace {

// Resets keep-awake on every way out, unwinding included.
class KeepAwake {
 public:
  explicit KeepAwake(std::shared_ptr<platform::power::Power> p) : power_(std::move(p)) {
    power_->SetThreadExecutionState(platform::power::kKeepAwake);
  }
  ~KeepAwake() { power_->SetThreadExecutionState(platform::power::kReleaseAwake); }
  KeepAwake(const KeepAwake&) = delete;
  KeepAwake& operator=(const KeepAwake&) = delete;

 private:
  std::shared_ptr<platform::power::Power> power_;
};

}  // namespace

bool Session::run() {
  // Media Foundation has nothing to start here, so it cannot fail.
  KeepAwake awake(sv_.power ? sv_.power : platform::power::system_power());
  bool failed = start();
  release();
  return failed;
}

// Everything up to the end; the failed flag.
bool Session::start() {
  if (req_.pass.empty()) {
    log("\n  No code, so there is no Tarn to stream into.\n");
    return true;
  }
  client_ = new_signal_client(req_.site_origin);
  if (!redeem()) return true;
  log("  tarn    : " + site_text(redemption_.roomId));
  log("  run     : " + site_text(redemption_.publishId));
  if (req_.tarn_id && *req_.tarn_id != redemption_.roomId) {
    log("  the pass was for a different Tarn than the one you pressed Stream in; not streaming");
    post_stop();
    return true;
  }
  status_.write([&](Snapshot& s) {
    s.room_id = redemption_.roomId;
    s.publish_id = redemption_.publishId;
  });

  watchdog_.start(log_, media::WatchdogTiming{sv_.timing.watchdog_tick, sv_.timing.watchdog_report_after});
  if (!start_capture()) {
    watchdog_.finish();
    return true;
  }
  if (!negotiate()) return true;
  start_side_threads();
  if (!hand_off()) return true;
  return go_live();
}

// Releases what the session built, in an order that lets nothing run on
// something already gone. Threads that were not waited for are told to end.
void Session::release() {
  stop_side_threads();
  stop_producer();
  if (producer_thread_.valid()) (void)producer_thread_.join();
  // The reader has ended: the device can be let go so it opens again later.
  device_.reset();
  close_window_capture();
  watchdog_.finish();
  encoder_.reset();
  choice_.reset();
  pool_.reset();
  stack_.reset();
}

}  // namespace steps

bool run_session_core(SessionPlan plan, LogSink log, std::shared_ptr<std::atomic<bool>> running, StatusCell status,
                      std::function<void()> started, const SessionServices& services) {
  steps::Session s(std::move(plan), std::move(log), std::move(running), std::move(status), std::move(started),
                   services);
  return s.run();
}

}  // namespace tamarin::session
