#pragma once
// Starting and stopping the stream from the shell's side, and the wait for the
// stream thread when the application exits.

#include <chrono>
#include <memory>

#include "base/result.h"
#include "commands/app_state.h"
#include "commands/sources_command.h"
#include "commands/start_args.h"
#include "commands/stream_status.h"
#include "shell/shell.h"
#include "tamarin/stream_thread.h"

namespace commands {

inline constexpr const char* kNotATarn = "that is not a Tarn";
inline constexpr const char* kBadPass = "the stream pass was not the shape the server issues; ask for a new one";
inline constexpr const char* kEnginePoisoned = "the engine lock is poisoned";
inline constexpr const char* kAlreadyRunning = "a stream is already running; stop it first";
inline constexpr const char* kThreadFailed = "could not start the stream thread: ";
inline constexpr const char* kStopAsked = "Stop asked. Teardown continues on the stream thread.";
inline constexpr const char* kStreamThreadName = "brighttarn-stream";

// What a start needs besides the application state: the source lookups and the
// engine the stream thread runs. Tests replace them.
struct StreamStartServices {
  SourceServices sources = default_source_services();
  tamarin::StreamThreadServices engine = default_engine_services();
  static tamarin::StreamThreadServices default_engine_services();
};

// Page commands that start and stop the stream.
base::Result<StreamStatus> desktop_start_stream(std::shared_ptr<shell::AppHandle> app, AppState& state, StartArgs args);
base::Result<StreamStatus> desktop_start_stream(std::shared_ptr<shell::AppHandle> app, AppState& state, StartArgs args,
                                                const StreamStartServices& services);
base::Result<StreamStatus> desktop_stop_stream(AppState& state);

// Page command: the current StreamStatus.
StreamStatus desktop_stream_status(AppState& state);

// True for 1 to 64 bytes of ASCII letters, digits, "_" and "-".
bool is_tarn_id(std::string_view id);
// True for exactly 43 bytes of the same alphabet.
bool is_stream_pass(std::string_view pass);

// Asks a running stream to stop and notes it in the log.
base::Status stop_stream(StreamController& stream);
// Clears the running flag and marks the status stopping.
base::Status request_stream_stop(StreamController& stream);
// Joins the stream thread when it has finished; true when it ended normally.
bool join_finished_stream(StreamController& stream);

// On the application's exit: asks the stream to stop and waits for its thread,
// polling every 15 ms, until more than two whole seconds have passed.
void wait_for_stream_at_exit(StreamController& stream, std::chrono::milliseconds poll = std::chrono::milliseconds(15),
                             std::chrono::seconds limit = std::chrono::seconds(2));

// The build text the engine reports: "desktop-" + version + "-" + commit.
std::string stream_build_text();

}  // namespace commands
