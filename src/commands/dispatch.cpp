/*
 * Turns a page call into an answer: invoke_handler looks the name up in a table, runs that entry
 * and settles the call's responder from what the entry returns. An entry pulls what it needs out
 * of the call with the take_ helpers, and BT_TRY leaves it at the first failure, so the command
 * behind it does not run on incomplete input. The results are brought to one type, Answer, which
 * lets a single place write the JSON text and choose between resolve and reject. The update check
 * departs from this path: it takes the responder with it and answers later.
 */
#include "commands/dispatch.h"

#include <exception>

#include "commands/app_state.h"
#include "commands/capabilities_command.h"
#include "commands/diagnostics.h"
#include "commands/identity_command.h"
#include "commands/performance.h"
#include "commands/receivers_command.h"
#include "commands/retry_site_command.h"
#include "commands/settings_commands.h"
#include "commands/sources_command.h"
#include "commands/start_args.h"
#include "commands/stream_control_command.h"
#include "commands/stream_status.h"
#include "commands/updates_command.h"

namespace commands {

using base::Error;
using base::Result;
using base::json::Json;
using base::json::Ordered;

std::string missing_argument_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " is missing required key `" + std::string(key) + "`";
}

std::string raw_payload_message(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " needs its argument `" + std::string(key) +
         "` from a JSON object, but the call carried raw bytes";
}

std::string invalid_arguments_message(std::string_view command, std::string_view key, std::string_view explanation) {
  return "invalid args `" + std::string(key) + "` for command " + std::string(command) + ": " +
         std::string(explanation);
}

std::string missing_state_message(std::string_view command) {
  return "command " + std::string(command) + " needs the argument `state`, but no application state is registered";
}

