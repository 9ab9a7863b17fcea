#include "tamarin/session.h"

#include <variant>

#include "tamarin/src/session/session_core.h"

namespace tamarin {

namespace {

session::SessionPlan plan_of(SessionRequest& req) {
  session::SessionPlan p;
  p.source_label = std::move(req.source_label);
  p.pass = std::move(req.pass);
  p.site_origin = std::move(req.site_origin);
  p.build = std::move(req.build);
  p.tarn_id = std::move(req.tarn_id);
  p.audio_source = req.audio_source;
  if (auto* w = std::get_if<WindowInfo>(&req.source)) {
    p.kind = session::SourceKind::Window;
    p.window = static_cast<uint64_t>(w->hwnd);
    p.game_pid = w->pid;
  } else if (auto* d = std::get_if<DeviceInfo>(&req.source)) {
    p.kind = session::SourceKind::Device;
    p.device_name = d->name;
    p.activate = d->activate;
  } else {
    p.kind = session::SourceKind::Pattern;
  }
  return p;
}

}  // namespace

bool run_session(SessionRequest request, LastLineSink log, RunningFlag running, StatusCell status,
                 StartedCallback started, const SessionServices& services) {
  return session::run_session_core(plan_of(request), log.sink(), std::move(running), std::move(status),
                                   std::move(started), services);
}

std::function<bool(SessionRequest, LastLineSink, RunningFlag, StatusCell, StartedCallback)> session_runner(
    SessionServices services) {
  auto sv = std::make_shared<SessionServices>(std::move(services));
  return [sv](SessionRequest req, LastLineSink log, RunningFlag running, StatusCell status, StartedCallback started) {
    return run_session(std::move(req), std::move(log), std::move(running), std::move(status), std::move(started), *sv);
  };
}

}  // namespace tamarin
