/*
 * Checks the framing tests, the Annex B splitter and the parameter set record on small byte arrays
 * with known answers. The splitter is also compared with a plain reference reading on generated
 * streams, both into a reused vector and through units_of, which copies the views into vectors
 * that can be compared. The generator starts from a fixed seed, so a failing stream comes back on
 * each run.
 */
#include "tamarin/src/encode/h264.h"

#include <gtest/gtest.h>

namespace tamarin::media {
namespace {

using V = std::vector<uint8_t>;

struct PrefixCase {
  V bytes;
  bool expected;
};

TEST(H264Framing, IsLengthPrefixed) {
  // 00 00 00 05 with two bytes left claims more than the buffer holds. 00 00 00 01 41 00 ends its
  // unit at 5 of 6 bytes and leaves a stray byte. The row with two units adds up exactly, 6 + 5 =
  // 11.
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
  // In the fourth row the first four bytes read as a length give 0x165, or 357, with two bytes
  // left, so only the start code fits.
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
  // Bytes before the first start code belong to no unit and are dropped.
  EXPECT_EQ(units_of({0xFF, 0, 0, 1, 0x65}), (std::vector<V>{{0x65}}));
  // The first start code is followed at once by another, and the empty unit between them is not
  // reported.
  EXPECT_EQ(units_of({0, 0, 1, 0, 0, 1, 0x65}), (std::vector<V>{{0x65}}));
  EXPECT_TRUE(units_of({0x65, 0x88, 0x84, 0x21}).empty());
  // A trailing 00 00 00 is no start code: it stays in the unit before it.
  EXPECT_EQ(units_of({0, 0, 1, 0x65, 0x11, 0, 0, 0}), (std::vector<V>{{0x65, 0x11, 0, 0, 0}}));
  EXPECT_TRUE(units_of({}).empty());
}

// The start-code scan skips ahead to zero bytes; it must find exactly the units
// a byte-by-byte reading finds, on streams dense with zeros and ones, and give
// the same into a vector used again.
TEST(H264Framing, SplitAnnexBAgreesWithAByteByByteReading) {
  auto reference = [](const V& b) {
    std::vector<std::pair<size_t, size_t>> codes;
    for (size_t i = 0; i + 3 <= b.size();) {
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
        codes.push_back({i, 3});
        i += 3;
      } else if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && i + 4 <= b.size() && b[i + 3] == 1) {
        codes.push_back({i, 4});
        i += 4;
      } else {
        ++i;
      }
    }
    std::vector<V> units;
    for (size_t k = 0; k < codes.size(); ++k) {
      size_t begin = codes[k].first + codes[k].second, end = k + 1 < codes.size() ? codes[k + 1].first : b.size();
      if (end > begin) units.emplace_back(b.begin() + long(begin), b.begin() + long(end));
    }
    return units;
  };
  uint32_t seed = 12345;
  std::vector<Bytes> reused;
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 39, so empty streams and ones too short for a start code are covered
    // too.
    V b(size_t(round % 40));
    for (auto& x : b) {
      seed = seed * 1664525u + 1013904223u;
      const uint32_t r = seed >> 24;
      // Of the 256 values of r, 120 give 0 and 60 give 1, which makes start codes and near misses
      // common.
      x = r < 120 ? 0 : r < 180 ? 1 : uint8_t(r);
    }
    split_annex_b(b, &reused);
    std::vector<V> got;
    // The views point into b, so they are copied before b goes away at the end of the round.
    for (auto u : reused) got.emplace_back(u.begin(), u.end());
    ASSERT_EQ(got, reference(b)) << ::testing::PrintToString(b);
    ASSERT_EQ(units_of(b), got);
  }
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