namespace {

// A command's answer: the JSON value to resolve with, or the sentence to reject with.
using Answer = Result<Ordered>;

// An error passes through with its sentence unchanged; a value goes to the to_json overload for
// its own type.
template <class T>
Answer json_of(Result<T> r) {
  if (!r.ok()) return r.error();
  return to_json(*r);
}

// For commands with nothing to report. Success becomes JSON null, so the page's call still
// resolves with a valid value.
Answer null_of(base::Status s) {
  if (!s.ok()) return s.error();
  return Ordered(nullptr);
}

// The result shares ownership of the application, which matters to a command that goes on working
// after the call has returned.
Result<std::shared_ptr<shell::AppHandle>> take_handle(const shell::InvokeCall& call) {
  if (!call.app) return Error("command " + call.command + " was called without an application");
  return call.app;
}

Result<std::shared_ptr<AppState>> take_state(const shell::InvokeCall& call) {
  // A call without an application and an application without a registered AppState both end in the
  // same message.
  auto state = call.app ? call.app->state<AppState>() : nullptr;
  if (!state) return Error(missing_state_message(call.command));
  return state;
}

// R describes its own JSON form through R::fields(). The checks go from the outside in, so the
// message names the first thing that is wrong: raw bytes, no such key, then a value that does not
// fit.
template <class R>
Result<R> take_arg(const shell::InvokeCall& call, std::string_view key) {
  // Has to come first: std::get<Json> below throws when the payload holds the string alternative.
  if (std::holds_alternative<std::string>(call.payload)) return Error(raw_payload_message(call.command, key));
  const Json& payload = std::get<Json>(call.payload);
  // An array or a bare value cannot hold a named key, so it is reported like an object that lacks
  // it.
  if (!payload.is_object()) return Error(missing_argument_message(call.command, key));
  auto it = payload.find(std::string(key));
  if (it == payload.end()) return Error(missing_argument_message(call.command, key));
  // Reads only the value under the key. For {"args": ["t"]} the reader sees ["t"]; other keys in
  // the payload are ignored.
  auto read = R::fields().read(*it);
  if (!read.ok()) return Error(invalid_arguments_message(call.command, key, read.error().message));
  return std::move(read).value();
}

using Run = Answer (*)(shell::InvokeCall&);

// The name views a string literal, and the lambdas capture nothing, which is what lets them
// convert to a plain function pointer.
struct Entry {
  std::string_view name;
  Run run;
};

// Each entry takes its arguments in the order handle, state, payload key, and
// stops at the first that cannot be taken.
const Entry kTable[] = {
    {"desktop_identity",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       return desktop_identity(*state);
     }},
    {"desktop_get_sources", [](shell::InvokeCall&) -> Answer { return desktop_get_sources(); }},
    {"desktop_start_stream",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto state, take_state(c));
       BT_TRY(auto args, take_arg<StartArgs>(c, "args"));
       return json_of(desktop_start_stream(app, *state, std::move(args)));
     }},
    {"desktop_stop_stream",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       return json_of(desktop_stop_stream(*state));
     }},
    {"desktop_stream_status",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       return to_json(desktop_stream_status(*state));
     }},
    {"desktop_preview_frame",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       auto frame = desktop_preview_frame(*state);
       // No picture is an ordinary answer, null, and not a rejection.
       return frame ? to_json(*frame) : Ordered(nullptr);
     }},
    {"desktop_get_media_diagnostics",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       return to_json(desktop_get_media_diagnostics(*state));
     }},
    {"desktop_get_capabilities",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       return desktop_get_capabilities(*state);
     }},
    {"desktop_report_receiver",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       BT_TRY(auto reading, take_arg<tamarin::ReceiverReading>(c, "reading"));
       auto r = desktop_report_receiver(*state, std::move(reading));
       if (!r.ok()) return r.error();
       // The result is a word such as "stored", sent as a bare JSON string with no object around
       // it.
       return Ordered(*r);
     }},
    {"desktop_get_settings",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto state, take_state(c));
       return to_json(desktop_get_settings(*state));
     }},
    {"desktop_set_settings",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto state, take_state(c));
       BT_TRY(auto next, take_arg<Settings>(c, "next"));
       return json_of(desktop_set_settings(*app, *state, next));
     }},
    {"desktop_notify",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto args, take_arg<NotifyArgs>(c, "args"));
       return null_of(desktop_notify(*app, std::move(args)));
     }},
    {"desktop_check_for_updates",
     [](shell::InvokeCall& c) -> Answer {
       // If the application or the state cannot be taken, the responder is still in the call and
       // the rejection goes out in the usual way.
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto state, take_state(c));
       // The check answers the call itself when it ends, off the main thread.
       desktop_check_for_updates(std::move(app), std::move(state), std::move(c.responder));
       // Only satisfies the return type. The responder has been moved out by now, so
       // invoke_handler stops before this null could be sent.
       return Ordered(nullptr);
     }},
    {"desktop_lightweight_measure",
     [](shell::InvokeCall&) -> Answer { return to_json(desktop_lightweight_measure()); }},
    {"desktop_retry_site",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto state, take_state(c));
       return null_of(desktop_retry_site(*app, *state));
     }},
    {"desktop_set_activity",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto state, take_state(c));
       BT_TRY(auto args, take_arg<ActivityArgs>(c, "args"));
       return json_of(desktop_set_activity(*app, *state, std::move(args)));
     }},
    {"desktop_performance_mode",
     [](shell::InvokeCall& c) -> Answer {
       BT_TRY(auto app, take_handle(c));
       BT_TRY(auto state, take_state(c));
       return to_json(desktop_performance_mode(*app, *state));
     }},
};

// Compares the two counts only. A new command needs its name in both lists, spelled the same.
static_assert(std::size(kTable) == kCommandNames.size());

// The sentence is encoded as a JSON string, with quotes and escapes, because the page receives
// JSON on rejection as well.
void reject_with(shell::Responder& r, const std::string& sentence) { r.reject(base::json::compact(Json(sentence))); }

}  // namespace

bool invoke_handler(shell::InvokeCall& call) {
  const Entry* entry = nullptr;
  for (const auto& e : kTable) {
    // An exact comparison: case and trailing spaces count, so "Desktop_identity" is not found.
    if (call.command == e.name) {
      entry = &e;
      break;
    }
  }
  // The responder is left untouched here, so the shell can give its own answer without making a
  // second one.
  if (entry == nullptr) return false;

  Answer answer = entry->run(call);
  // A command that answers later has taken the responder out of the call.
  std::shared_ptr<shell::Responder> responder = call.responder;
  // Still true: the name was known, and false would make the shell reject a call whose answer is
  // on its way.
  if (!responder) return true;
  if (!answer.ok()) {
    reject_with(*responder, answer.error().message);
    return true;
  }
  // The text is finished before resolve is called. Writing JSON can throw, for example on a string
  // that is not valid UTF-8, and at that point the call is still unanswered, so the rejection
  // stays its only answer.
  std::string text;
  try {
    text = base::json::compact(*answer);
  } catch (const std::exception& e) {
    reject_with(*responder, e.what());
    return true;
  }
  responder->resolve(std::move(text));
  return true;
}

}  // namespace commands
