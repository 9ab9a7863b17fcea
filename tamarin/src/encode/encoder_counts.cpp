/*
 * Counts the hardware encoders for one codec by listing the candidates and keeping only their
 * number, with a failed listing passed on through status.
 */
#include "tamarin/media/encoder_counts.h"

#include "tamarin/src/encode/mft.h"

namespace tamarin::media {

platform::Outcome<uint64_t> count_hardware_encoders(platform::mft::Api& api, CountedCodec codec) {
  platform::Outcome<uint64_t> r;
  if (codec == CountedCodec::h264) {
    auto found = list_h264_encoders(api);
    r.status = found.status;
    if (found.ok()) r.value = found.value.size();
    return r;  // the candidates, and their activation objects, are dropped here
  }
  // Everything but h264 comes here, and whatever is not hevc is counted as AV1.
  auto found =
      list_hardware_encoders(api, codec == CountedCodec::hevc ? mft::MFVideoFormat_HEVC : mft::MFVideoFormat_AV1);
  r.status = found.status;
  if (found.ok()) r.value = found.value.size();
  return r;
}

std::shared_ptr<platform::mft::Api> system_encoder_api() { return platform::mft::linux_api(); }

}  // namespace tamarin::media
