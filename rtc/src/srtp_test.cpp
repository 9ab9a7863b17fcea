/*
 * Runs SRTP sessions against each other with known keys: the round trip, repeats, replays,
 * tampering and in-place protection under both profiles, then refusals and mismatched keys under
 * one. An outbound and an inbound session made from the same key stand for the two ends, and since
 * both keep state from packet to packet, the order of the calls in a test matters.
 */
#include "rtc/srtp.h"

#include <gtest/gtest.h>

#include "rtc/rtp.h"

namespace {

using rtc::SrtpProfile;
using rtc::SrtpSession;

// Different seeds give different keys, equal seeds the same one; the cast lets the sum wrap at
// 256.
std::vector<uint8_t> key_for(SrtpProfile p, uint8_t seed) {
  std::vector<uint8_t> k(rtc::srtp_key_length(p) + rtc::srtp_salt_length(p));
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

std::vector<uint8_t> rtp_packet(uint16_t seq) {
  rtc::RtpPacket p;
  p.header.payload_type = 102;
  p.header.sequence = seq;
  p.header.timestamp = 1234;
  p.header.ssrc = 0x11223344;
  p.payload.assign(200, 0xAB);
  return p.serialize().value();
}

class SrtpProfiles : public ::testing::TestWithParam<SrtpProfile> {};

TEST_P(SrtpProfiles, RoundTripAndRepeatedSend) {
  auto profile = GetParam();
  if (profile == SrtpProfile::aead_aes_128_gcm && !rtc::srtp_gcm_supported()) GTEST_SKIP() << "no AES-GCM in libsrtp2";
  auto key = key_for(profile, 3);
  auto out = SrtpSession::create(profile, key, SrtpSession::Direction::outbound);
  auto in = SrtpSession::create(profile, key, SrtpSession::Direction::inbound);
  ASSERT_TRUE(out.ok()) << out.error().message;
  ASSERT_TRUE(in.ok()) << in.error().message;

  auto plain = rtp_packet(7);
  auto wire = plain;
  ASSERT_TRUE((*out)->protect_rtp(wire).ok());
  EXPECT_GT(wire.size(), plain.size());
  // SRTP leaves the 12-byte header readable, so only bytes from 12 on can show that the payload
  // was encrypted.
  EXPECT_NE(std::vector<uint8_t>(wire.begin() + 12, wire.begin() + 40),
            std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 40));

  // A NACK answer protects the same sequence number again: it must not be refused.
  auto again = plain;
  // Rests on allow_repeat_tx in SrtpSession::create.
  ASSERT_TRUE((*out)->protect_rtp(again).ok());

  auto got = wire;
  ASSERT_TRUE((*in)->unprotect_rtp(got).ok());
  EXPECT_EQ(got, plain);

  // The receiver refuses a replay of what it already took, and a tampered packet.
  auto replay = wire;
  // Sequence 7 is already marked in the inbound replay window, so the same valid bytes fail the
  // second time.
  EXPECT_FALSE((*in)->unprotect_rtp(replay).ok());
  auto tampered = rtp_packet(8);
  ASSERT_TRUE((*out)->protect_rtp(tampered).ok());
  // Byte 20 lies in the payload, behind the 12-byte header, so the packet still parses and it is
  // the authentication that fails.
  tampered[20] ^= 1;
  auto before = tampered;
  EXPECT_FALSE((*in)->unprotect_rtp(tampered).ok());
  EXPECT_EQ(tampered, before);  // left as it was

  // RTCP: a receiver report.
  std::vector<uint8_t> rr = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
  // Eight bytes is the least run() takes for RTCP; the length field of 1 counts 32-bit words less
  // one.
  auto rr_wire = rr;
  ASSERT_TRUE((*out)->protect_rtcp(rr_wire).ok());
  ASSERT_TRUE((*in)->unprotect_rtcp(rr_wire).ok());
  EXPECT_EQ(rr_wire, rr);
}

TEST_P(SrtpProfiles, InPlaceProtectionMatchesTheVectorFormAndNeedsRoomForTheTag) {
  auto profile = GetParam();
  if (profile == SrtpProfile::aead_aes_128_gcm && !rtc::srtp_gcm_supported()) GTEST_SKIP() << "no AES-GCM in libsrtp2";
  auto key = key_for(profile, 5);
  auto a = SrtpSession::create(profile, key, SrtpSession::Direction::outbound);
  // Two senders with one key: each protects a sequence number once, from equal state, so their
  // output has to match byte for byte.
  auto b = SrtpSession::create(profile, key, SrtpSession::Direction::outbound);
  auto in = SrtpSession::create(profile, key, SrtpSession::Direction::inbound);
  ASSERT_TRUE(a.ok() && b.ok() && in.ok());
  for (uint16_t seq : {1, 2, 65535, 0}) {  // across a rollover of the sequence number
    auto plain = rtp_packet(seq);
    auto wire = plain;
    ASSERT_TRUE((*a)->protect_rtp(wire).ok());
    std::vector<uint8_t> room(plain.size() + rtc::kSrtpMaxTrailer, 0xEE);
    std::copy(plain.begin(), plain.end(), room.begin());
    auto n = (*b)->protect_rtp_in_place(room, plain.size());
    ASSERT_TRUE(n.ok()) << n.error().message;
    room.resize(*n);
    EXPECT_EQ(room, wire) << "sequence " << seq;
    ASSERT_TRUE((*in)->unprotect_rtp(room).ok());
    EXPECT_EQ(room, plain);
  }
  std::vector<uint8_t> tight = rtp_packet(9);
  const auto before = tight;
  // One byte short of the trailer room, which must be refused before anything is written.
  tight.resize(tight.size() + rtc::kSrtpMaxTrailer - 1);
  EXPECT_FALSE((*b)->protect_rtp_in_place(tight, before.size()).ok());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), tight.begin())) << "refused, and left as it was";
}

