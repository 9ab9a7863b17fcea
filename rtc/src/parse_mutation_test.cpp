// Outside input, bent out of shape: cut, flipped and stretched copies of valid RTP,
// RTCP and H.264 bytes never make a parser read past its buffer (run under the
// sanitizers to see it), and whatever parses writes back out again.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "rtc/packetizer.h"
#include "rtc/rtcp.h"
#include "rtc/rtp.h"

namespace rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts eight kinds of RTCP packet into one compound, several with nested lists or text, so that a
// mutation can land in many different length and count fields.
Bytes valid_compound() {
  std::vector<RtcpPacket> packets;
  packets.push_back(SenderReport{1, 2, 3, 4, 5, {ReportBlock{9, 1, 2, 3, 4, 5, 6}}});
  packets.push_back(ReceiverReport{1, {ReportBlock{9, 1, 2, 3, 4, 5, 6}, ReportBlock{8, 0, 0, 0, 0, 0, 0}}});
  packets.push_back(SourceDescription{{SdesChunk{1, {SdesItem{1, "cname-of-one"}, SdesItem{6, "tool"}}}}});
  packets.push_back(Goodbye{{1}, "bye"});
  packets.push_back(GenericNack{1, 9, {NackPair{5, 3}}});
  packets.push_back(PictureLossIndication{1, 9});
  packets.push_back(FullIntraRequest{1, 0, {FirEntry{9, 1}}});
  TransportFeedback tf{1, 9, 100, 7, 0, {}};
  // The entries vary on purpose: i = 1, 5, 9 and so on up to 29 carry false, and i = 6 has a
  // negative last value.
  for (int i = 0; i < 30; ++i) tf.packets.push_back({static_cast<uint16_t>(100 + i), i % 4 != 1, i == 6 ? -3 : i});
  packets.push_back(tf);
  return *serialize_rtcp_compound(packets);
}

Bytes valid_rtp() {
  RtpPacket p;
  // CSRCs, two header extensions of different lengths and padding are all present, so that damage
  // can reach each variable-length part of an RTP packet.
  p.header.payload_type = 111;
  p.header.csrcs = {1, 2};
  uint8_t v[3] = {1, 2, 3};
  p.header.set_extension(1, v);
  p.header.set_extension(5, std::span<const uint8_t>(v, 1));
  p.payload.assign(40, 0xAB);
  p.padding = 4;
  return *p.serialize();
}

Bytes mutate(const Bytes& in, std::mt19937& gen) {
  Bytes b = in;
  switch (gen() % 4) {
    case 0:  // cut
      // The new length runs from 0 to the full size, so a copy may come out empty or whole.
      b.resize(gen() % (b.size() + 1));
      break;
    case 1:  // flip a few bytes
      // The check for an empty buffer protects the modulo by its size.
      for (int i = 0, n = 1 + static_cast<int>(gen() % 4); i < n && !b.empty(); ++i)
        b[gen() % b.size()] = static_cast<uint8_t>(gen());
      break;
    case 2:  // stretch with noise
      for (int i = 0, n = static_cast<int>(gen() % 16); i < n; ++i) b.push_back(static_cast<uint8_t>(gen()));
      break;
    default:  // both
      if (!b.empty()) b[gen() % b.size()] = static_cast<uint8_t>(gen());
      b.resize(gen() % (b.size() + 1));
      break;
  }
  return b;
}

TEST(ParseMutation, RtcpCompoundsNeverReadPastTheirBytes) {
  std::mt19937 gen(1234);
  const Bytes base = valid_compound();
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes b = mutate(base, gen);
    auto r = parse_rtcp_compound(b);
    // A refusal is a fine outcome for damaged bytes. What does parse goes through the other
    // functions too, where a bad count or length would show.
    if (!r.ok()) continue;
    ++parsed;
    for (const auto& p : *r) {
      (void)rtcp_media_ssrcs(p);
      (void)serialize_rtcp(p);
    }
  }
  // Guards against a test that proves nothing because each input was refused.
  EXPECT_GT(parsed, 0);
}

TEST(ParseMutation, RtpPacketsNeverReadPastTheirBytes) {
  std::mt19937 gen(99);
  const Bytes base = valid_rtp();
  for (int i = 0; i < 20000; ++i) {
    Bytes b = mutate(base, gen);
    // Both parsers read the same bytes, so they must agree on the payload size whenever the full
    // parse succeeds.
    auto view = peek_rtp_header(b);
    auto r = RtpPacket::parse(b);
    if (!r.ok()) continue;
    ASSERT_TRUE(view.ok()) << "what parses whole also parses as a header";
    EXPECT_EQ(r->payload.size(), view->payload_size);
    auto again = r->serialize();
    // Serializing may be refused, but bytes that are written must parse again with the same
    // payload.
    if (again.ok()) {
      auto back = RtpPacket::parse(*again);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->payload, r->payload);
    }
  }
}

TEST(ParseMutation, TheH264PacketizerTakesAnyBytes) {
  std::mt19937 gen(7);
  // Kept for all rounds, so parameter sets found in one random buffer are still held when the next
  // arrives.
  H264Payloader payloader;
  for (int i = 0; i < 3000; ++i) {
    Bytes b(gen() % 5000);
    // A quarter of the bytes are drawn from 0, 1 and 2, which makes start codes far more common
    // than in even noise.
    for (auto& x : b) x = static_cast<uint8_t>(gen() % 4 == 0 ? gen() % 3 : gen());  // many zeros and ones
    auto r = payloader.payload(1188, b);
    // A limit of 1188 passes the payloader's only size check, so no input bytes should make it
    // fail.
    ASSERT_TRUE(r.ok());
    for (const auto& p : *r) {
      EXPECT_LE(p.size(), 1188u);
      ASSERT_FALSE(p.empty());
      uint8_t type = p[0] & 0x1F;
      // Single NAL units, STAP-A and FU-A are the payload kinds the H.264 payloader may produce.
      EXPECT_TRUE((type >= 1 && type <= 23) || type == 24 || type == 28) << int(type);
    }
  }
}

}  // namespace
}  // namespace rtc
