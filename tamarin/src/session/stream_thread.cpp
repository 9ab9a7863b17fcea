/*
 * Carries one streaming attempt from source to exit code: it resolves the capture source, logs a
 * header, chooses the sound, resets the shared status record and hands a request to the injected
 * session function. Engine output passes through a LastLineSink, whose remembered line becomes the
 * stop reason when the session leaves the record open. A missing source, a finished session and a
 * thrown exception all end with the record in the stopped phase. For a device source the sound
 * input is found by words its name shares with exactly one input.
 */
#include "tamarin/stream_thread.h"

#include <exception>

#include "base/text.h"
#include "platform/windows.h"
#include "tamarin/media/adapters.h"
#include "tamarin/scan.h"

namespace tamarin {

namespace {

constexpr const char* kPatternLabel = "the test pattern";
constexpr const char* kDidNotStart = "the stream did not start";

bool is_stop_word(std::string_view w) {
  static const char* const stop[] = {"usb",    "video",   "audio",      "digital", "interface", "device",
                                     "camera", "capture", "microphone", "line",    "input",     "the",
                                     "and",    "hd",      "pro",        "adapter"};
  for (const char* s : stop)
    if (w == s) return true;
  return false;
}

std::string hex_luid_part(uint64_t v) { return base::format("0x%llx", static_cast<unsigned long long>(v)); }

std::string luid_pair(const media::AdapterInfo& a) {
  // Casting to 32 bits first keeps a negative high half short: -1 prints as 0xffffffff rather than
  // as sixteen f digits.
  return hex_luid_part(static_cast<uint32_t>(a.luid_high)) + ":" + hex_luid_part(a.luid_low);
}

}  // namespace

// Copies share the remembered line through the pointer, so a copy given to the session still feeds
// the one read afterwards.
LastLineSink::LastLineSink(LogSink shell)
    : shell_(std::move(shell)), last_(std::make_shared<base::Guarded<std::string>>()) {}

void LastLineSink::operator()(std::string line) const {
  std::string_view trimmed = base::trim(line);
  // trimmed is a view into line, so the text must be copied before line is moved on. The lock ends
  // with this block, and the shell sink runs without it.
  if (!trimmed.empty()) {
    auto g = last_->lock();
    if (!g.poisoned()) *g = std::string(trimmed);
  }
  shell_(std::move(line));
}

std::string LastLineSink::last_line() const {
  auto g = last_->lock();
  if (g.poisoned()) return {};
  return *g;
}

LogSink LastLineSink::sink() const {
  LastLineSink self = *this;
  return LogSink([self](std::string line) { self(std::move(line)); });
}

// Any byte outside ASCII letters and digits ends a run, and runs under three characters are
// dropped: "Elgato HD60 S+" gives elgato and hd60.
std::vector<std::string> name_words(std::string_view text) {
  std::vector<std::string> words;
  std::string run;
  auto flush = [&] {
    if (run.size() >= 3 && !is_stop_word(run)) words.push_back(run);
    run.clear();
  };
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      run.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      run.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      flush();
    }
  }
  // A name's last run has no separator behind it and would otherwise be lost.
  flush();
  return words;
}

AudioSource pair_sound_input(const std::string& device_name, const base::Result<std::vector<SoundEndpoint>>& inputs) {
  if (!inputs.ok()) return NoSoundInput{};
  auto device_words = name_words(device_name);
  if (device_words.empty()) return NoSoundInput{};
  const SoundEndpoint* match = nullptr;
  size_t matches = 0;
  for (const auto& input : *inputs) {
    auto input_words = name_words(input.name);
    bool shares = false;
    for (const auto& d : device_words)
      for (const auto& w : input_words)
        if (d == w) shares = true;
    // Counts inputs, not words, so an input sharing two words with the device still counts once.
    if (shares) {
      ++matches;
      match = &input;
    }
  }
  // match holds the last hit and means something only when it was the sole one. Several hits give
  // no sound rather than a guess.
  if (matches == 1) return SoundInput{match->id};
  return NoSoundInput{};
}

