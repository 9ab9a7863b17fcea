/*
 * Gathers process figures, stream status, build identity, viewer readings and engine log lines,
 * and renders them both as a plain text report and as a JSON record. desktop_get_media_diagnostics
 * collects everything into a DiagnosticsInputs, diagnostics_lines turns that into text without
 * touching the AppState, and the collected parts then move into the reply. Absent readings print
 * as "?", and a poisoned lock leaves its section out instead of failing the report. The preview
 * command reads the same stream status to label its frame.
 */
#include "commands/diagnostics.h"

#include <algorithm>

#include "base/text.h"

namespace commands {

using base::json::Ordered;

Ordered to_json(const ProcessFacts& f) {
  Ordered o = Ordered::object();
  o["pid"] = f.pid;
  o["workingSetBytes"] = f.working_set_bytes;
  o["privateBytes"] = f.private_bytes;
  o["peakWorkingSetBytes"] = f.peak_working_set_bytes;
  o["handles"] = f.handles;
  o["threads"] = f.threads;
  o["cpuMs"] = base::json::number(f.cpu_ms);
  o["note"] = f.note;
  return o;
}

// Each query is checked on its own, so one that fails leaves its fields at their defaults and the
// rest still run.
ProcessFacts measure_process(platform::Process& process) {
  ProcessFacts f;
  if (auto m = process.memory_counters(); m.ok()) {
    f.working_set_bytes = m.value.working_set;
    f.private_bytes = m.value.private_usage;
    f.peak_working_set_bytes = m.value.peak_working_set;
  }
  // The count starts at 0 and the query's own result is not looked at.
  f.handles = process.handle_count().value;
  // Times come in units of 100 ns, so 10,000 make a millisecond: 25,000 user and 5,000 kernel
  // units give 2.5 + 0.5 = 3.0 ms.
  if (auto t = process.process_times(); t.ok())
    f.cpu_ms =
        static_cast<double>(t.value.user_100ns) / 10'000.0 + static_cast<double>(t.value.kernel_100ns) / 10'000.0;
  // Must be set before the thread count below, which compares each snapshot entry, the process id
  // owning a thread, with f.pid.
  f.pid = process.current_process_id();
  if (auto snap = process.thread_snapshot(); snap.ok())
    f.threads = static_cast<uint32_t>(std::count(snap.value.begin(), snap.value.end(), f.pid));
  return f;
}

namespace {

std::string fixed(std::optional<double> v, int digits) {
  if (!v) return "?";
  return base::format("%.*f", digits, *v);
}

// Tests for absence before multiplying, so a missing fraction prints "?" and not 0. With factor
// 100 and one digit, 0.034 becomes "3.4".
std::string scaled(std::optional<double> v, double factor, int digits) {
  if (!v) return "?";
  return fixed(*v * factor, digits);
}

std::string whole(std::optional<uint32_t> v) { return v ? std::to_string(*v) : "?"; }

// Divides by 2^20, so 1,572,864 bytes print as "1.5".
std::string megabytes(uint64_t bytes) { return base::format("%.1f", static_cast<double>(bytes) / 1'048'576.0); }

}  // namespace

std::string reading_text(std::optional<double> v) { return fixed(v, 1); }

std::string receiver_line(const tamarin::Held& held, uint64_t now_ms) {
  const auto& r = held.reading;
  // Cut to at most 8 bytes here and padded to 8 below, so the colons of several receiver lines
  // stand in one column.
  std::string id = r.viewer_id.substr(0, std::min<size_t>(8, r.viewer_id.size()));
  std::string line = "receiver " + base::pad_right(id, 8);
  line += " : decoded " + reading_text(r.decoded_fps) + " fps, painted " + reading_text(r.rendered_fps);
  line += " fps, dropped " + scaled(r.dropped_fraction, 100.0, 1) + "%";
  line += ", lost " + scaled(r.network_drop_fraction, 100.0, 2) + "%";
  line += ", freeze " + reading_text(r.freeze_ms) + " ms, decode " + fixed(r.decode_ms, 2);
  line += " ms, jitter " + reading_text(r.jitter_buffer_ms) + " ms, display " + reading_text(r.display_refresh_hz) +
          " Hz, ";
  line += whole(r.frame_width) + "x" + whole(r.frame_height) + " in " + whole(r.viewport_width) + "x" +
          whole(r.viewport_height);
  line += ", ";
  // Three cases: an absent flag is "unknown", which is not the same as a reported false,
  // "software".
  line += !r.hardware_decoder ? "unknown" : (*r.hardware_decoder ? "hardware" : "software");
  line += " decode";
  // A page could put line breaks or report-like text here; keep it on this line.
  if (r.decoder_implementation) line += " (" + base::sanitize_line(*r.decoder_implementation, kOutsideTextLimit) + ")";
  if (r.codec) line += " " + base::sanitize_line(*r.codec, kOutsideTextLimit);
  // A reading stamped later than now_ms counts as age 0; the unsigned subtraction would otherwise
  // wrap to a huge number. Whole seconds are cut, not rounded: 12,900 ms prints as "12s ago".
  uint64_t age_ms = now_ms > held.received_at_ms ? now_ms - held.received_at_ms : 0;
  line += ", " + std::to_string(age_ms / 1000) + "s ago";
  return line;
}

std::vector<std::string> diagnostics_lines(const DiagnosticsInputs& in) {
  const IdentityView& id = in.identity;
  const StreamStatus& st = in.status;
  const ProcessFacts& f = in.facts;
  std::vector<std::string> lines;
  lines.push_back(id.app + " " + id.version + " (" + (id.debug ? "debug" : "release") + ")");
  lines.push_back("commit         : " + id.commit);
  lines.push_back("built          : " + id.built);
  lines.push_back("autotune hash  : " + id.autotune_behaviour_hash + " (behaviour frozen at 579ac78)");
  lines.push_back("media core hash: " + id.media_core_hash);
  lines.push_back("shell hash     : " + id.desktop_shell_hash);
  lines.push_back("windows        : " + id.os + " " + id.arch);
  lines.push_back("origin         : " + id.origin);
  lines.push_back("series         : " + std::string(kBuildSeries));
  lines.emplace_back();
  lines.push_back(std::string("stream         : ") + (st.active ? "active" : "not active"));
  lines.push_back("health         : " + std::string(st.health_label));
  lines.push_back("picture        : " + st.picture.value_or("none yet"));
  lines.emplace_back();
  // Three outcomes: no value adds nothing, an empty list adds the no-viewer line, and otherwise
  // each reading gets one line. The blank line after the section is added in every case.
  if (in.receivers) {
    if (in.receivers->empty()) {
      lines.emplace_back(kNoViewerLine);
    } else {
      for (const auto& h : *in.receivers) lines.push_back(receiver_line(h, in.now_ms));
    }
  }
  lines.emplace_back();
  lines.push_back("shell pid      : " + std::to_string(f.pid));
  lines.push_back("working set    : " + megabytes(f.working_set_bytes) + " MB");
  lines.push_back("private bytes  : " + megabytes(f.private_bytes) + " MB");
  lines.push_back("peak working   : " + megabytes(f.peak_working_set_bytes) + " MB");
  lines.push_back("handles        : " + std::to_string(f.handles));
  lines.push_back("threads        : " + std::to_string(f.threads));
  lines.push_back("cpu time       : " + base::format("%.0f", f.cpu_ms) + " ms since launch");
  lines.push_back("note           : " + f.note);
  lines.emplace_back();
  // The heading is written even when the engine lines are absent, so an empty log and a poisoned
  // one look alike here.
  lines.emplace_back(kEngineHeading);
  if (in.engine_lines)
    for (const auto& l : *in.engine_lines) lines.push_back(l);
  return lines;
}

Ordered to_json(const Diagnostics& d) {
  Ordered o = Ordered::object();
  o["text"] = d.text;
  o["identity"] = d.identity.json;
  o["status"] = to_json(d.status);
  Ordered rs = Ordered::array();
  for (const auto& h : d.receivers) rs.push_back(tamarin::to_json(h));
  o["receivers"] = std::move(rs);
  o["process"] = to_json(d.process);
  return o;
}

namespace {

// Keeps a poisoned lock (no value) apart from a window without recent readings (an empty list);
// the text report treats the two differently. The guard is held while the readings are picked out.
std::optional<std::vector<tamarin::Held>> recent_receivers(AppState& state, uint64_t now) {
  auto g = state.stream.receivers.lock();
  if (g.poisoned()) return std::nullopt;
  return tamarin::recent_readings(*g, now);
}

}  // namespace

std::optional<PreviewFrame> desktop_preview_frame(AppState& state) {
  StreamStatus status = build_stream_status(state.stream);
  // The preview service is optional, and an unset one must not be called; it gives no frame, just
  // like a service that has none.
  std::optional<PreviewFrame> frame = state.services.preview ? state.services.preview() : std::nullopt;
  if (!frame) return std::nullopt;
  // The stream status decides the source id when it has one. Otherwise the frame keeps the id it
  // came with.
  if (status.source_id && !status.source_id->empty()) frame->source_id = *status.source_id;
  return frame;
}

Diagnostics desktop_get_media_diagnostics(AppState& state) {
  // Taken once, so the choice of recent readings and the ages printed for them rest on the same
  // moment.
  const uint64_t now = state.now_unix_ms();
  DiagnosticsInputs in;
  in.now_ms = now;
  in.status = build_stream_status(state.stream);
  in.facts = measure_process(*state.services.process);
  in.identity = identity_for(state.site_origin);
  in.receivers = recent_receivers(state, now);
  in.engine_lines = state.stream.log.lines();

  Diagnostics d;
  // Has to run before the moves below, which empty in.status and in.facts.
  auto lines = diagnostics_lines(in);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The newline goes between lines only, so the text does not end in one.
    if (i > 0) d.text += '\n';
    d.text += lines[i];
  }
  d.identity = identity_for(state.site_origin);
  d.status = std::move(in.status);
  // The record has no place for "lock poisoned", so that case becomes an empty list here.
  d.receivers = recent_receivers(state, now).value_or(std::vector<tamarin::Held>{});
  d.process = std::move(in.facts);
  return d;
}

// Asks the system process directly and needs no AppState, so a process double placed in the
// services has no effect on it.
ProcessFacts desktop_lightweight_measure() { return measure_process(*platform::system_process()); }

}  // namespace commands
