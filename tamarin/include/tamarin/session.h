#pragma once
// One whole stream on the stream thread: keep-awake, the pass redeemed and the
// room checked, the encoder chosen and proven, capture started and its first
// frame seen, the connection negotiated through the site, go-live, the frame
// loop, and teardown with the final report.

#include <functional>

#include "tamarin/session_services.h"
#include "tamarin/stream_thread.h"

namespace tamarin {

// Returns the failed flag: true when the session failed before going live or
// after its own teardown (which closed the status record itself), false when
// the stop was asked for before go-live.
bool run_session(SessionRequest request, LastLineSink log, RunningFlag running, StatusCell status,
                 StartedCallback started, const SessionServices& services = {});

// The stream thread's `run_session` over these services.
std::function<bool(SessionRequest, LastLineSink, RunningFlag, StatusCell, StartedCallback)> session_runner(
    SessionServices services = {});

}  // namespace tamarin
