/*
 * Finds an encoder that really produces output by trying candidates in order until one turns a
 * test frame into a packet. open_first_working_encoder gives each candidate a fresh base time and
 * hands it to preflight_encoder, which opens it, submits the same NV12 texture when asked for
 * input and polls events until a packet comes, the time is up or the event queue fails. One tally
 * collects what happened and feeds both the logged report and the error text. An encoder that
 * passes is restarted before it is returned. watch_encoder_open has to run on another thread
 * meanwhile, tied to the opening by an atomic flag.
 */
#include "tamarin/src/encode/encode.h"

#include <cmath>

#include "base/text.h"

namespace tamarin::media {

using platform::E_FAIL;
using platform::Hr;

namespace {

// Whole seconds print without decimals, others without trailing zeros: 20000 ms gives "20" and
// 1500 ms gives "1.500", then "1.5".
std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
  // The count is no multiple of 1000 here, so one of the three decimals is not zero and the loop
  // below stops before the point.
  std::string s = base::format("%.3f", double(d.count()) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// One attempt to hand over the test frame. The code matters only for a refusal; accepted attempts
// store 0.
struct Submit {
  bool accepted;
  HRESULT code;
};

// Everything seen during one preflight. Only preflight_encoder fills it; report_lines and the
// final verdict just read it.
struct PreflightTally {
  std::vector<EncoderEvent> events;
  // Holds refusals as well, in order, so its size is handed_over plus refused.
  std::vector<Submit> submits;
  // Text of the latest refusal; earlier ones remain only as codes in submits.
  std::optional<std::string> refusal_text;
  std::optional<std::string> texture_error;
  // A failed drain does not end the test, so this can be set even when a packet followed later.
  std::optional<std::string> drain_error;
  std::optional<std::string> event_queue_error;
  std::chrono::nanoseconds elapsed{0};
  uint32_t width = 0, height = 0, fps = 0;
  size_t output_bytes = 0;
  // Total requests seen, unlike the loop's own `pending`, which goes down again as frames are
  // accepted.
  uint32_t need_input = 0, have_output = 0;
  uint32_t handed_over = 0, refused = 0;
  // Set to 1 by the first packet, which also ends the test. The verdict rests on this field.
  uint32_t outputs = 0;
  // Set only when the test window runs out, not when the event queue fails.
  bool gave_up = false;
};

std::vector<std::string> report_lines(const PreflightTally& t) {
  std::vector<std::string> lines;
  lines.push_back(base::format(
      "  test frame   : NV12 %ux%u at %u, render-target texture, same device and same submit as a real frame", t.width,
      t.height, t.fps));
  // Without a texture no frame was offered and no event polled, so the remaining lines would have
  // nothing to tell.
  if (t.texture_error) {
    lines.push_back("  texture      : could not be made (" + *t.texture_error + ")");
    return lines;
  }
  std::vector<std::string> submits;
  for (const auto& s : t.submits) submits.push_back(s.accepted ? "S_OK" : hex_lower(static_cast<uint32_t>(s.code)));
  lines.push_back(base::format("  submit       : %u handed over (%s), %u refused", t.handed_over,
                               submits.empty() ? "none" : join(submits, ", ").c_str(), t.refused));
  if (t.refusal_text) lines.push_back("  refusal      : " + *t.refusal_text);
  if (t.events.empty()) {
    lines.push_back("  events       : none at all");
  } else {
    std::vector<std::string> ev;
    for (const auto& e : t.events) {
      std::string s = event_name(e.type);
      if (e.status != 0) s += " (" + hex_lower(static_cast<uint32_t>(e.status)) + ")";
      ev.push_back(s);
    }
    lines.push_back("  events       : " + join(ev, ", "));
  }
  // The first match wins, so output outranks further requests. One request is what lets the first
  // frame in, so it takes two or more to count as asking again.
  const char* need_words = t.handed_over == 0  ? "no frame went in"
                           : t.have_output > 0 ? "answered with output after a frame went in"
                           : t.need_input >= 2 ? "asked again after a frame went in"
                                               : "never asked again after a frame went in";
  lines.push_back(base::format("  NeedInput    : %u in total, %s", t.need_input, need_words));
  lines.push_back(std::string("  HaveOutput   : ") + (t.have_output > 0 ? "yes" : "no") +
                  (t.drain_error ? " (drain failed: " + *t.drain_error + ")" : ""));
  lines.push_back(t.outputs > 0 ? base::format("  H.264 packet : yes, %zu bytes", t.output_bytes)
                                : std::string("  H.264 packet : no"));
  if (t.event_queue_error) lines.push_back("  event queue  : failed (" + *t.event_queue_error + ")");
  // Nanoseconds to milliseconds.
  const double ms = double(t.elapsed.count()) / 1e6;
  lines.push_back(base::format("  outcome      : %s in %.0f ms%s", t.outputs > 0 ? "ENCODES" : "SILENT", ms,
                               t.gave_up && t.outputs == 0 ? ", gave up waiting" : ""));
  return lines;
}

}  // namespace

std::string event_name(uint32_t type) {
  switch (type) {
    case mft::MEError:
      return "MEError";
    case mft::METransformNeedInput:
      return "NeedInput";
    case mft::METransformHaveOutput:
      return "HaveOutput";
    case mft::METransformDrainComplete:
      return "DrainComplete";
    case mft::METransformMarker:
      return "Marker";
    default:
      return "other";
  }
}

// Leaves out the two kinds that the error text already covers by its counts. The status is printed
// even when it is 0, unlike in the report.
std::vector<std::string> other_event_texts(const std::vector<EncoderEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.type != mft::METransformNeedInput && e.type != mft::METransformHaveOutput)
      out.push_back(event_name(e.type) + " " + hex_lower(static_cast<uint32_t>(e.status)));
  return out;
}

int64_t qpc_now(const base::Clock& clock, int64_t frequency) {
  // The clock counts in 100-ns units; express that in the counter's ticks.
  const int64_t t = clock.perf_100ns();
  // At 10,000,000 ticks a second one tick is exactly 100 ns, so there is nothing to convert.
  if (frequency == 10'000'000) return t;
  // The product needs 128 bits: one day is 864,000,000,000 units, and times a frequency of
  // 24,000,000 that is about 2.07e19, past the 64-bit limit of about 9.22e18.
  return static_cast<int64_t>((static_cast<__int128>(t) * frequency) / 10'000'000);
}

int64_t qpc_to_100ns(int64_t ticks, int64_t f) {
  if (f < 1) return 0;
  // Whole seconds and the remainder are converted apart, so the full tick count is never
  // multiplied by 10,000,000 and cannot overflow that way. With f = 3,000,000, 7,500,000 ticks
  // give 2 * 10,000,000 + 1,500,000 * 10,000,000 / 3,000,000 = 25,000,000, which is 2.5 seconds.
  return (ticks / f) * 10'000'000 + ((ticks % f) * 10'000'000) / f;
}

// The result carries an encoder only if a packet came out and the restart worked; each other way
// out returns a status that says how far it got. `base_time` is in 100-ns units and becomes the
// timestamp of the first test frame.
Outcome<OpenedEncoder> preflight_encoder(const EncoderContext& ctx, const mft::ActivatePtr& activate,
                                         const std::string& name, int64_t base_time) {
  Outcome<OpenedEncoder> result;
  // 1. Open on an encoder thread of its own.
  auto channel = std::make_shared<OpenReply>();
  {
    EncoderOpenRequest request{ReplySender(channel),
                               activate,
                               ctx.device ? ctx.device->device_ref() : nullptr,
                               ctx.width,
                               ctx.height,
                               kPreflightFps,
                               kPreflightBitrate,
                               ctx.api};
    encoder_thread_main(std::move(request));
  }
  // 2. Wait for its one answer.
  OpenReply::Answer answer;
  // This wait runs on the steady clock, not on ctx.clock, which times only the test window further
  // down.
  const auto wait = channel->wait_until(std::chrono::steady_clock::now() + ctx.limits.open_wait, &answer);
  // Done before the result is looked at, so that it happens on the timeout path too.
  channel->receiver_gone();
  if (wait != OpenReply::Wait::Answered) {
    result.status = Hr(mft::E_ABORT, "did not answer within " + seconds_text(ctx.limits.open_wait) +
                                         " seconds. The graphics driver is stuck; Tamarin moved on");
    return result;
  }
  if (!answer.ok()) {
    result.status = answer.status;
    return result;
  }
  OpenedEncoder enc = std::move(answer.value);

  // 3. Say what is being tested.
  ctx.log("  ENCODER PREFLIGHT");
  ctx.log("  encoder      : " + name);
  {
    // Only for the log: an unknown adapter does not stop the test.
    auto id = ctx.device ? ctx.device->device_adapter() : Outcome<AdapterIdentity>{Hr(E_FAIL, "no device"), {}};
    if (id.ok())
      ctx.log(base::format("  adapter      : %s  luid 0x%x:0x%x", id.value.description.c_str(),
                           static_cast<uint32_t>(id.value.luid_high), id.value.luid_low));
    else
      ctx.log("  adapter      : unknown adapter  luid unknown");
  }

  // 4. The test frame.
  const base::Clock& clock = *ctx.clock;
  PreflightTally t;
  t.width = enc.width;
  t.height = enc.height;
  t.fps = enc.fps;
  // Taken before the texture is made, so the time for that counts against the test window too.
  const base::Instant start = clock.now();
  // Made on the context's own device, the one the open request was given. One texture serves for
  // all the test frames.
  auto texture = ctx.device ? ctx.device->new_nv12_texture(enc.width, enc.height)
                            : Outcome<mft::SurfacePtr>{Hr(E_FAIL, "no device"), nullptr};
  if (!texture.ok() || !texture.value) {
    t.texture_error = texture.ok() ? std::string("the device made no texture") : error_text(texture.status);
    t.elapsed = clock.now() - start;
  } else {
    // 5. The test window.
    const int64_t d = frame_duration_100ns(enc.fps);
    // Requests for input not yet met. Each NeedInput event allows one frame, so frames are offered
    // only while this is above zero.
    uint32_t pending = 0;
    bool done = false;
    while (!done) {
      if (clock.now() - start >= ctx.limits.test_window) {
        t.gave_up = true;
        break;
      }
      auto polled = poll_encoder_event(*enc.events);
      if (!polled.ok()) {
        t.event_queue_error = error_text(polled.status);
        break;
      }
      if (!polled.value) {
        // Sleeps only when no event is waiting, so a backlog is worked off without delay. The
        // submit loop below still runs after the sleep, which is how a refused frame gets another
        // try.
        clock.sleep_for(std::chrono::milliseconds(1));
      } else {
        const EncoderEvent e = *polled.value;
        t.events.push_back(e);
        if (e.type == mft::METransformNeedInput) {
          ++t.need_input;
          ++pending;
        } else if (e.type == mft::METransformHaveOutput) {
          ++t.have_output;
          // Three outcomes: an error is noted and the loop goes on, a success without a packet is
          // passed over, and a packet ends the test.
          auto out = pull_encoder_output(*enc.transform);
          if (!out.ok()) {
            t.drain_error = error_text(out.status);
          } else if (out.value) {
            t.output_bytes = out.value->bytes.size();
            t.outputs = 1;
            done = true;
            break;
          }
        }
      }
      // The cap is on accepted frames. Once it is reached, further requests stay pending and the
      // loop only waits for output.
      while (pending > 0 && t.handed_over < kPreflightMaxFrames) {
        // Timestamps follow the accepted count: the third frame gets base_time + 2 * d. A refused
        // frame does not move the count, so its next try has the same timestamp.
        Hr s = submit_frame(*enc.api, *enc.transform, enc.fps, texture.value, base_time + int64_t(t.handed_over) * d);
        if (s.is_ok()) {
          ++t.handed_over;
          t.submits.push_back({true, 0});
          // Lowered only on acceptance, so after a refusal the encoder's request is still open.
          --pending;
        } else {
          ++t.refused;
          t.submits.push_back({false, s.code});
          t.refusal_text = error_text(s);
          break;  // offered again on a later pass
        }
      }
    }
    t.elapsed = clock.now() - start;
  }
  // 6. The test frame goes.
  texture.value.reset();

  // 7. The report block.
  for (const auto& line : report_lines(t)) ctx.log(line);

  // 8. The verdict.
  if (t.outputs > 0) {
    // The transform still holds the state of the test frames, so it is restarted before the real
    // stream may use it. If that fails, the encoder is rejected although it produced a packet.
    Hr s = restart_encoder(enc);
    if (s.is_ok()) {
      ctx.log("  restart      : done, the real stream begins with a keyframe");
      result.value = std::move(enc);
      return result;
    }
    result.status = Hr(s.code, "the encoder took a test frame but would not take its own types back afterwards (" +
                                   error_text(s) + ")");
    return result;  // `enc` goes here, releasing the transform
  }
  if (t.texture_error) {
    result.status = Hr(E_FAIL, "opened but a test frame could not be made on its device: " + *t.texture_error);
    return result;
  }
  std::string others;
  if (auto texts = other_event_texts(t.events); !texts.empty()) others = "; other events: " + join(texts, ", ");
  std::string refusals;
  // The count covers all refusals, the text in brackets only the latest.
  if (t.refused > 0) refusals = base::format("; %u refused (%s)", t.refused, t.refusal_text.value_or("").c_str());
  result.status =
      Hr(E_FAIL, base::format("opened but would not encode: asked for %u frame(s), was handed %u, produced nothing "
                              "in %.1fs%s%s",
                              t.need_input, t.handed_over, double(ctx.limits.test_window.count()) / 1000.0,
                              others.c_str(), refusals.c_str()));
  return result;
}

// Takes the list by value, so the winner can be moved out and the rest is released on return.
// `attempts` gains one entry for each candidate tried, in order, also when the result is nullopt.
std::optional<WorkingEncoder> open_first_working_encoder(std::vector<EncoderCandidate> candidates,
                                                         bool from_global_list, const EncoderContext& ctx,
                                                         std::vector<EncoderAttempt>& attempts) {
  for (size_t i = 0; i < candidates.size(); ++i) {
    EncoderCandidate& c = candidates[i];
    // The empty outcome means success and is filled in only on failure. The fields are copied
    // here, before `c` may be moved into the result.
    EncoderAttempt a{c.name, c.adapter_luid, c.clsid, c.index, std::nullopt, i, from_global_list};
    ctx.log("  encoder : opening " + c.name);
    // Read again for each candidate, because the one before may have used up its whole opening
    // wait and left an older time far behind.
    const int64_t base_time = qpc_to_100ns(qpc_now(*ctx.clock, ctx.qpc_frequency), ctx.qpc_frequency);
    auto opened = preflight_encoder(ctx, c.activate, c.name, base_time);
    if (opened.ok()) {
      attempts.push_back(std::move(a));
      WorkingEncoder w{std::move(c), std::move(opened.value)};
      return w;  // the untried candidates go with `candidates`
    }
    a.outcome = error_text(opened.status);
    attempts.push_back(std::move(a));
    // Lets go of the failed candidate's activation object before the next one is opened, not only
    // when the whole list goes.
    c.activate.reset();
  }
  return std::nullopt;
}

// Blocks until `opening` turns false, so it needs a thread other than the one that clears the
// flag. Holding the flag and the clock by shared_ptr keeps both alive if the caller finishes
// first.
void watch_encoder_open(std::shared_ptr<std::atomic<bool>> opening, LineSink log, WatchdogTiming timing,
                        std::shared_ptr<const base::Clock> clock) {
  const base::Instant start = clock->now();
  bool written = false;
  while (opening->load()) {
    clock->sleep_for(timing.tick);
    // The opening may have ended during the sleep; without this second look the message could
    // appear after the fact.
    if (!opening->load()) break;
    // `written` limits the message to one. The time is checked once per tick, so the message can
    // come about a tick later than report_after.
    if (!written && clock->now() - start >= timing.report_after) {
      written = true;
      // The 15 and 20 seconds are fixed words, not taken from `timing` or the open limit, so they
      // have to be changed along with those values.
      log("  encoder : still opening after 15 seconds. That is the graphics driver");
      log("            not answering, not Tamarin. Each encoder gets 20 seconds,");
      log("            then the next one is tried.");
    }
  }
}

}  // namespace tamarin::media
