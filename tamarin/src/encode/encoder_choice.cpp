/*
 * Decides which graphics adapter a game window is captured on and which hardware H.264 encoder, on
 * which device, encodes the frames. A window goes through place_game_window, then
 * choose_window_encoder once its capture device exists; frames from memory go through
 * choose_upload_encoder, which settles adapter and encoder together. A search starts with an
 * adapter's own encoders and records its attempts, which become log lines on failure or later in
 * report_encoder_choice. A search that gives up clears the shared opening flag before it writes
 * the failure block; EncoderWatchdog shares that flag with its thread.
 */
#include "tamarin/src/encode/encoder_choice.h"

#include "base/text.h"

namespace tamarin::session {

using media::error_text;
using platform::Hr;

// Tests the vendor id alone and opens nothing, so true does not promise that an encoder will
// start. place_game_window uses it to rank adapters.
bool is_encodable(uint32_t v) { return v == kVendorAmd || v == kVendorNvidia || v == kVendorIntel; }

std::string luid_text(uint32_t low, int32_t high) {
  // The cast makes a negative high half print as its 32-bit pattern: high -1 with low 0x2a gives
  // "0xffffffff:0x2a".
  return base::format("0x%x:0x%x", static_cast<uint32_t>(high), low);
}

std::string clsid_text(const std::optional<platform::mft::Guid>& c) {
  if (!c) return "{no clsid}";
  return base::format("{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", c->data1, c->data2, c->data3, c->data4[0],
                      c->data4[1], c->data4[2], c->data4[3], c->data4[4], c->data4[5], c->data4[6], c->data4[7]);
}

std::string fallback_line(std::optional<size_t> count, FallbackReason reason) {
  const char* why = reason == FallbackReason::NoScopedEncoder ? "no encoder on the capture adapter"
                                                              : "every same-adapter candidate failed";
  return base::format("  encoder : %s, falling back to the global list, MFTEnumEx returned %zu candidate(s)", why,
                      count.value_or(0));
}

// Keeps the attempts in their given order and slips the fallback line in once, just ahead of the
// first global attempt. One failed scoped attempt, one opened global attempt and a count of 3 give
// the scoped line, the fallback line with 3 candidates, then the global line.
std::vector<std::string> encoder_attempt_lines(const std::vector<EncoderAttempt>& attempts, FallbackReason reason,
                                               std::optional<size_t> count) {
  std::vector<std::string> lines;
  bool fallback_written = false;
  for (const auto& a : attempts) {
    if (reason != FallbackReason::None && !fallback_written && a.from_global_list) {
      lines.push_back(fallback_line(count, reason));
      fallback_written = true;
    }
    std::string line = base::format("    [%s %llu] ", a.from_global_list ? "global" : "scoped",
                                    static_cast<unsigned long long>(a.position)) +
                       a.name + " " + clsid_text(a.clsid) + ": ";
    line += a.outcome ? "would not open, " + *a.outcome : std::string("opened");
    lines.push_back(std::move(line));
  }
  // Covers a fallback that led to no global attempt, for instance an empty global list: the reason
  // must still appear, so it goes last.
  if (reason != FallbackReason::None && !fallback_written) lines.push_back(fallback_line(count, reason));
  return lines;
}

std::vector<std::string> encoder_search_lines(const EncoderSearch& s) {
  return encoder_attempt_lines(s.attempts, s.reason, s.global_count);
}

// Lists the adapters itself because a caller can fail before it has listed any. A listing that
// fails or is empty only changes the closing lines.
void report_hardware_failure(const LineSink& log, const std::string& text, ChoiceHardware& hw) {
  log("\n  " + text + "\n");
  log("  Tamarin needs a working hardware H.264 encoder on the graphics card");
  log("  that draws your game. The lines above say which step refused.");
  log("  Send BrightTarn-Tamarin.log to the person who gave you this build.\n");
  auto adapters = hw.list_adapters();
  if (adapters.ok() && !adapters.value.empty()) {
    log("  Graphics hardware found on this PC:");
    for (const auto& a : adapters.value) log("    " + a.description);
    log("");
  } else {
    log("  Tamarin could not read the graphics hardware on this PC.\n");
  }
}

namespace {

void details_line(const LineSink& log, const Hr& error) {
  log("  Details, if you are reporting this: " + error_text(error) + "\n");
}

// The largest dedicated memory; the later adapter wins a tie.
template <class It>
It largest_memory(It begin, It end) {
  // The end iterator doubles as "nothing found yet", so an empty range returns end and callers
  // must rule that out before dereferencing. With memories 4, 8, 8 the >= moves best on to the
  // second 8.
  It best = end;
  for (It it = begin; it != end; ++it)
    if (best == end || (*it)->dedicated_video_memory >= (*best)->dedicated_video_memory) best = it;
  return best;
}

// Folds a failed listing into an empty one. place_game_window then returns nothing, while
// choose_window_encoder sees no separate NVIDIA card and carries on with the capture device.
std::vector<ChoiceAdapter> adapters_or_empty(ChoiceHardware& hw) {
  auto r = hw.list_adapters();
  return r.ok() ? std::move(r.value) : std::vector<ChoiceAdapter>{};
}

// The flag is optional. A successful search leaves it set, so ending the watch is then left to
// EncoderWatchdog::finish.
void clear_opening(const ChoiceContext& ctx) {
  if (ctx.opening) ctx.opening->store(false);
}

media::EncoderContext encoder_context(const ChoiceContext& ctx, const EncodeDevicePtr& device, uint32_t w, uint32_t h) {
  media::EncoderContext e;
  e.log = ctx.log;
  e.qpc_frequency = ctx.qpc_frequency;
  e.device = device;
  e.width = w;
  e.height = h;
  e.api = ctx.api;
  e.clock = ctx.clock;
  e.limits = ctx.limits;
  return e;
}

std::vector<EncoderCandidate> scoped_list(const ChoiceContext& ctx, const media::AdapterIdentity& id,
                                          const std::string& scope_words) {
  auto r = media::list_adapter_h264_encoders(*ctx.api, id.luid_low, id.luid_high);
  if (!r.ok()) {
    ctx.log("  encoder : MFTEnum2 scoped to " + scope_words + " failed, " + error_text(r.status));
    // Dropping the values makes a failed query count as zero candidates: the log gets the error
    // and then a line with 0, and the caller sees the same empty list as for an adapter without
    // encoders.
    r.value.clear();
  }
  ctx.log(
      base::format("  encoder : MFTEnum2 scoped to %s returned %zu candidate(s)", scope_words.c_str(), r.value.size()));
  // The move is explicit because r.value is a member of a local, which a plain return would copy.
  return std::move(r.value);
}

}  // namespace

std::optional<ChoiceAdapter> place_game_window(ChoiceHardware& hw, uint64_t window) {
  const int64_t monitor = hw.monitor_from_window(window);
  auto adapters = adapters_or_empty(hw);
  if (adapters.empty()) return std::nullopt;
  const ChoiceAdapter* display = nullptr;
  for (const auto& a : adapters) {
    for (auto m : a.monitors)
      if (m == monitor) display = &a;
    if (display) break;
  }
  // Driving the window's monitor counts only if the vendor passes is_encodable. Otherwise the
  // encodable adapter with the most memory is taken, even if it drives another monitor, and only
  // when there is none do the remaining adapters compete.
  if (display && is_encodable(display->vendor_id)) return *display;
  std::vector<const ChoiceAdapter*> encodable, all;
  for (const auto& a : adapters) {
    all.push_back(&a);
    if (is_encodable(a.vendor_id)) encodable.push_back(&a);
  }
  // The first * yields a pointer into the local adapters vector, the second the adapter itself,
  // which is copied out before the vector goes away.
  if (!encodable.empty()) return **largest_memory(encodable.begin(), encodable.end());
  if (all.size() == 1) return *all[0];
  return **largest_memory(all.begin(), all.end());
}

std::optional<EncoderChoice> choose_window_encoder(const ChoiceContext& ctx, const EncodeDevicePtr& capture_device,
                                                   uint32_t width, uint32_t height) {
  ChoiceHardware& hw = *ctx.hw;
  // The running device names its own adapter; that LUID scopes the encoder search and decides
  // below which NVIDIA card counts as separate.
  auto capture = capture_device->device_adapter();
  if (!capture.ok()) {
    clear_opening(ctx);
    report_hardware_failure(ctx.log, "Tamarin could not tell which graphics card is capturing.", hw);
    details_line(ctx.log, capture.status);
    return std::nullopt;
  }
  const media::AdapterIdentity cap = capture.value;
  const std::string cap_luid = luid_text(cap.luid_low, cap.luid_high);
  ctx.log("  capture : " + cap.description + "  luid " + cap_luid);
  if (ctx.status) ctx.status(ChoiceStatus{cap.description, cap_luid, {}, {}, {}, {}});

  auto adapters = adapters_or_empty(hw);
  std::vector<const ChoiceAdapter*> nvidia;
  // LUIDs tell apart two cards of the same model. Capture on the only NVIDIA card leaves this list
  // empty and takes the same-device path; a second NVIDIA card would still be preferred to the
  // capturing one.
  for (const auto& a : adapters)
    if (a.vendor_id == kVendorNvidia && !(a.luid_low == cap.luid_low && a.luid_high == cap.luid_high))
      nvidia.push_back(&a);

  EncoderChoice choice;
  if (!nvidia.empty()) {
    const ChoiceAdapter& nv = **largest_memory(nvidia.begin(), nvidia.end());
    // This call may write the Windows graphics preference. That matters only for a later start, so
    // just a fresh write (2) is announced and the current run goes on either way.
    const uint8_t preference = hw.prefer_nvidia_gpu();
    ctx.log("  encoder : capture is on " + cap.description);
    ctx.log("  encoder : NVIDIA " + nv.description + " is a different adapter, so it gets its own device");
    if (preference == 2)
      ctx.log("  encoder : Windows will start BrightTarn on the NVIDIA graphics card the next time it opens");
    auto device = hw.create_d3d_device(nv.index);
    // An ok status with a null device is a failure too. It carries no error to show, so the
    // details line uses E_POINTER in that case.
    if (!device.ok() || !device.value) {
      clear_opening(ctx);
      report_hardware_failure(ctx.log, "Tamarin could not open the NVIDIA graphics card.", hw);
      details_line(ctx.log, device.ok() ? Hr(platform::E_POINTER, "no device") : device.status);
      return std::nullopt;
    }
    auto nv_id = device.value->device_adapter();
    if (!nv_id.ok()) {
      clear_opening(ctx);
      report_hardware_failure(ctx.log, "The NVIDIA device would not say which card it is.", hw);
      details_line(ctx.log, nv_id.status);
      return std::nullopt;
    }
    const std::string nv_luid = luid_text(nv_id.value.luid_low, nv_id.value.luid_high);
    ctx.log("  capture device : " + cap.description + "  luid " + cap_luid);
    ctx.log("  encoder device : " + nv_id.value.description + "  luid " + nv_luid);
    auto scoped = scoped_list(ctx, nv_id.value, "the NVIDIA");
    // Must be read before scoped is moved from; it separates "no encoder" from "all failed" in the
    // report.
    const bool had_scoped = !scoped.empty();
    auto ectx = encoder_context(ctx, device.value, width, height);
    auto found = media::open_first_working_encoder(std::move(scoped), false, ectx, choice.attempts);
    if (!found) found = media::open_first_working_encoder({}, true, ectx, choice.attempts);
    // There is no retreat to the capture device: once a separate NVIDIA card has been picked,
    // failing on it ends the search.
    if (!found) {
      EncoderSearch search{choice.attempts, 0,
                           had_scoped ? FallbackReason::ScopedAllFailed : FallbackReason::NoScopedEncoder};
      for (const auto& l : encoder_search_lines(search)) ctx.log(l);
      clear_opening(ctx);
      report_hardware_failure(ctx.log,
                              "The NVIDIA encoder would not start. Quit BrightTarn and open it again so Windows can "
                              "place it on the NVIDIA graphics card. Tamarin did not switch to another graphics card.",
                              hw);
      return std::nullopt;
    }
    choice.opened = std::move(*found);
    choice.device = device.value;
    choice.encoder_luid_text = nv_luid;
    choice.note = nv_id.value.description + ", frames transferred from " + cap.description;
    choice.reason = FallbackReason::None;
    return choice;
  }

  // Same device.
  auto scoped = scoped_list(ctx, cap, "luid " + cap_luid);
  const bool had_scoped = !scoped.empty();
  auto ectx = encoder_context(ctx, capture_device, width, height);
  auto found = media::open_first_working_encoder(std::move(scoped), false, ectx, choice.attempts);
  FallbackReason reason = FallbackReason::None;
  // The global list is fetched only after the scoped search has failed, and the reason is fixed
  // first so that both the failure lines and a later success can tell why.
  if (!found) {
    reason = had_scoped ? FallbackReason::ScopedAllFailed : FallbackReason::NoScopedEncoder;
    auto global = media::list_h264_encoders(*ctx.api);
    if (!global.ok()) {
      ctx.log("  encoder : global MFTEnumEx failed, " + error_text(global.status));
      global.value.clear();
    }
    // Counted before the list is moved into the call below.
    choice.global_count = global.value.size();
    found = media::open_first_working_encoder(std::move(global.value), true, ectx, choice.attempts);
    if (!found) {
      EncoderSearch search{choice.attempts, choice.global_count, reason};
      for (const auto& l : encoder_search_lines(search)) ctx.log(l);
      clear_opening(ctx);
      report_hardware_failure(ctx.log,
                              choice.attempts.empty() ? "Windows reports no hardware H.264 encoder on this PC."
                                                      : "Tamarin could not start the hardware video encoder.",
                              hw);
      return std::nullopt;
    }
    choice.from_global = true;
  }
  choice.opened = std::move(*found);
  choice.device = capture_device;
  // Kept although the search succeeded: after a fallback it makes report_encoder_choice print why
  // the scoped search was not enough.
  choice.reason = reason;
  choice.encoder_luid_text = cap_luid;
  choice.note = cap.description + ", same device as the capture";
  return choice;
}

// Takes adapters in the order listed and stops at the first that opens an encoder; memory size
// plays no part. Trouble with one adapter only moves on to the next. If adapter 0 has no encoders
// and adapter 1 opens one, adapter 2 never gets a device.
std::optional<EncoderChoice> choose_upload_encoder(const ChoiceContext& ctx, uint32_t width, uint32_t height) {
  ChoiceHardware& hw = *ctx.hw;
  auto listed = hw.enum_hardware_adapters();
  if (!listed.ok() || listed.value.empty()) {
    clear_opening(ctx);
    report_hardware_failure(ctx.log, "Tamarin could not find a graphics card on this PC.", hw);
    return std::nullopt;
  }
  for (const auto& adapter : listed.value) {
    auto device = hw.create_d3d_device(adapter.index);
    if (!device.ok() || !device.value) {
      ctx.log("  encoder : could not make a Direct3D device on " + adapter.description);
      continue;
    }
    auto id = device.value->device_adapter();
    if (!id.ok()) continue;
    auto scoped = media::list_adapter_h264_encoders(*ctx.api, id.value.luid_low, id.value.luid_high);
    if (!scoped.ok()) scoped.value.clear();
    const std::string luid = luid_text(id.value.luid_low, id.value.luid_high);
    ctx.log(base::format("  encoder : %s luid %s has %zu hardware H.264 encoder(s)", id.value.description.c_str(),
                         luid.c_str(), scoped.value.size()));
    if (scoped.value.empty()) continue;
    // Declared inside the loop so that an earlier adapter's attempts do not show up in this one's
    // lines.
    EncoderChoice choice;
    auto ectx = encoder_context(ctx, device.value, width, height);
    auto found = media::open_first_working_encoder(std::move(scoped.value), false, ectx, choice.attempts);
    if (!found) found = media::open_first_working_encoder({}, true, ectx, choice.attempts);
    if (!found) {
      // The scoped list was not empty at this point, so the reason can be fixed.
      EncoderSearch search{choice.attempts, 0, FallbackReason::ScopedAllFailed};
      for (const auto& l : encoder_search_lines(search)) ctx.log(l);
      continue;  // this adapter's device goes here
    }
    choice.opened = std::move(*found);
    choice.device = device.value;
    choice.encoder_luid_text = luid;
    choice.note = id.value.description + ", frames uploaded from memory";
    choice.reason = FallbackReason::None;
    // The capture adapter is reported only now, because it is not settled until an encoder opens
    // on it.
    ctx.log("  capture : uploaded to " + id.value.description + "  luid " + luid);
    if (ctx.status)
      ctx.status(ChoiceStatus{id.value.description + " (frames uploaded from memory)", luid, {}, {}, {}, {}});
    return choice;
  }
  clear_opening(ctx);
  report_hardware_failure(ctx.log, "No graphics card on this PC would open a hardware video encoder.", hw);
  return std::nullopt;
}

void report_encoder_choice(const ChoiceContext& ctx, const EncoderChoice& c) {
  // The count is passed only for a global choice. The other successful searches leave reason at
  // None, so no fallback line needs it.
  for (const auto& l : encoder_attempt_lines(c.attempts, c.reason,
                                             c.from_global ? std::optional<size_t>(c.global_count) : std::nullopt))
    ctx.log(l);
  ctx.log("  encoder : " + c.opened.candidate.name + " " + clsid_text(c.opened.candidate.clsid));
  const char* path = c.from_global ? "HARDWARE_FALLBACK" : "SAME_ADAPTER_HARDWARE";
  ctx.log(std::string("  path    : ") + path);
  if (c.from_global) {
    ctx.log("  encoder : luid unknown, from the global list");
    ctx.log("  fallback: global MFTEnumEx, adapter not scoped");
  } else {
    ctx.log("  encoder : luid " + c.encoder_luid_text + ", " + c.note);
    ctx.log("  fallback: none");
  }
  const bool bound = c.opened.encoder.device_manager_accepted;
  ctx.log(std::string("  encoder : gpu bound = ") + (bound ? "true" : "false"));
  if (ctx.status) {
    ChoiceStatus s;
    s.encoder = c.opened.candidate.name;
    // For a global choice the stored LUID text is the capture adapter's, so it must not be shown
    // as the encoder's.
    s.encoder_luid = c.from_global ? std::string("unknown (global list)") : c.encoder_luid_text;
    s.path = path;
    s.gpu_bound = bound;
    ctx.status(s);
  }
}

// ---- the watchdog ----

void EncoderWatchdog::start(LineSink log, media::WatchdogTiming timing, std::shared_ptr<const base::Clock> clock) {
  // The thread holds its own shared_ptr to the flag and no pointer to this object, so the flag
  // lives as long as the thread's function does.
  auto flag = opening_;
  auto t = base::spawn("tamarin-encoder-watch", 0, [flag, log = std::move(log), timing, clock] {
    media::watch_encoder_open(flag, log, timing, clock);
  });
  if (t.ok()) thread_ = std::move(*t);
}

void EncoderWatchdog::finish() {
  // Cleared before the join because this is what ends the watch; joining first could wait on a
  // thread that still sees an opening in progress.
  opening_->store(false);
  if (thread_.valid()) thread_.join();
}

// Covers early exits that never called finish, so the thread is still joined.
EncoderWatchdog::~EncoderWatchdog() { finish(); }

}  // namespace tamarin::session