INSTANTIATE_TEST_SUITE_P(Profiles, SrtpProfiles,
                         ::testing::Values(SrtpProfile::aes128_cm_sha1_80, SrtpProfile::aead_aes_128_gcm));

TEST(Srtp, RefusesWrongKeyLengthAndShortPackets) {
  std::vector<uint8_t> short_key(10);
  EXPECT_FALSE(SrtpSession::create(SrtpProfile::aes128_cm_sha1_80, short_key, SrtpSession::Direction::outbound).ok());
  auto s = SrtpSession::create(SrtpProfile::aes128_cm_sha1_80, key_for(SrtpProfile::aes128_cm_sha1_80, 1),
                               SrtpSession::Direction::outbound);
  ASSERT_TRUE(s.ok());
  // Four bytes is under the 12-byte minimum, and the refusal comes before the packet is grown.
  std::vector<uint8_t> tiny = {0x80, 102, 0, 1};
  EXPECT_FALSE((*s)->protect_rtp(tiny).ok());
  EXPECT_EQ(tiny.size(), 4u);
}

TEST(Srtp, DifferentKeysDoNotAuthenticate) {
  auto p = SrtpProfile::aes128_cm_sha1_80;
  auto out = SrtpSession::create(p, key_for(p, 1), SrtpSession::Direction::outbound);
  auto in = SrtpSession::create(p, key_for(p, 2), SrtpSession::Direction::inbound);
  ASSERT_TRUE(out.ok() && in.ok());
  auto pkt = rtp_packet(1);
  ASSERT_TRUE((*out)->protect_rtp(pkt).ok());
  auto r = (*in)->unprotect_rtp(pkt);
  ASSERT_FALSE(r.ok());
  // The word comes from srtp_error_text's line for srtp_err_status_auth_fail; rewording that
  // breaks this check.
  EXPECT_NE(r.error().message.find("authentication"), std::string::npos) << r.error().message;
}

}  // namespace
