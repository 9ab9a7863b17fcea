/*
 * Takes commands that pages send, decides whether they may run, and routes them to the code that
 * answers. dispatch refuses sub-frames first, then asks judge about the permission table, and only
 * after that decodes the arguments and builds the InvokeCall. Commands starting with "plugin:" go
 * to handle_shell_command, which serves windows, events and the opener itself and offers the rest
 * to the plugins; other commands go to the app's handler. Subscriptions remembers, under its own
 * lock, which handler ids listen to which event in each webview, tied to the document that
 * registered them.
 */
#include "shell/dispatch.h"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

// Responders take JSON text, so plain messages must be quoted and escaped here. The replace
// handler puts a substitute character in place of invalid UTF-8, where the default one would
// throw.
std::string json_string(const std::string& s) {
  return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool valid_event_name(const std::string& s) {
  // Empty names and names over 256 bytes are refused. The cast to unsigned char below matters,
  // since isalnum is undefined for negative values.
  if (s.empty() || s.size() > 256) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

std::optional<std::string> string_arg(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<uint64_t> id_arg(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // Only a non-negative integer passes: 7 is taken, while -1, 7.0 and "7" give nullopt.
  if (it == payload.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

// ---- Subscriptions ----

void Subscriptions::add(const std::string& webview, const std::string& event, uint64_t handler,
                        const std::string& document) {
  std::lock_guard g(mu_);
  auto d = documents_.find(webview);
  // Handler ids are only unique within one document. When a webview registers from a new document,
  // the old document's subscriptions are all dropped first, or an event could reach an unrelated
  // handler with the same number.
  if (d == documents_.end() || d->second != document) {
    subs_.erase(webview);
    documents_[webview] = document;
  }
  subs_[webview][event].insert(handler);
}
std::string Subscriptions::document(const std::string& webview) const {
  std::lock_guard g(mu_);
  auto d = documents_.find(webview);
  return d == documents_.end() ? std::string() : d->second;
}
void Subscriptions::remove(const std::string& webview, const std::string& event, uint64_t handler) {
  std::lock_guard g(mu_);
  auto w = subs_.find(webview);
  if (w == subs_.end()) return;
  auto e = w->second.find(event);
  if (e == w->second.end()) return;
  e->second.erase(handler);
  // Removes the event's entry along with its last handler. The webview's document stays on record
  // until clear or a new document replaces it.
  if (e->second.empty()) w->second.erase(e);
}
void Subscriptions::clear(const std::string& webview) {
  std::lock_guard g(mu_);
  subs_.erase(webview);
  documents_.erase(webview);
}
// Returns a copy, so the caller can deliver the event without holding the lock. Webviews with no
// handler for the event are left out.
std::map<std::string, std::vector<uint64_t>> Subscriptions::targets(const std::string& event) const {
  std::lock_guard g(mu_);
  std::map<std::string, std::vector<uint64_t>> out;
  for (const auto& [webview, events] : subs_) {
    auto it = events.find(event);
    if (it != events.end() && !it->second.empty()) out[webview] = std::vector<uint64_t>(it->second.begin(), it->second.end());
  }
  return out;
}

// ---- Dispatcher ----

Dispatcher::Dispatcher(std::shared_ptr<const PermissionTable> table, InvokeHandler handler, std::string local_origin,
                       std::vector<std::shared_ptr<Plugin>> plugins)
    : table_(std::move(table)),
      handler_(std::move(handler)),
      local_origin_(std::move(local_origin)),
      plugins_(std::move(plugins)) {
  // With a null table an empty one is used, so dispatch can dereference table_ without a check.
  if (!table_) table_ = std::make_shared<PermissionTable>();
}

// The slash after the origin is what ends the host and port. Without that test, a longer host or
// an added port that begins with the same text would pass as local. An empty local origin makes no
// URL local.
bool Dispatcher::is_local(const std::string& url) const {
  // Exactly the local origin followed by a path: "brighttarn-local://localhost/...".
  return !local_origin_.empty() && url.size() > local_origin_.size() && url.compare(0, local_origin_.size(), local_origin_) == 0 &&
         url[local_origin_.size()] == '/';
}

std::string Dispatcher::sub_frame_refusal(const std::string& command) {
  return command + " not allowed: only the top frame of a page may call commands";
}
std::string Dispatcher::not_found(const std::string& command) { return "command " + command + " not found"; }

// Refusals and unknown commands are rejected here. A command that is taken may be answered later,
// since the call carries the shared responder and a shared pointer to the app. The app must itself
// be owned by a shared_ptr, or shared_from_this throws.
void Dispatcher::dispatch(AppHandle& app, const PageCall& pc, std::shared_ptr<Responder> responder) {
  if (!pc.top_frame) {
    responder->reject(json_string(sub_frame_refusal(pc.command)));
    return;
  }
  CallSource source{is_local(pc.frame_url), pc.frame_url, pc.window_label, pc.webview_label};
  Judgement j = judge(*table_, pc.command, source);
  if (!j.allowed) {
    responder->reject(json_string(j.refusal));
    return;
  }

  InvokeCall call;
  call.command = pc.command;
  if (pc.raw) {
    gsize len = 0;
    guchar* bytes = g_base64_decode(pc.args_text.c_str(), &len);
    call.payload = std::string(reinterpret_cast<const char*>(bytes), len);
    g_free(bytes);
  } else {
    // Parsing without exceptions gives a discarded value for bad text, which becomes a rejection
    // instead of an exception.
    Json parsed = Json::parse(pc.args_text, nullptr, false);
    if (parsed.is_discarded()) {
      responder->reject(json_string("invalid args for command " + pc.command + ": the arguments are not JSON"));
      return;
    }
    call.payload = std::move(parsed);
  }
  call.window_label = pc.window_label;
  call.webview_label = pc.webview_label;
  call.origin_url = pc.frame_url;
  call.local_origin = source.local;
  call.document = pc.document;
  // Several grants may come from one capability; its name is listed once, in the order of first
  // appearance.
  for (const auto* g : j.grants)
    if (std::find(call.grants.begin(), call.grants.end(), g->capability) == call.grants.end())
      call.grants.push_back(g->capability);
  call.responder = responder;
  call.app = app.shared_from_this();

  if (pc.command.rfind("plugin:", 0) == 0) {
    if (!handle_shell_command(app, call, j)) responder->reject(json_string(not_found(pc.command)));
    return;
  }
  bool taken = false;
  if (handler_) taken = handler_(call);
  if (!taken) responder->reject(json_string(not_found(pc.command)));
}

// Returns true when the command was taken and false when nobody knows it, in which case dispatch
// rejects it as not found. On false, no answer may have been given here, or the page would get
// two.
bool Dispatcher::handle_shell_command(AppHandle& app, InvokeCall& call, const Judgement& j) {
  const std::string& cmd = call.command;
  auto bar = cmd.find('|');
  if (bar == std::string::npos) return false;
  // The 7 is the length of "plugin:", which dispatch has already checked. For
  // "plugin:window|close" the bar is at 13, so part is the 6 characters "window" and name is
  // "close".
  std::string part = cmd.substr(7, bar - 7);
  std::string name = cmd.substr(bar + 1);
  auto& r = *call.responder;
  const Json empty = Json::object();
  // Raw bytes have no named arguments, so they count as an empty object and a command that needs
  // one reports it as invalid.
  const Json& payload = std::holds_alternative<Json>(call.payload) ? std::get<Json>(call.payload) : empty;

  auto answer = [&](const Status& s) {
    if (s.ok())
      r.resolve("null");
    else
      r.reject(json_string(s.error().message));
  };

  if (part == "window") {
    auto w = app.get_window(call.window_label);
    if (!w) {
      r.reject(json_string("window not found"));
      return true;
    }
    if (name == "minimize") return answer(w->minimize()), true;
    if (name == "toggle_maximize" || name == "internal_toggle_maximize") return answer(w->toggle_maximize()), true;
    if (name == "close") return answer(w->close()), true;
    if (name == "start_dragging") return answer(w->start_dragging()), true;
    if (name == "is_maximized") {
      auto m = w->is_maximized();
      if (m.ok())
        r.resolve(*m ? "true" : "false");
      else
        r.reject(json_string(m.error().message));
      return true;
    }
    return false;
  }

  if (part == "event") {
    auto event = string_arg(payload, "event");
    if (!event || !valid_event_name(*event)) {
      r.reject(json_string("invalid args `event` for command " + cmd + ": an event name is letters, digits, '-', '/', ':' and '_'"));
      return true;
    }
    if (name == "listen") {
      auto handler = id_arg(payload, "handler");
      if (!handler) {
        r.reject(json_string("invalid args `handler` for command " + cmd + ": expected a handler id"));
        return true;
      }
      subs_.add(call.webview_label, *event, *handler, call.document);
      // The page gets its own handler id back and sends it as eventId to unlisten.
      r.resolve(std::to_string(*handler));
      return true;
    }
    if (name == "unlisten") {
      auto id = id_arg(payload, "eventId");
      if (!id) {
        r.reject(json_string("invalid args `eventId` for command " + cmd + ": expected a handler id"));
        return true;
      }
      // A late unlisten from a replaced document must not remove the new document's handler with
      // the same id. It still resolves, as its subscription is already gone.
      if (subs_.document(call.webview_label) == call.document) subs_.remove(call.webview_label, *event, *id);
      r.resolve("null");
      return true;
    }
    return false;
  }

  auto scopes = scopes_for(*table_, j, part);

  if (part == "opener" && name == "open_url") {
    auto url = string_arg(payload, "url");
    if (!url) {
      r.reject(json_string("invalid args `url` for command " + cmd + ": expected a string"));
      return true;
    }
    // The URL is held against the scopes before the opener is fetched, so a refused URL never
    // reaches it.
    if (auto s = check_opener_url(scopes, *url); !s.ok()) {
      r.reject(json_string(s.error().message));
      return true;
    }
    auto* opener = app.opener();
    if (!opener) {
      r.reject(json_string("the opener is not available"));
      return true;
    }
    answer(opener->open_url(*url));
    return true;
  }

  // The first plugin with the name decides; if it returns false, no other is asked. "window" and
  // "event" never get this far, so a plugin cannot take those names.
  for (const auto& p : plugins_)
    if (p && p->name() == part) return p->handle(call, scopes);
  return false;
}

}  // namespace shell
