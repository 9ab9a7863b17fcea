/*
 * Pins down how H.264 byte buffers are told apart and cut up: NAL units behind four-byte
 * big-endian lengths (AVCC) or behind 00 00 01 start codes (Annex B). Most checks feed small
 * hand-made buffers to the framing functions. The last test instead drives one ParameterSets
 * through a sequence of calls, so each expectation there depends on the calls before it.
 */
#include "src/media/h264.h"

#include <gtest/gtest.h>

namespace tamarin::media {
namespace {

using V = std::vector<uint8_t>;

struct PrefixCase {
  V bytes;
  bool expected;
};

// The lengths must cover the buffer exactly: a zero length, a unit cut short and a stray trailing
// byte each make it false.
TEST(H264Framing, IsLengthPrefixed) {
  const PrefixCase cases[] = {
      {{}, false},
      {{0, 0, 0, 1, 0x41}, true},
      {{0, 0, 0, 0, 0x41}, false},
      {{0, 0, 0, 5, 0x41, 0x42}, false},
      {{0, 0, 0, 1, 0x41, 0x00}, false},
      {{0, 0, 0, 2, 0x41, 0x42, 0, 0, 0, 1, 0x43}, true},
      // A length that would wrap a 32-bit position must not be accepted.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x41}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_length_prefixed(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
}

TEST(H264Framing, ClassifyFraming) {
  // 00 00 00 01 is both a start code and a length of 1. With one byte after it the length fits
  // exactly and Avcc wins; with four bytes after it the length does not add up, so it is read as
  // Annex B.
  const std::pair<V, NalFraming> cases[] = {
      {{1, 2, 3, 4}, NalFraming::Unknown},
      {{0, 0, 0, 1, 0x65}, NalFraming::Avcc},
      {{0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F}, NalFraming::AnnexB},
      {{0, 0, 1, 0x65, 0x88, 0x84}, NalFraming::AnnexB},
      {{0, 0, 0, 2, 0x65, 0x88}, NalFraming::Avcc},
      {{1, 2, 3, 4, 5}, NalFraming::Unknown},
  };
  for (const auto& [bytes, want] : cases)
    EXPECT_EQ(framing_name(classify_framing(bytes)), framing_name(want)) << ::testing::PrintToString(bytes);
}

std::vector<V> units_of(const V& bytes) {
  std::vector<V> out;
  for (auto u : split_annex_b(bytes)) out.emplace_back(u.begin(), u.end());
  return out;
}

TEST(H264Framing, SplitAnnexB) {
  EXPECT_EQ(units_of({0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB}), (std::vector<V>{{0x67, 0xAA}, {0x68, 0xBB}}));
  EXPECT_EQ(units_of({0xFF, 0, 0, 1, 0x65}), (std::vector<V>{{0x65}}));
  // Two start codes back to back yield no empty unit between them.
  EXPECT_EQ(units_of({0, 0, 1, 0, 0, 1, 0x65}), (std::vector<V>{{0x65}}));
  EXPECT_TRUE(units_of({0x65, 0x88, 0x84, 0x21}).empty());
  // A trailing 00 00 00 is no start code: it stays in the unit before it.
  EXPECT_EQ(units_of({0, 0, 1, 0x65, 0x11, 0, 0, 0}), (std::vector<V>{{0x65, 0x11, 0, 0, 0}}));
  EXPECT_TRUE(units_of({}).empty());
}

TEST(H264Framing, NoteParameterSet) {
  ParameterSets r;
  const V sps1{0x67, 0x42, 0xC0, 0x1F}, sps2{0x67, 0x42, 0xC0, 0x28}, pps{0x68, 0xCE};
  note_parameter_set(r, true, sps1);
  EXPECT_EQ(r.sps, sps1);
  EXPECT_FALSE(r.changed);
  note_parameter_set(r, true, sps1);
  EXPECT_FALSE(r.changed);
  note_parameter_set(r, false, pps);
  EXPECT_FALSE(r.changed) << "the first PPS is no change";
  EXPECT_EQ(r.sps, sps1) << "a PPS never touches the SPS slot";
  note_parameter_set(r, true, sps2);
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.sps, sps2);
  // A shorter set with the same prefix differs as well.
  r.changed = false;
  note_parameter_set(r, false, V{0x68});
  EXPECT_TRUE(r.changed);
}

}  // namespace
}  // namespace tamarin::media
