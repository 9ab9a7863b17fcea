/*
 * Carries a tuner's request into the encoder and writes down what came of it. tune_step compares
 * the request with the ledger's point in force: a bitrate alone goes through set_mean_bitrate,
 * another shape through apply_shape and then the resize hook, and a refusal ends up in the
 * ledger's entries. Those entries gate later requests in tune_step and feed rung_mask and the
 * refusal lines. The ledger, the encoder's own fields and the pool have to agree on one size, so
 * much of tune_step deals with getting back to the previous point when one of them does not
 * follow.
 */
#include "tamarin/src/adapt/apply.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace tamarin::tune {

namespace mft = platform::mft;
using autotune::point_text;

// Codes match one by one, not by range, and an unknown code counts as transient. That is the
// milder reading: a transient refusal backs off and is asked again, while a listed one counts
// towards giving the shape up for the session.
bool listed_refusal(uint32_t code) {
  switch (code) {
    case 0xC00D36B4u:
    case 0xC00D6D76u:
    case 0xC00D36BDu:
    case 0xC00D3E98u:
    case 0xC00D36D0u:
      return true;
    default:
      return false;
  }
}

TuneLedger new_ledger(const Point& opening) {
  TuneLedger l;
  l.in_force = l.opening = l.lowest = l.highest = opening;
  return l;
}

// The cast comes first so the whole product is computed in 64 bits. A rate of 0 counts as 1, which
// keeps such a point comparable by its picture size instead of making it 0.
uint64_t pixel_rate(const Point& p) { return uint64_t(p.width) * p.height * std::max<uint32_t>(p.fps, 1); }

// Call this after each change of in_force. Bitrate plays no part, so 1920x1080@60 (124,416,000
// pixels/s) going from 8 to 4 Mbps moves neither extreme, while 1280x720@60 (55,296,000) becomes
// the new lowest. On a tie the earlier point stays, with its bitrate.
void track_extremes(TuneLedger& l) {
  uint64_t r = pixel_rate(l.in_force);
  if (r < pixel_rate(l.lowest)) l.lowest = l.in_force;
  if (r > pixel_rate(l.highest)) l.highest = l.in_force;
}

// An absent code and a code of 0 read differently: the first gives "no code", the second
// "0x00000000".
std::string code_text(std::optional<uint32_t> code) {
  if (!code) return "no code";
  return base::format("0x%08X", *code);
}

const char* driver_text(bool transient) {
  return transient ? "the driver could not change at the time" : "the driver will not take this picture";
}

// Entries come in the order their shapes were first refused. The count covers all refusals of a
// shape, but the driver text and the code are those of its latest one.
std::vector<std::string> refusal_texts(const TuneLedger& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries)
    out.push_back(base::format("%ux%u@%u refused %u time(s), last ", e.width, e.height, e.fps, e.refusals) +
                  driver_text(e.transient) + " " + code_text(e.code));
  return out;
}

std::vector<std::string> refusal_report_lines(const TuneLedger& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries)
    out.push_back(base::format("  refusal        : %ux%u@%u refused %u time(s) (%u said the picture itself is not "
                               "taken), last ",
                               e.width, e.height, e.fps, e.refusals, e.firm_refusals) +
                  driver_text(e.transient) + " " + code_text(e.code) + ", " +
                  (e.given_up ? "given up on for the session" : "asked again after a backoff"));
  return out;
}

// Uses the same test as tune_step, so a set bit means a request for that shape would be blocked
// now. At now == retry_at the bit is already clear. A refused shape that is no rung has no bit
// here, though tune_step still blocks it.
readings::RungMask rung_mask(const TuneLedger& l, int64_t now) {
  readings::RungMask mask = 0;
  for (const auto& e : l.entries) {
    auto rung = autotune::rung_index_of(e.width, e.height, e.fps);
    if (rung && (e.given_up || now < e.retry_at)) mask |= 1u << *rung;
  }
  return mask;
}

// ---- the encoder ----

bool force_keyframe(mft::Transform& t) {
  mft::CodecApiPtr codec;
  if (platform::failed(t.QueryCodecApi(&codec)) || !codec) return false;
  mft::Variant v = mft::Variant::ui4(1);
  bool ok = platform::succeeded(codec->SetValue(mft::CODECAPI_AVEncVideoForceKeyFrame, v));
  v.clear();
  return ok;
}