std::vector<std::string> window_header_lines(const WindowInfo& window, platform::gpu::System* gpu) {
  std::vector<std::string> lines;
  lines.push_back("  game    : " + file_name_of(window.exe_path) + " (pid " + std::to_string(window.pid) + ")");
  platform::windows::HMONITOR monitor = 0;
  if (auto desktop = platform::windows::make_desktop()) monitor = desktop->monitor_from_window(window.hwnd);
  auto adapters = gpu ? media::list_adapters(*gpu) : media::list_adapters();
  if (!adapters.ok() || adapters.value.empty()) {
    lines.push_back("  adapters: could not be read");
    return lines;
  }
  lines.push_back("  adapters:");
  for (const auto& a : adapters.value) {
    lines.push_back("    " + base::pad_right(a.description, 36) + " vendor " + base::format("0x%04x", a.vendor_id) +
                    "  luid " + luid_pair(a) + "  drives " + std::to_string(a.monitors.size()) + " display(s)");
  }
  for (const auto& a : adapters.value) {
    for (auto m : a.monitors) {
      if (monitor != 0 && m == monitor) {
        lines.push_back("  display : " + a.description + "  luid " + luid_pair(a) +
                        "  (owns the monitor the game window is on)");
        return lines;
      }
    }
  }
  lines.push_back("  display : no adapter reports the monitor the game window is on");
  return lines;
}

// Returns 0 when the session reports no failure, 1 when it fails or there is no source, and 2
// after an exception.
uint32_t run_stream_thread(StreamThreadInput input, const StreamThreadServices& services) {
  const LogSink shell_log = input.log;
  const StatusCell status = input.status;
  try {
    // 1. The source, once more.
    auto resolved = input.resolver ? input.resolver() : base::Result<CaptureSource>(base::Error("no source"));
    input.resolver = nullptr;
    if (!resolved.ok()) {
      const std::string e = resolved.error().message;
      shell_log("  source  : " + e);
      status.write([&](Snapshot& s) {
        // The record has not been reset at this point, so fields not set here keep their earlier
        // values.
        s.phase = Phase::stopped;
        s.failed = true;
        s.stopped_because = e;
      });
      return 1;
    }
    CaptureSource source = std::move(resolved).value();

    // 2. The session header and 3. the sound.
    std::string label;
    std::string kind;
    AudioSource audio = NoSoundInput{};
    if (const auto* w = std::get_if<WindowInfo>(&source)) {
      for (auto& line : window_header_lines(*w, services.gpu)) shell_log(std::move(line));
      label = file_name_of(w->exe_path);
      kind = "window";
      audio = GameProcess{w->pid};
    } else if (const auto* d = std::get_if<DeviceInfo>(&source)) {
      shell_log("  source  : " + d->name + " (capture card or camera)");
      label = d->name;
      kind = "device";
      if (services.list_sound_inputs) audio = pair_sound_input(d->name, services.list_sound_inputs());
    } else {
      shell_log("  source  : a drawn test pattern (no device, proves the upload path)");
      label = kPatternLabel;
      kind = "pattern";
    }

    // 4. The engine's sink and 5. a fresh record.
    LastLineSink engine_log(shell_log);
    // Must come before the request is built, because that moves input.build away. The reset also
    // clears an earlier failure and reason.
    status.write([&](Snapshot& s) {
      s = Snapshot{};
      s.phase = Phase::opening;
      s.build = input.build;
      s.source = label;
      s.source_kind = kind;
    });

    // 6. The session.
    SessionRequest request{label,
                           std::move(input.pass),
                           std::move(input.site_origin),
                           std::move(input.build),
                           input.tarn_id,
                           std::move(source),
                           std::move(audio)};
    // Stays true when no session function is set, which gives exit code 1 and the fixed reason.
    bool failed = true;
    if (services.run_session)
      failed = services.run_session(std::move(request), engine_log, input.running, status, std::move(input.started));

    // 7. Make sure the record ends stopped with a reason.
    Snapshot now = status_snapshot(status);
    // A session that stopped the record itself keeps its own reason and failed flag; the exit code
    // still follows the return value.
    if (now.phase != Phase::stopped) {
      std::string last = engine_log.last_line();
      status.write([&](Snapshot& s) {
        s.phase = Phase::stopped;
        s.failed = failed;
        if (!s.stopped_because) s.stopped_because = last.empty() ? std::string(kDidNotStart) : last;
      });
    }
    return failed ? 1 : 0;
  } catch (...) {
    std::string message = "unknown panic";
    // Rethrowing inside the handler sorts the exception by type; one that matches none, such as a
    // thrown int, keeps the text above.
    try {
      throw;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
    }
    shell_log("");
    shell_log("  the stream hit a bug and had to stop.");
    shell_log("  " + message);
    status.write([&](Snapshot& s) {
      s.phase = Phase::stopped;
      s.failed = true;
      s.stopped_because = "the stream hit a bug: " + message;
    });
    return 2;
  }
}

}  // namespace tamarin
