// Real encoder output through the H.264 packetizer and back: a receiver that
// reassembles single NAL units, STAP-A and FU-A gets every NAL unit x264 wrote, in
// order, but the access unit delimiters.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "rtc/packetizer.h"

namespace rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Access units from x264 (Annex B, with delimiters), the first one a keyframe.
std::vector<Bytes> encode(int frames, int width, int height) {
  x264_param_t param;
  // The zerolatency tuning turns off lookahead and B-frames, so each encode call gives back the
  // picture it was handed. The test relies on this when it expects as many units as frames.
  x264_param_default_preset(&param, "ultrafast", "zerolatency");
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_threads = 1;
  // Delimiters are asked for so that there is something for the packetizer to drop.
  param.b_aud = 1;
  param.b_annexb = 1;
  param.i_keyint_max = 30;
  param.rc.i_rc_method = X264_RC_CQP;
  param.rc.i_qp_constant = 10;  // large slices, so fragmentation happens
  x264_param_apply_profile(&param, "baseline");
  x264_t* enc = x264_encoder_open(&param);
  EXPECT_NE(enc, nullptr);
  std::vector<Bytes> out;
  // EXPECT_NE records the failure but does not stop the function, so a null encoder has to be
  // turned away here.
  if (!enc) return out;
  x264_picture_t pic, pic_out;
  x264_picture_alloc(&pic, X264_CSP_I420, width, height);
  std::mt19937 gen(5);
  for (int f = 0; f < frames; ++f) {
    for (int plane = 0; plane < 3; ++plane) {
      // I420 halves both chroma planes in each direction: 640x360 luma comes with two planes of
      // 320x180.
      int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          pic.img.plane[plane][y * pic.img.i_stride[plane] + x] =
              static_cast<uint8_t>((x * 3 + y + f * 5 + gen() % 32));
    }
    pic.i_pts = f;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(enc, &nals, &count, &pic, &pic_out);
    EXPECT_GE(size, 0);
    // x264 lays the NAL units of one call out back to back, so `size` bytes from the first payload
    // are the whole access unit. They are copied because the encoder reuses that memory on the
    // next call.
    if (size > 0) out.emplace_back(nals[0].p_payload, nals[0].p_payload + size);
  }
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return out;
}

// What a receiver makes of the packets: the NAL units they carry.
std::vector<Bytes> depacketize(const std::vector<RtpPacket>& packets) {
  std::vector<Bytes> nals;
  // Holds the NAL unit being rebuilt from one packet to the next. A start fragment resets it, and
  // the end fragment hands it over.
  Bytes fu;
  for (const auto& p : packets) {
    const Bytes& b = p.payload;
    uint8_t type = b[0] & 0x1F;
    if (type >= 1 && type <= 23) {
      nals.push_back(b);
    } else if (type == 24) {
      size_t off = 1;
      while (off + 2 <= b.size()) {
        // A big-endian length: 00 0C means the next 12 bytes are one NAL unit, and `off` then
        // moves on by 14.
        size_t len = (size_t(b[off]) << 8) | b[off + 1];
        EXPECT_LE(off + 2 + len, b.size());
        nals.emplace_back(b.begin() + static_cast<ptrdiff_t>(off + 2),
                          b.begin() + static_cast<ptrdiff_t>(off + 2 + len));
        off += 2 + len;
      }
    } else if (type == 28) {
      if (b[1] & 0x80) fu = {static_cast<uint8_t>((b[0] & 0xE0) | (b[1] & 0x1F))};
      fu.insert(fu.end(), b.begin() + 2, b.end());
      if (b[1] & 0x40) nals.push_back(fu);
    } else {
      ADD_FAILURE() << "unexpected payload type " << int(type);
    }
  }
  return nals;
}

TEST(H264PacketizerWithX264, ReceiverGetsEveryNalUnitButTheDelimiters) {
  auto units = encode(10, 640, 360);
  ASSERT_EQ(units.size(), 10u);
  // One packetizer takes all the units, as in a live stream, so a parameter set held too long
  // would turn up in a later unit and break the comparison there.
  Packetizer packetizer(kDefaultMtu, 102, 1, std::make_unique<H264Payloader>(), 90000, 0, 0);
  bool saw_stap = false, saw_fu = false;
  for (size_t i = 0; i < units.size(); ++i) {
    auto packets = packetizer.packetize(units[i], 3000);
    ASSERT_TRUE(packets.ok());
    ASSERT_FALSE(packets->empty());
    for (const auto& p : *packets) {
      EXPECT_LE(p.size(), kDefaultMtu);
      saw_stap = saw_stap || (p.payload[0] & 0x1F) == 24;
      saw_fu = saw_fu || (p.payload[0] & 0x1F) == 28;
    }
    std::vector<Bytes> expected;
    for (auto nal : split_annex_b(units[i]))
      if ((nal[0] & 0x1F) != 9) expected.emplace_back(nal.begin(), nal.end());
    // Compares content and order for each unit. Only type 9 was taken out of the expected list, so
    // losing any other NAL unit fails the test.
    EXPECT_EQ(depacketize(*packets), expected) << "unit " << i;
  }
  // Without these two checks the test could pass on input that never needed aggregation or
  // fragmentation.
  EXPECT_TRUE(saw_stap) << "the keyframe's parameter sets go in one aggregate";
  EXPECT_TRUE(saw_fu) << "large slices are fragmented";
}

}  // namespace
}  // namespace rtc