bool set_mean_bitrate(media::OpenedEncoder& e, uint32_t bitrate) {
  mft::CodecApiPtr codec;
  // A successful query can still leave the pointer empty, so both are checked before use.
  if (platform::failed(e.transform->QueryCodecApi(&codec)) || !codec) return false;
  if (platform::failed(codec->SetValue(mft::CODECAPI_AVEncCommonMeanBitRate, mft::Variant::ui4(bitrate)))) return false;
  // The field follows the encoder, so it changes once the mean has been taken and not before.
  // apply_shape reads it as the bitrate to put back after a refusal.
  e.bitrate_bps = bitrate;
  if (e.peak_control) {
    // A mean of 4,000,000 gives a peak of 5,000,000. The upper bound matters for means above about
    // 3.4 Gbps, where 1.25x no longer fits 32 bits and the cast would be undefined. The result of
    // setting the peak is ignored, since the mean is already in force.
    double peak = std::min(std::max(static_cast<double>(bitrate) * 1.25, 0.0), 4'294'967'295.0);
    (void)codec->SetValue(mft::CODECAPI_AVEncCommonMaxBitRate, mft::Variant::ui4(static_cast<uint32_t>(peak)));
  }
  return true;
}

ShapeOutcome apply_shape(media::OpenedEncoder& e, uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate) {
  ShapeOutcome out;
  // Same shape as the encoder has: no flush and no new types, so held frames survive and
  // out.flushed stays false.
  if (width == e.width && height == e.height && fps == e.fps) {
    out.kind = set_mean_bitrate(e, bitrate) ? ShapeOutcome::applied : ShapeOutcome::bitrate_not_taken;
    return out;
  }
  // Saved for the put-back below. On a refusal the encoder's fields are left alone and still name
  // this point, even when the put-back fails, which is what a restart then works from.
  const uint32_t w0 = e.width, h0 = e.height, f0 = e.fps, b0 = e.bitrate_bps;
  mft::Transform& t = *e.transform;
  // Set before the outcome is known, because the frames are gone whether or not the new types are
  // taken.
  out.flushed = true;
  t.ProcessMessage(mft::MFT_MESSAGE_COMMAND_FLUSH, nullptr);
  t.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
  t.ProcessMessage(mft::MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
  // The types change between the end of streaming above and begin_streaming below. Both the
  // success and the refusal path must reach begin_streaming, or the transform would be left
  // stopped.
  platform::Hr s = media::set_encoder_types(*e.api, t, width, height, fps, bitrate);
  if (s.is_ok()) {
    e.width = width;
    e.height = height;
    e.fps = fps;
    e.bitrate_bps = bitrate;
    media::begin_streaming(t);
    (void)force_keyframe(t);
    return out;
  }
  out.kind = ShapeOutcome::refused;
  // The status code goes to unsigned so it can be compared with the constants in listed_refusal.
  out.code = static_cast<uint32_t>(s.code);
  out.transient = !listed_refusal(out.code);
  out.restored = media::set_encoder_types(*e.api, t, w0, h0, f0, b0).is_ok();
  media::begin_streaming(t);
  return out;
}

// ---- one tune step ----

namespace {

constexpr int64_t kFirstBackoffMs = 10'000;
constexpr int64_t kLongestBackoffMs = 120'000;
// The comparison is "greater than", so the third firm refusal gives the shape up.
constexpr uint32_t kFirmLimit = 2;

Point encoder_point(const media::OpenedEncoder& e) { return Point{e.width, e.height, e.fps, e.bitrate_bps}; }

}  // namespace

// Runs the point first and the preset second, each with its own outcome. The preset is tried even
// when the point was refused or blocked; the one early return is a failed restart, which sets
// stop_reason.
TuneStep tune_step(TuneLedger& l, media::OpenedEncoder& e, const Point& r, Preset preset, int64_t now,
                   const TuneHooks& hooks) {
  TuneStep step;
  TuneOutcome& o = step.main;
  o.old_point = o.in_force = l.in_force;
  o.requested = r;
  const Point f = l.in_force;
  auto log = [&](std::string line) {
    if (hooks.log) hooks.log(std::move(line));
  };

  if (!(r == f)) {
    if (r.width == f.width && r.height == f.height && r.fps == f.fps) {
      if (set_mean_bitrate(e, r.bitrate_bps)) {
        l.in_force.bitrate_bps = r.bitrate_bps;
        l.bitrate_changes += 1;
        track_extremes(l);
        o.kind = TuneOutcome::bitrate_applied;
      } else {
        l.refused += 1;
        o.kind = TuneOutcome::retained_previous;
        o.refused_kind = TuneOutcome::bitrate;
        step.set_back = true;
      }
    } else {
      // Bitrate is not part of the key: asking for a refused shape again at a lower bitrate meets
      // the same entry and the same wait.
      auto same_shape = [&](const RefusalEntry& x) {
        return x.width == r.width && x.height == r.height && x.fps == r.fps;
      };
      auto entry = std::find_if(l.entries.begin(), l.entries.end(), same_shape);
      if (entry != l.entries.end() && (entry->given_up || now < entry->retry_at)) {
        l.blocked += 1;
        o.kind = TuneOutcome::blocked;
        o.given_up = entry->given_up;
        step.set_back = true;
      } else {
        // A refusal: its code (none when the pool could not follow), whether it
        // was transient and whether the previous types went back in.
        std::optional<uint32_t> code;
        // These defaults describe a pool that could not follow: no code, transient, so it never
        // adds to firm_refusals. An encoder refusal overwrites them further down.
        bool transient = true, restored = true, refused = false;
        ShapeOutcome so = apply_shape(e, r.width, r.height, r.fps, r.bitrate_bps);
        step.flushed = so.flushed;
        if (so.kind == ShapeOutcome::applied) {
          platform::Hr resized = hooks.resize_pool ? hooks.resize_pool(r.width, r.height, r.fps) : platform::Hr::ok();
          if (!resized.is_ok()) {
            // The encoder already runs the new shape here, so this is a second full change with
            // its own flush. If it is refused, apply_shape puts the new types back and the
            // encoder's fields still hold the requested point, not the previous one.
            ShapeOutcome back = apply_shape(e, f.width, f.height, f.fps, f.bitrate_bps);
            refused = true;
            restored = back.kind == ShapeOutcome::applied;
            if (!restored) {
              // The pool stayed at the previous point: the restart goes back there, so
              // the encoder and the pool keep one size.
              e.width = f.width;
              e.height = f.height;
              e.fps = f.fps;
              e.bitrate_bps = f.bitrate_bps;
            }
          } else {
            // Counted by field, so one step can raise several: 1920x1080@60 at 8 Mbps to
            // 1280x720@60 at 3.5 Mbps adds one to resolution_changes and one to bitrate_changes.
            if (r.width != f.width || r.height != f.height) l.resolution_changes += 1;
            if (r.fps != f.fps) l.fps_changes += 1;
            if (r.bitrate_bps != f.bitrate_bps) l.bitrate_changes += 1;
            l.in_force = r;
            track_extremes(l);
            // apply_shape has asked for a keyframe too but drops the answer; this answer is kept
            // for the report.
            o.keyframe_requested = force_keyframe(*e.transform);
            o.kind = TuneOutcome::shape_applied;
          }
        } else {
          refused = true;
          code = so.code;
          transient = so.transient;
          restored = so.restored;
        }
        if (refused) {
          l.refused += 1;
          if (entry == l.entries.end()) {
            RefusalEntry fresh;
            fresh.width = r.width;
            fresh.height = r.height;
            fresh.fps = r.fps;
            fresh.retry_at = now;
            l.entries.push_back(fresh);
            // push_back may move the entries, which leaves the old iterator invalid, so it is
            // taken anew.
            entry = l.entries.end() - 1;
          }
          uint32_t previous = entry->refusals;
          entry->refusals += 1;
          entry->code = code;
          entry->transient = transient;
          entry->restored = restored;
          if (!transient) entry->firm_refusals += 1;
          if (entry->firm_refusals > kFirmLimit) {
            entry->given_up = true;
          } else {
            // Doubles with each earlier refusal of the shape: 10, 20, 40 and 80 s, then 160 s cut
            // to the 120 s limit. The shift stops at 8 so that a long run of refusals cannot
            // overflow it.
            int64_t backoff = kFirstBackoffMs << std::min<uint32_t>(previous, 8);
            entry->retry_at = now + std::min(backoff, kLongestBackoffMs);
          }
          o.code = code;
          o.transient = transient;
          step.set_back = true;
          if (restored) {
            o.kind = TuneOutcome::retained_previous;
            o.refused_kind = TuneOutcome::format;
          } else {
            l.lost += 1;
            o.kind = TuneOutcome::state_unknown;
            log("  encoder : the previous types would not go back in after a refused format change; restarting it");
            platform::Hr s = hooks.restart ? hooks.restart() : media::restart_encoder(e);
            if (!s.is_ok()) {
              step.stop_reason = "the encoder refused " + point_text(r) + " and would not go back to " + point_text(f) +
                                 " even after a restart (" + media::error_text(s) + ")";
              return step;
            }
            step.restarted = true;
            // Read from the encoder and not from the saved point, so the ledger holds what the
            // restart really left in place.
            l.in_force = encoder_point(e);
            track_extremes(l);
            log("  encoder : restarted at " + point_text(l.in_force) + ", a confirmed configuration");
          }
        }
      }
    }
  }
  // After a lost configuration the outcome keeps the previous point, which the report prints as
  // "believed"; the restarted point is in the ledger and the log.
  if (o.kind != TuneOutcome::state_unknown) o.in_force = l.in_force;

  // The preset.
  if (e.preset_control && preset != l.preset) {
    TuneOutcome p;
    p.old_point = p.in_force = l.in_force;
    // Requested, old and in force are all the same point, so a refused preset prints three equal
    // lines in the report.
    p.requested = l.in_force;
    p.old_preset = l.preset;
    p.new_preset = preset;
    mft::CodecApiPtr codec;
    bool ok = platform::succeeded(e.transform->QueryCodecApi(&codec)) && codec &&
              platform::succeeded(codec->SetValue(mft::CODECAPI_AVEncCommonQualityVsSpeed,
                                                  mft::Variant::ui4(25u * (static_cast<uint32_t>(preset) + 1))));
    if (ok) {
      l.preset = preset;
      p.kind = TuneOutcome::preset_changed;
    } else {
      // l.preset stays as it was, so the next step with the same preset asks again; there is no
      // backoff and set_back is not touched.
      l.refused += 1;
      p.kind = TuneOutcome::retained_previous;
      p.refused_kind = TuneOutcome::preset;
    }
    step.preset = p;
  }
  return step;
}

std::vector<std::string> tune_report(const std::string& note, const TuneOutcome& o) {
  std::vector<std::string> out;
  if (o.kind == TuneOutcome::none) return out;
  out.push_back("  tune:");
  out.push_back("    reason    : " + note);
  if (o.kind == TuneOutcome::preset_changed) {
    out.push_back(std::string("    preset    : ") + autotune::preset_text(o.old_preset) + " -> " +
                  autotune::preset_text(o.new_preset));
    out.push_back("    result    : SUCCESS");
    return out;
  }
  out.push_back("    old       : " + point_text(o.old_point));
  out.push_back("    requested : " + point_text(o.requested));
  // Each case prints the point first and the result next, which puts the result at index 5 of the
  // block.
  switch (o.kind) {
    case TuneOutcome::bitrate_applied:
      out.push_back("    applied   : " + point_text(o.in_force));
      out.push_back("    result    : SUCCESS");
      out.push_back("    keyframe  : not-required");
      break;
    case TuneOutcome::shape_applied:
      out.push_back("    applied   : " + point_text(o.in_force));
      out.push_back("    result    : SUCCESS");
      out.push_back(std::string("    keyframe  : ") + (o.keyframe_requested ? "requested" : "refused"));
      break;
    case TuneOutcome::retained_previous:
      out.push_back("    applied   : " + point_text(o.in_force));
      if (o.refused_kind == TuneOutcome::format)
        out.push_back(std::string("    result    : RETAINED_PREVIOUS (format refused: ") + driver_text(o.transient) +
                      ", " + code_text(o.code) + ")");
      else
        out.push_back(std::string("    result    : RETAINED_PREVIOUS (") +
                      (o.refused_kind == TuneOutcome::bitrate ? "bitrate" : "preset") + " refused)");
      out.push_back("    keyframe  : not-required");
      break;
    case TuneOutcome::blocked:
      out.push_back("    applied   : " + point_text(o.in_force));
      out.push_back(std::string("    result    : BLOCKED (the encoder refused this shape earlier; ") +
                    (o.given_up ? "not asked again this session" : "not asked again yet") + ")");
      out.push_back("    keyframe  : not-required");
      break;
    case TuneOutcome::state_unknown:
      out.push_back("    believed  : " + point_text(o.in_force) + " (nothing vouches for it)");
      out.push_back(std::string("    result    : ENCODER_STATE_UNKNOWN (format refused: ") + driver_text(o.transient) +
                    ", " + code_text(o.code) + "; the previous types would not go back in)");
      out.push_back("    keyframe  : not-required");
      break;
    default:
      break;
  }
  return out;
}

}  // namespace tamarin::tune
