#pragma once
// How many hardware encoders the machine offers, for reports that only count
// them. The activation objects are released as soon as they are counted.
//
// Only a declaration of the encoder layer is needed here, so this header can be
// used next to the capture-device layer.

#include <cstdint>
#include <memory>

#include "platform/status.h"

namespace platform::mft {
class Api;
}

namespace tamarin::media {

enum class CountedCodec { h264, hevc, av1 };

// H.264: the candidates of the global hardware H.264 list. HEVC and AV1: the
// hardware encoders listed for that output subtype. Or the listing's failure.
platform::Outcome<uint64_t> count_hardware_encoders(platform::mft::Api& api, CountedCodec codec);

// The encoder layer of this build (the x264 and OpenH264 transforms).
std::shared_ptr<platform::mft::Api> system_encoder_api();

}  // namespace tamarin::media
