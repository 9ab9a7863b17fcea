/*
 * Turns the figures gathered over a stream into log lines, in three blocks: the tuner's changes,
 * the traffic sent, and the fate of the frames. The inputs are only read and formatted, apart from
 * the frame accounting, whose result supplies the last block's lines and verdict. Its code also
 * picks the advice that is added when no frame was sent.
 */
#include "tamarin/src/session/report.h"

#include "base/text.h"
#include "tamarin/src/session/frame_loop.h"

namespace tamarin::session {

namespace {
std::string n(uint64_t v) { return std::to_string(v); }
// A run of zero length gives a rate of 0 instead of a division by zero.
double per(double v, double seconds) { return seconds > 0 ? v / seconds : 0.0; }
}  // namespace

// Only the two ends are compared, so offsets of 0, 5000 and 100 read as moved 100us and the
// excursion between them does not show. At least two offsets are needed for a difference.
std::string drift_text(const std::vector<int64_t>& o) {
  if (o.size() < 2) return "not enough packets to say";
  return base::format("first %lldus, last %lldus, moved %lldus over the run", static_cast<long long>(o.front()),
                      static_cast<long long>(o.back()), static_cast<long long>(o.back() - o.front()));
}

std::vector<std::string> final_report_lines(const ReportInputs& in) {
  std::vector<std::string> out;
  auto add = [&](std::string line) { out.push_back(std::move(line)); };

  // The leading break is part of this entry, so the blank line and the heading reach the sink in
  // one call.
  add("\n  ---- what the tuner did ----");
  add("  started at     : " + point_text(in.start_point));
  add("  finished at    : " + point_text(in.finish_point));
  add("  bitrate changes: " + n(in.bitrate_changes));
  add("  resolution     : " + n(in.resolution_changes) + " change(s)");
  add("  frame rate     : " + n(in.fps_changes) + " change(s)");
  add("  refused        : " + n(in.refused) + " (kept the previous operating point)");
  add("  blocked        : " + n(in.blocked) + " (a refused shape, not asked of the driver again)");
  if (in.state_lost != 0)
    add("  state lost     : " + n(in.state_lost) +
        " (a refusal whose rollback failed; the encoder was restarted into a confirmed configuration)");
  for (const auto& line : in.refusal_lines) add(line);
  add("  lowest         : " + point_text(in.lowest_point));
  add("  highest        : " + point_text(in.highest_point));
  // Without a sample the availability and probe fields still hold their defaults, so these three
  // lines say that nothing was measured instead of printing them.
  add("  network stats  : " + (in.network_sampled ? in.availability : "never sampled (no frames were sent)"));
  add("  probe state    : " + (in.network_sampled ? in.probe_state : "never started"));
  add("  last probe     : " + (in.network_sampled && in.last_probe ? *in.last_probe : "none"));

  add("\n  ---- what was actually sent ----");
  add("  framing        : " + std::string(media::framing_name(in.framing)));
  add("  video frames   : " + n(in.frames_sent) + base::format(" (%.1f/s)", per(double(in.frames_sent), in.seconds)));
  // Bytes become megabits per second: 1,500,000 bytes over 10 seconds print as 1.20 Mbps.
  add("  video packets  : " + n(in.video_packets) +
      base::format(" (%.2f Mbps)", per(double(in.video_bytes) * 8.0, in.seconds) / 1'000'000.0));
  add("  dropped stale  : " + n(in.dropped_stale));
  add("  input starved  : " + n(in.idle_passes) + " (encoder asked, no frame ready yet)");
  // With no pool facts these lines are left out, since printed zeros would read as real counts.
  if (in.pool) {
    const PoolFacts& p = *in.pool;
    add("  captured       : " + n(p.accepted) + " accepted, " + n(p.replaced) + " superseded, " + n(p.no_slot) +
        " with no slot free");
    std::string suffix;
    // A picture that fills the output exactly gets no suffix. Otherwise the width decides:
    // 1440x1080 inside 1920x1080 is pillarboxed, while 1920x800 has the full width and is
    // letterboxed. A picture smaller both ways would count as pillarboxed, because width is tested
    // first.
    if (!(p.dest.left == 0 && p.dest.top == 0 && p.dest.width == p.output_width && p.dest.height == p.output_height))
      suffix = p.dest.width < p.output_width ? " (pillarboxed, source is narrower in shape)"
                                             : " (letterboxed, source is wider in shape)";
    add(base::format("  picture        : %ux%u at %u,%u inside %ux%u", p.dest.width, p.dest.height, p.dest.left,
                     p.dest.top, p.output_width, p.output_height) +
        suffix);
    add("  cpu readbacks  : " + n(p.cpu_readbacks) + " (must be 0)");
    add("  slots evicted  : " + n(p.evicted) + " (must be 0)");
    add("  convert errors : " + n(p.convert_errors) + " (must be 0)");
  }
  add("  source resizes : " + n(in.source_resizes));
  // The times are passed on as they came, so the caller must have sorted them in ascending order.
  add(base::format("  encode p50/p95 : %.2f / %.2f ms", sorted_percentile_ms(in.encode_times_us, 0.5),
                   sorted_percentile_ms(in.encode_times_us, 0.95)));
  add("  audio scope    : " + in.audio_status);
  add("  audio packets  : " + n(in.audio_packets) +
      base::format(" (%.1f kbps)", per(double(in.audio_bytes) * 8.0, in.seconds) / 1000.0));
  add("  keyframe asks  : " + n(in.keyframe_requests));
  add("  A/V drift      : " + in.drift);
  add("  tarn           : " + in.room_id);

  // Worked out even when the pool facts are absent, because it has inputs of its own; the code it
  // returns is used again below.
  FrameAccounting acc = frame_accounting(in.accounting, in.source_label);
  add("\n  ---- where the frames went ----");
  for (const auto& line : acc.lines) add("  " + line);
  // Whether the counts add up is known only from the pool, so its absence is reported as unknown,
  // not as a failure.
  if (!in.pool)
    add("  accounted     : unknown");
  else if (in.pool->balanced)
    add("  accounted     : yes (placed = superseded + taken + given back + waiting)");
  else
    add("  accounted     : NO, a frame left the ring by a path this build does not know");
  add("  verdict       : " + acc.verdict);
  add("  build         : " + in.build);
  // The advice is for a run that sent no video at all; a single sent frame leaves it out.
  if (in.frames_sent == 0) {
    add("\n  Your Tarn heard you but never saw anything.\n");
    switch (acc.code) {
      case 0:
        // Code 0 is explained by the kind of source: a window may not be drawing, whereas a device
        // may be unplugged or held by another program.
        if (in.window_source) {
          add("  Windows only hands over a picture for a window that is actually");
          add("  drawing. If " + in.source_label + " was minimised or fully covered by another");
          add("  window, restore it so it is on screen, then start Tamarin again.\n");
        } else {
          add("  " + in.source_label + " sent no frames. Check the cable and that nothing else");
          add("  has the device open (the Camera app, OBS), then start Tamarin again.\n");
        }
        break;
      // These three codes share the advice about the encoder. Any other nonzero code, 2 included,
      // falls to the default, which only points to the accounting lines above.
      case 1:
      case 3:
      case 4:
        add("  The picture arrived. The video encoder on this graphics card took it");
        add("  and produced nothing, and a restart did not help. That is the graphics");
        add("  driver, not the window. Send BrightTarn-Tamarin.log; the lines under");
        add("  \"where the frames went\" say exactly where it stopped.\n");
        break;
      default:
        add("  The lines under \"where the frames went\" say where it stopped.");
        add("  Send BrightTarn-Tamarin.log.\n");
        break;
    }
  }
  return out;
}

}  // namespace tamarin::session
