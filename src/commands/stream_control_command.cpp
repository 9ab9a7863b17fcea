#include "commands/stream_control_command.h"

#include <thread>

#include "app/identity.h"
#include "commands/receivers_command.h"
#include "config/app_config.h"
#include "tamarin/media/adapters.h"
#include "tamarin/session.h"

namespace commands {

// Tarn ids and passes use the same alphabet as viewer ids.
bool is_tarn_id(std::string_view id) { return is_plain_id(id); }
bool is_stream_pass(std::string_view pass) { return pass.size() == 43 && is_plain_id(pass); }

std::string stream_build_text() {
  auto identity = app::build_identity("");
  return "desktop-" + std::string(config::kVersion) + "-" + identity.commit;
}

tamarin::StreamThreadServices StreamStartServices::default_engine_services() {
  tamarin::SessionServices session;
  // A stream that takes the NVIDIA path writes the graphics preference again, into
  // the registry file under the settings folder.
  session.prefer_nvidia_gpu = [] {
    return tamarin::media::prefer_nvidia_gpu(settings_folder(*platform::system_folders()).path);
  };
  tamarin::StreamThreadServices services;
  services.run_session = tamarin::session_runner(std::move(session));
  // A capture card is paired with its sound input among the server's inputs.
  services.list_sound_inputs = [] { return tamarin::list_sound_inputs(); };
  return services;
}

base::Result<StreamStatus> desktop_start_stream(std::shared_ptr<shell::AppHandle> app, AppState& state,
                                                StartArgs args) {
  return desktop_start_stream(std::move(app), state, std::move(args), StreamStartServices{});
}

base::Result<StreamStatus> desktop_start_stream(std::shared_ptr<shell::AppHandle> app, AppState& state, StartArgs args,
                                                const StreamStartServices& services) {
  // 1-3. The shapes of what the page sent.
  if (!is_tarn_id(args.tarn_id)) return base::Error(kNotATarn);
  if (!is_stream_pass(args.pass)) return base::Error(kBadPass);
  auto choice = parse_source_id(args.source_id);
  if (!choice.ok()) return choice.error();
  // 4. The source must exist now; the stream thread looks it up again.
  {
    auto found = resolve_source(*choice, services.sources);
    if (!found.ok()) return found.error();
  }
  // 5. Prepare without touching shared state.
  SourceChoice kept = *choice;
  SourceServices lookups = services.sources;
  tamarin::SourceResolver resolve_again = [kept, lookups]() { return resolve_source(kept, lookups); };
  tamarin::StartedCallback started = [app]() {
    if (app) (void)app->emit("stream_started", "null");
  };
  std::string origin = state.site_origin;
  std::string build = stream_build_text();

  StreamController& stream = state.stream;
  // 6. A finished stream leaves the slot.
  join_finished_stream(stream);

  // 7. The engine lock, held to the end of the start (and released before the answer).
  {
    auto slot = stream.session.lock();
    if (slot.poisoned()) return base::Error(kEnginePoisoned);
    if (slot->has_value()) return base::Error(kAlreadyRunning);

    // 8-9. A fresh window of readings and an empty log.
    {
      auto receivers = stream.receivers.lock();
      if (!receivers.poisoned()) receivers->clear();
    }
    stream.log.clear();

    // 10. The sink, the ids and the running flag.
    tamarin::LogSink sink = tamarin::new_log_sink(stream.log);
    auto running = std::make_shared<std::atomic<bool>>(true);

    // 11. A fresh record in phase opening.
    stream.status.write([](tamarin::Snapshot& s) {
      s = tamarin::Snapshot{};
      s.phase = tamarin::Phase::opening;
    });

    // 12. The stream thread.
    tamarin::StreamThreadInput input;
    input.pass = std::move(args.pass);
    input.site_origin = std::move(origin);
    input.tarn_id = args.tarn_id;
    input.build = std::move(build);
    input.resolver = std::move(resolve_again);
    input.log = sink;
    input.status = stream.status;
    input.started = std::move(started);
    input.running = running;
    tamarin::StreamThreadServices engine = services.engine;
    auto thread = base::spawn(kStreamThreadName, 2 << 20, [input = std::move(input), engine]() mutable {
      (void)tamarin::run_stream_thread(std::move(input), engine);
    });
    if (!thread.ok()) {
      const std::string reason = kThreadFailed + thread.error().message;
      // No thread will close the record: close it here rather than leave it opening for ever.
      stream.status.write([&](tamarin::Snapshot& s) {
        s.phase = tamarin::Phase::stopped;
        s.failed = true;
        s.stopped_because = reason;
      });
      return base::Error(reason);
    }

    // 13. The session.
    StreamSession session;
    session.tarn_id = args.tarn_id;
    session.source_id = args.source_id;
    session.running = running;
    session.thread = std::move(thread).value();
    *slot = std::move(session);
  }
  // 14. The answer.
  return build_stream_status(stream);
}

base::Result<StreamStatus> desktop_stop_stream(AppState& state) {
  if (auto s = stop_stream(state.stream); !s.ok()) return s.error();
  return build_stream_status(state.stream);
}

base::Status stop_stream(StreamController& stream) {
  bool had_session = false;
  {
    auto slot = stream.session.lock();
    had_session = !slot.poisoned() && slot->has_value();
  }
  if (auto s = request_stream_stop(stream); !s.ok()) return s;
  if (had_session) tamarin::push_log_line(stream.log, kStopAsked);
  return {};
}

base::Status request_stream_stop(StreamController& stream) {
  {
    auto slot = stream.session.lock();
    if (slot.poisoned()) return base::Error(kEnginePoisoned);
    if (!slot->has_value()) return {};
    (void)(*slot)->running->exchange(false);
  }
  stream.status.write([](tamarin::Snapshot& s) {
    if (s.phase != tamarin::Phase::stopped) s.phase = tamarin::Phase::stopping;
  });
  return {};
}

bool join_finished_stream(StreamController& stream) {
  std::optional<StreamSession> taken;
  {
    auto slot = stream.session.lock();
    if (slot.poisoned() || !slot->has_value()) return false;
    auto& session = **slot;
    if (session.thread && !session.thread->is_finished()) return false;
    taken = std::move(*slot);
    slot->reset();
  }
  if (!taken->thread) return false;
  auto failure = taken->thread->join();
  bool normal = !failure.has_value();
  {
    auto outcome = stream.last_outcome.lock();
    if (!outcome.poisoned()) *outcome = StreamOutcome{normal, 0};
  }
  return normal;
}

void wait_for_stream_at_exit(StreamController& stream, std::chrono::milliseconds poll, std::chrono::seconds limit) {
  (void)request_stream_stop(stream);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (join_finished_stream(stream)) return;
    bool still_running = false;
    {
      auto slot = stream.session.lock();
      still_running = !slot.poisoned() && slot->has_value() && (*slot)->thread && !(*slot)->thread->is_finished();
    }
    if (!still_running) {
      join_finished_stream(stream);
      return;
    }
    auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (whole_seconds > limit) return;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace commands
