// x264 behind the Linux encoder transform: baseline profile, no B-frames,
// zero-latency tuning, Annex B output with SPS and PPS before every keyframe,
// bitrate and preset changes applied in place with x264_encoder_reconfig.

#include <sched.h>
#include <stdint.h>

#include <x264.h>

#include <algorithm>
#include <thread>

#include "platform/linux/mf_encoder_core.h"

namespace platform::mft::linux_backend {

X264Preset x264_preset_for(uint32_t q) {
  // Quality searches motion on a hexagon with one pass of sub-pixel
  // refinement (veryfast's second pass costs a third more of a core at every
  // size and holds a 1920x1080 picture past half a frame time); balanced
  // searches on a diamond; speed drops sub-pixel refinement, the partitions
  // and the deblocking filter. Each step costs about a sixth less of a core
  // per picture (the encoder headroom benchmark).
  if (q <= 33) return {"ultrafast", -1};
  if (q <= 66) return {"superfast", -1};
  return {"veryfast", 1};
}

uint32_t encoder_threads_for(uint32_t width, uint32_t height, uint32_t cores) {
  // The stream measures how long one picture takes, and a pass settles only
  // when that is well inside the frame time, also while a game keeps half the
  // machine busy. Each thread encodes one slice of the picture, so the wait
  // shrinks with the threads: about one thread per half a million pixels
  // (two at 1280x720, three at 1600x900, four at 1920x1080) keeps a picture
  // near a third of a frame time at 60 fps. A thread costs a little CPU of its
  // own (waking it, the slice edges), and the threads never take more than
  // half the machine's CPUs, which leaves the other half to what runs beside.
  constexpr uint64_t kPixelsPerThread = 520'000;
  const uint64_t pixels = uint64_t(width) * height;
  const uint64_t by_size = std::max<uint64_t>(1, (pixels + kPixelsPerThread - 1) / kPixelsPerThread);
  const uint64_t by_machine = std::max<uint32_t>(1, cores / 2);
  return static_cast<uint32_t>(std::min(by_size, by_machine));
}

uint32_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<uint32_t>(CPU_COUNT(&set));
  return std::thread::hardware_concurrency();
}

namespace {

int kbps(uint32_t bps) { return static_cast<int>(std::max<uint32_t>(1, (bps + 500) / 1000)); }

// The rate control drains its buffer at the mean bitrate, and the buffer holds a
// quarter of a second of it: the largest access unit (a keyframe) is at most
// that, no second carries more than 1.25 seconds' worth, and over a few seconds
// the stream cannot run above its mean, so a link a little above the mean
// carries it. (A peak above the mean let the average drift a tenth over it,
// keyframes for loss included, which a link just above the mean cannot take.)
// The peak asked for is kept by the transform but does not raise the drain.
constexpr uint32_t kBufferPerSecond = 4;

void set_rate(x264_param_t& p, uint32_t mean_bps, uint32_t /*max_bps*/) {
  p.rc.i_bitrate = kbps(mean_bps);
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = std::max(1, p.rc.i_bitrate / static_cast<int>(kBufferPerSecond));
}

// The analysis settings for a quality-versus-speed value, on the profile the
// stream uses.
bool preset_params(x264_param_t* p, uint32_t q) {
  const X264Preset preset = x264_preset_for(q);
  if (x264_param_default_preset(p, preset.name, "zerolatency") < 0) return false;
  if (preset.subme >= 0) p->analyse.i_subpel_refine = preset.subme;
  return true;
}

class X264Core final : public EncoderCore {
 public:
  ~X264Core() override { close(); }

