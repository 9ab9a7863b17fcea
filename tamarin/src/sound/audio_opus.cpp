/*
 * Sets up the Opus encoder and turns single frames of gathered PCM into packets. open() has to
 * succeed before samples are added, since encode() uses the encoder it creates and takes its frame
 * size from the channel counts it sets.
 */
#include "tamarin/src/sound/audio_opus.h"

#include <opus/opus.h>

#include <algorithm>

namespace tamarin::media {

namespace {
constexpr int32_t kOpusRate = 48'000;
constexpr int32_t kOpusBitrate = 96'000;
}  // namespace

OpusStage::~OpusStage() {
  if (enc_) opus_encoder_destroy(enc_);
}

std::optional<std::string> OpusStage::open(uint16_t capture_channels) {
  // At least 1, because add() divides by it.
  in_channels_ = std::max<size_t>(capture_channels, 1);
  enc_channels_ = capture_channels >= 2 ? 2 : 1;
  int err = OPUS_OK;
  enc_ = opus_encoder_create(kOpusRate, enc_channels_, OPUS_APPLICATION_AUDIO, &err);
  if (err != OPUS_OK || !enc_) {
    enc_ = nullptr;
    return std::string(opus_strerror(err));
  }
  if (int r = opus_encoder_ctl(enc_, OPUS_SET_BITRATE(kOpusBitrate)); r != OPUS_OK)
    return std::string(opus_strerror(r));
  acc_.reserve(4096);
  return std::nullopt;
}

std::optional<size_t> OpusStage::encode(const int16_t* pcm) {
  // With one or two capture channels both counts agree, and the result is `kOpusFrameTicks`
  // samples per channel.
  const int frame = static_cast<int>(in_channels_ * kOpusFrameTicks / size_t(enc_channels_));
  opus_int32 n = opus_encode(enc_, pcm, frame, out_, static_cast<opus_int32>(kMaxPacket));
  // add() emits nothing for a refused frame but still consumes its samples and its tick.
  if (n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

}  // namespace tamarin::media
