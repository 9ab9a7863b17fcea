/*
 * Joins a loaded application state to fake services and runs page commands against it through
 * invoke_handler. Tests adjust the shared fakes or the state directly, then send a command by name
 * and read what its responder recorded.
 */
#pragma once
// An application state for tests: folders in the test's own temporary folder,
// a manual clock, fixed process facts and the shell's headless fake.

#include <memory>

#include "base/clock.h"
#include "commands/app_state.h"
#include "commands/dispatch.h"
#include "platform/fake/folders.h"
#include "platform/fake/process.h"
#include "shell/fake.h"
#include "testsupport/support.h"

namespace commands::testing {

inline constexpr int64_t kTestEpochMs = 1'700'000'000'000;

struct Fixture {
  testsupport::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kTestEpochMs);
  std::shared_ptr<platform::fake::FakeFolders> folders = std::make_shared<platform::fake::FakeFolders>();
  std::shared_ptr<platform::fake::FakeProcess> process = std::make_shared<platform::fake::FakeProcess>();
  // Read afresh on each preview request, so a test may set or clear it after the state is loaded;
  // empty means no frame.
  std::optional<PreviewFrame> preview;
  std::shared_ptr<shell::fake::FakeApp> app = shell::fake::FakeApp::create();
  std::shared_ptr<AppState> state;
  std::shared_ptr<shell::fake::FakeWindow> main_window;

  Fixture() {
    main_window = app->add_window("main");
    // The folders must be set before make_state(), which passes them to AppState::load.
    folders->roaming = dir / "config";
    folders->temporary = dir / "tmp";
    state = make_state();
    app->manage<AppState>(state);
  }

  // Each call loads a new state over the same clock, folders and process, so a test can load again
  // from what an earlier state left on disk.
  std::shared_ptr<AppState> make_state() {
    Services s;
    s.clock = clock;
    s.folders = folders;
    s.process = process;
    // Captures this, so the fixture must stay in place and outlive each state made from it.
    s.preview = [this] { return preview; };
    return AppState::load("https://brighttarn.app", s);
  }

  struct Call {
    bool handled = false;
    std::shared_ptr<shell::fake::FakeResponder> responder;
  };

  // A string payload goes out as a raw call, a JSON payload as an ordinary one. A command may
  // answer from another thread, so the responder can still be empty on return.
  Call invoke(const std::string& command,
              std::variant<base::json::Json, std::string> payload = base::json::Json::object()) {
    auto c = std::holds_alternative<std::string>(payload)
                 ? app->make_raw_call(command, std::get<std::string>(payload))
                 : app->make_call(command, std::get<base::json::Json>(payload));
    Call out;
    out.handled = invoke_handler(c.call);
    out.responder = c.responder;
    return out;
  }

  // Runs a call that must resolve; returns the resolved JSON text.
  std::string resolved(const std::string& command, base::json::Json payload = base::json::Json::object()) {
    auto c = invoke(command, std::move(payload));
    // Does not wait for late answers. A mismatch returns marker text instead of failing, so the
    // test's own comparison prints what came back.
    if (!c.handled || !c.responder->resolved()) return "<not resolved: " + c.responder->value().value_or("") + ">";
    return *c.responder->value();
  }
  // Runs a call that must reject; returns the rejection as its string value.
  std::string rejected(const std::string& command, base::json::Json payload = base::json::Json::object()) {
    auto c = invoke(command, std::move(payload));
    if (!c.handled || !c.responder->rejected()) return "<not rejected: " + c.responder->value().value_or("") + ">";
    // Parsing removes the JSON quotes, so tests compare the bare message.
    auto v = c.responder->json();
    return v.is_string() ? v.get<std::string>() : "<not a string: " + *c.responder->value() + ">";
  }
};

}  // namespace commands::testing