  Hr open(const CoreConfig& c) override {
    close();
    x264_param_t p;
    if (!preset_params(&p, c.quality_vs_speed)) return Hr(E_FAIL, "x264 rejected its preset");
    p.i_width = static_cast<int>(c.width);
    p.i_height = static_cast<int>(c.height);
    p.i_csp = X264_CSP_NV12;
    p.i_threads = static_cast<int>(
        c.threads ? c.threads : encoder_threads_for(c.width, c.height, usable_cpus()));
    // Slices of one picture rather than pictures in flight: a picture comes
    // out of the call it went into, and nothing is looked ahead at.
    p.b_sliced_threads = 1;
    p.i_sync_lookahead = 0;
    p.rc.i_lookahead = 0;
    p.i_fps_num = std::max<uint32_t>(c.fps, 1);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = 10'000'000;
    p.b_vfr_input = 0;
    p.i_keyint_max = static_cast<int>(std::max<uint32_t>(c.gop, 1));
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;
    p.i_bframe = 0;
    p.b_annexb = 1;
    p.b_repeat_headers = 1;
    p.b_aud = 0;
    p.i_log_level = X264_LOG_NONE;
    p.rc.i_rc_method = X264_RC_ABR;
    set_rate(p, c.bitrate_bps, c.max_bitrate_bps);
    if (x264_param_apply_profile(&p, "baseline") < 0) return Hr(E_FAIL, "x264 rejected the baseline profile");
    handle_ = x264_encoder_open(&p);
    if (!handle_) return Hr(E_FAIL, "x264 could not open an encoder");
    x264_picture_init(&pic_);
    pic_.img.i_csp = X264_CSP_NV12;
    pic_.img.i_plane = 2;
    return Hr::ok();
  }

  bool is_open() const override { return handle_ != nullptr; }

  Hr encode(const Nv12Planes& in, int64_t time, bool force_idr, CoreOutput* out) override {
    out->bytes.clear();
    if (!handle_) return Hr(MF_E_TRANSFORM_TYPE_NOT_SET, "the encoder is not open");
    pic_.img.plane[0] = const_cast<uint8_t*>(in.y);
    pic_.img.i_stride[0] = static_cast<int>(in.y_stride);
    pic_.img.plane[1] = const_cast<uint8_t*>(in.uv);
    pic_.img.i_stride[1] = static_cast<int>(in.uv_stride);
    pic_.i_pts = time;
    pic_.i_type = force_idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t pic_out;
    int size = x264_encoder_encode(handle_, &nals, &count, &pic_, &pic_out);
    if (size < 0) return Hr(E_FAIL, "x264 could not encode the frame");
    if (size == 0) return Hr::ok();
    // The payloads of one call are contiguous.
    out->bytes.assign(nals[0].p_payload, nals[0].p_payload + size);
    out->keyframe = pic_out.b_keyframe != 0;
    out->time = pic_out.i_pts;
    return Hr::ok();
  }

  Hr set_bitrate(uint32_t mean_bps, uint32_t max_bps) override {
    if (!handle_) return Hr(MF_E_TRANSFORM_TYPE_NOT_SET, "the encoder is not open");
    x264_param_t p;
    x264_encoder_parameters(handle_, &p);
    set_rate(p, mean_bps, max_bps);
    if (x264_encoder_reconfig(handle_, &p) < 0) return Hr(E_INVALIDARG, "x264 refused the new bitrate");
    return Hr::ok();
  }

  // The analysis settings of another preset, applied to the running encoder.
  Hr set_quality(uint32_t q) override {
    if (!handle_) return Hr(MF_E_TRANSFORM_TYPE_NOT_SET, "the encoder is not open");
    x264_param_t want;
    if (!preset_params(&want, q) || x264_param_apply_profile(&want, "baseline") < 0)
      return Hr(E_FAIL, "x264 rejected its preset");
    x264_param_t p;
    x264_encoder_parameters(handle_, &p);
    p.analyse = want.analyse;
    p.i_frame_reference = want.i_frame_reference;
    p.b_deblocking_filter = want.b_deblocking_filter;
    if (x264_encoder_reconfig(handle_, &p) < 0) return Hr(E_INVALIDARG, "x264 refused the new preset");
    return Hr::ok();
  }

  void close() override {
    if (handle_) x264_encoder_close(handle_);
    handle_ = nullptr;
  }

  bool has_quality_control() const override { return true; }

 private:
  x264_t* handle_ = nullptr;
  x264_picture_t pic_{};
};

}  // namespace

std::unique_ptr<EncoderCore> make_x264_core() { return std::make_unique<X264Core>(); }

}  // namespace platform::mft::linux_backend
