// OpenH264 behind the second Linux encoder transform: Constrained Baseline,
// one spatial and one temporal layer, two slices per thread, CAVLC, Annex B
// output. It opens at its lowest complexity and has no cheaper setting, so it
// offers no quality-versus-speed control.
// The library takes I420 only: it reads the luma plane where it lies and the
// NV12 picture's chroma is split into two planes first.

#include <libyuv.h>
#include <wels/codec_api.h>

#include <algorithm>

#include "platform/linux/mf_encoder_core.h"

namespace platform::mft::linux_backend {
namespace {

// OpenH264 takes at most 35 slices a picture.
constexpr uint32_t kMostSlices = 32;

class OpenH264Core final : public EncoderCore {
 public:
  ~OpenH264Core() override { close(); }

  Hr open(const CoreConfig& c) override {
    close();
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) return Hr(E_FAIL, "OpenH264 could not make an encoder");
    // The library writes its own warnings to standard error; the program's
    // error stream carries nothing but its own diagnostic line.
    int quiet = WELS_LOG_QUIET;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    const float fps = static_cast<float>(std::max<uint32_t>(c.fps, 1));
    const uint32_t peak = std::max(c.max_bitrate_bps ? c.max_bitrate_bps : c.bitrate_bps, c.bitrate_bps);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(c.width);
    p.iPicHeight = static_cast<int>(c.height);
    p.iTargetBitrate = static_cast<int>(c.bitrate_bps);
    p.iMaxBitrate = static_cast<int>(peak);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = std::max<uint32_t>(c.gop, 1);
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bEnableSSEI = false;
    p.iEntropyCodingModeFlag = 0;
    p.bEnableFrameSkip = false;
    // Two slices for each thread: OpenH264 hands slices to its threads as they
    // come free, so a thread whose slice held less detail takes another and
    // the picture waits less for its slowest slice (at 1920x1080 with four
    // threads, a picture's p95 fell by about a fifth, idle and with half the
    // machine busy, for the same CPU; the encoder headroom benchmark).
    const uint32_t threads =
        c.threads ? c.threads : encoder_threads_for(c.width, c.height, usable_cpus());
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.iComplexityMode = LOW_COMPLEXITY;
    p.bEnableDenoise = false;
    // Background detection reads the whole picture before the slices start,
    // on one thread: at 1920x1080 that wait held a picture past half a frame
    // time with half the machine busy (the encoder headroom benchmark).
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = true;
    p.bEnableSceneChangeDetect = false;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = p.iPicWidth;
    l.iVideoHeight = p.iPicHeight;
    l.fFrameRate = fps;
    l.iSpatialBitrate = p.iTargetBitrate;
    l.iMaxSpatialBitrate = p.iMaxBitrate;
    l.uiProfileIdc = PRO_BASELINE;
    if (threads > 1) {
      l.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
      l.sSliceArgument.uiSliceNum = std::min<uint32_t>(2 * threads, kMostSlices);
    } else {
      l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    }
    if (enc_->InitializeExt(&p) != 0) {
      close();
      return Hr(MF_E_INVALIDMEDIATYPE, "OpenH264 refused the settings");
    }
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    width_ = c.width;
    height_ = c.height;
    chroma_.resize(2 * size_t((width_ + 1) / 2) * ((height_ + 1) / 2));
    return Hr::ok();
  }

  bool is_open() const override { return enc_ != nullptr; }

  Hr encode(const Nv12Planes& in, int64_t time, bool force_idr, CoreOutput* out) override {
    out->bytes.clear();
    if (!enc_) return Hr(MF_E_TRANSFORM_TYPE_NOT_SET, "the encoder is not open");
    if (in.width != width_ || in.height != height_) return Hr(MF_E_INVALIDMEDIATYPE, "the frame has another size");
    const int cw = static_cast<int>((width_ + 1) / 2), ch = static_cast<int>((height_ + 1) / 2);
    uint8_t* u = chroma_.data();
    uint8_t* v = u + size_t(cw) * ch;
    libyuv::SplitUVPlane(in.uv, static_cast<int>(in.uv_stride), u, cw, v, cw, cw, ch);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(width_);
    pic.iPicHeight = static_cast<int>(height_);
    pic.iStride[0] = static_cast<int>(in.y_stride);
    pic.iStride[1] = pic.iStride[2] = cw;
    pic.pData[0] = const_cast<uint8_t*>(in.y);
    pic.pData[1] = u;
    pic.pData[2] = v;
    pic.uiTimeStamp = time / 10'000;  // milliseconds
    if (force_idr) enc_->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess) return Hr(E_FAIL, "OpenH264 could not encode the frame");
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return Hr::ok();
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      size_t len = 0;
      for (int n = 0; n < layer.iNalCount; ++n) len += static_cast<size_t>(layer.pNalLengthInByte[n]);
      out->bytes.insert(out->bytes.end(), layer.pBsBuf, layer.pBsBuf + len);
    }
    out->keyframe = info.eFrameType == videoFrameTypeIDR;
    out->time = time;
    return Hr::ok();
  }

  Hr set_bitrate(uint32_t mean_bps, uint32_t max_bps) override {
    if (!enc_) return Hr(MF_E_TRANSFORM_TYPE_NOT_SET, "the encoder is not open");
    const uint32_t peak = std::max(max_bps ? max_bps : mean_bps, mean_bps);
    // Raise the ceiling before the target so the pair stays consistent either way.
    SBitrateInfo max_info{SPATIAL_LAYER_ALL, static_cast<int>(peak)};
    SBitrateInfo mean_info{SPATIAL_LAYER_ALL, static_cast<int>(mean_bps)};
    if (enc_->SetOption(ENCODER_OPTION_MAX_BITRATE, &max_info) != 0 ||
        enc_->SetOption(ENCODER_OPTION_BITRATE, &mean_info) != 0)
      return Hr(E_INVALIDARG, "OpenH264 refused the new bitrate");
    return Hr::ok();
  }

  void close() override {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
    enc_ = nullptr;
  }

  bool has_quality_control() const override { return false; }

 private:
  ISVCEncoder* enc_ = nullptr;
  uint32_t width_ = 0, height_ = 0;
  std::vector<uint8_t> chroma_;  // the U and V planes of the picture being encoded
};

}  // namespace

std::unique_ptr<EncoderCore> make_openh264_core() { return std::make_unique<OpenH264Core>(); }

}  // namespace platform::mft::linux_backend
