#pragma once
// The encoding libraries behind the Linux transforms, reduced to what the
// transform needs: open with a configuration, encode one NV12 picture, change
// the bitrate in place, close.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mf.h"

namespace platform::mft::linux_backend {

struct CoreConfig {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 30;
  uint32_t bitrate_bps = 0;
  uint32_t max_bitrate_bps = 0;  // 0: same as bitrate_bps
  uint32_t gop = 30;
  uint32_t quality_vs_speed = 75;  // 0 fastest .. 100 best; 75 is the stream's quality preset
  uint32_t threads = 0;            // 0: encoder_threads_for the picture size and usable_cpus
};

struct CoreOutput {
  std::vector<uint8_t> bytes;  // one access unit, Annex B
  bool keyframe = false;
  int64_t time = 0;
};

class EncoderCore {
 public:
  virtual ~EncoderCore() = default;
  virtual Hr open(const CoreConfig& config) = 0;
  virtual bool is_open() const = 0;
  // Encodes one picture into `out`: its bytes are replaced (their capacity is
  // reused, so a caller that hands the same vector back allocates nothing) and
  // are left empty when the library held the frame. Both libraries, as they are
  // set up here, give at most one access unit per picture.
  virtual Hr encode(const Nv12Planes& picture, int64_t time, bool force_idr, CoreOutput* out) = 0;
  // Changes the mean and peak bitrate of an open encoder without reopening it.
  virtual Hr set_bitrate(uint32_t mean_bps, uint32_t max_bps) = 0;
  // Changes the quality-versus-speed setting of an open encoder without reopening it.
  virtual Hr set_quality(uint32_t /*quality_vs_speed*/) { return Hr(E_NOTIMPL, "no quality setting"); }
  virtual void close() = 0;
  // Whether the library has a quality-versus-speed control the transform can expose.
  virtual bool has_quality_control() const = 0;
};

std::unique_ptr<EncoderCore> make_x264_core();
std::unique_ptr<EncoderCore> make_openh264_core();

// The x264 settings for a quality-versus-speed value: the stream's three
// presets (75 quality, 50 balanced, 25 speed) are an x264 preset each, with
// the sub-pixel refinement changed where `subme` is not negative; each
// dearer one gives a better picture per bit.
struct X264Preset {
  const char* name;
  int subme;
};
X264Preset x264_preset_for(uint32_t quality_vs_speed);
// The threads both libraries are run with for a picture size on a machine with
// `cores` logical CPUs; they encode slices of the same picture (x264 one a
// thread, OpenH264 two a thread).
uint32_t encoder_threads_for(uint32_t width, uint32_t height, uint32_t cores);
// The logical CPUs this process may run on (its affinity, which a container or
// a pinned run narrows), else std::thread::hardware_concurrency.
uint32_t usable_cpus();

}  // namespace platform::mft::linux_backend
