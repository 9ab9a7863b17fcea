/*
 * Checks how H.264 and Opus units become RTP packets, on synthetic NAL units whose sizes sit at
 * the limits. Fixed first sequence numbers and timestamps let the tests state exact values,
 * including those after a wrap. Some tests drive the payloader alone to watch the parameter sets
 * it holds between calls. The batch tests use packetize() as the reference for packetize_into(),
 * and the last test compares the start-code search with a plain scan.
 */
#include "rtc/packetizer.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace rtc {
namespace {

using Bytes = std::vector<uint8_t>;

// A NAL unit of `size` bytes (header included) of the given type and NRI 3.
Bytes nal(uint8_t type, size_t size) {
  // `size` must be at least 1, as the header byte is written unconditionally. Type 5 gives a first
  // byte of 0x65.
  Bytes n(size);
  n[0] = static_cast<uint8_t>(0x60 | type);
  for (size_t i = 1; i < size; ++i) n[i] = static_cast<uint8_t>(1 + i % 250);  // never 0: no false start codes
  return n;
}

Bytes annex_b(std::initializer_list<Bytes> nals, bool four_byte = true) {
  Bytes out;
  for (const auto& n : nals) {
    // The extra zero turns 00 00 01 into the four-byte form. The splitter sees it as a trailing
    // zero of the NAL unit before and trims it.
    if (four_byte) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

Packetizer video(uint16_t seq = 100, uint32_t ts = 5000) {
  return Packetizer(kDefaultMtu, 102, 0xABCD, std::make_unique<H264Payloader>(), 90000, seq, ts);
}

// Puts FU-A fragments back together into the NAL unit they came from.
Bytes reassemble(const std::vector<RtpPacket>& pkts) {
  Bytes out;
  for (const auto& p : pkts) {
    EXPECT_EQ(p.payload[0] & 0x1F, 28);
    // Only the start fragment adds a header byte: F and NRI come from the indicator, the type from
    // the FU header. 0x7C and 0x85 give back 0x65.
    if (p.payload[1] & 0x80) out.push_back(static_cast<uint8_t>((p.payload[0] & 0xE0) | (p.payload[1] & 0x1F)));
    out.insert(out.end(), p.payload.begin() + 2, p.payload.end());
  }
  return out;
}

TEST(H264Packetizer, SendsA1188ByteNalWholeAndFragmentsA1189ByteNal) {
  auto p = video();
  // The default MTU of 1200 less the 12-byte header leaves 1188 bytes, so this NAL unit just fits.
  auto whole = nal(5, 1188);
  auto r = p.packetize(annex_b({whole}), 0);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].payload, whole);
  EXPECT_EQ((*r)[0].size(), 1200u);

  // One byte more forces FU-A: of the 1188 bytes behind the NAL header, 1186 go in the first
  // packet and 2 in the second.
  auto big = nal(5, 1189);
  r = p.packetize(annex_b({big}), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].payload.size(), 1188u);
  EXPECT_EQ((*r)[0].payload[1], 0x80 | 5);  // start bit
  EXPECT_EQ((*r)[1].payload[1], 0x40 | 5);  // end bit
  EXPECT_EQ((*r)[0].payload[0], 0x60 | 28);
  EXPECT_EQ(reassemble(*r), big);
  for (const auto& pkt : *r) EXPECT_LE(pkt.size(), kDefaultMtu);
}

TEST(H264Packetizer, FragmentsALargeNalIntoPacketsOfAtMostTheMtu) {
  auto p = video();
  auto big = nal(5, 100000);
  auto r = p.packetize(annex_b({big}), 0);
  ASSERT_TRUE(r.ok());
  // The body length divided by 1186 and rounded up: 99999 bytes fill 84 fragments and leave 375
  // for the 85th.
  EXPECT_EQ(r->size(), (100000 - 1 + 1185) / 1186);
  for (size_t i = 0; i < r->size(); ++i) {
    EXPECT_LE((*r)[i].size(), kDefaultMtu);
    EXPECT_EQ((*r)[i].header.marker, i + 1 == r->size());
    bool start = ((*r)[i].payload[1] & 0x80) != 0, end = ((*r)[i].payload[1] & 0x40) != 0;
    EXPECT_EQ(start, i == 0);
    EXPECT_EQ(end, i + 1 == r->size());
  }
  EXPECT_EQ(reassemble(*r), big);
}

TEST(H264Packetizer, AggregatesSpsAndPpsAheadOfTheNextNalAndDropsDelimitersAndFiller) {
  auto p = video();
  auto aud = nal(9, 2), sps = nal(7, 12), pps = nal(8, 4), filler = nal(12, 30), idr = nal(5, 600);
  auto r = p.packetize(annex_b({aud, sps, pps, filler, idr}), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  // The STAP-A header has NRI 3 and type 24, and each set follows its own length: 1 + 2 + 12 + 2 +
  // 4 makes 21 bytes.
  Bytes stap = {0x60 | 24, 0, 12};
  stap.insert(stap.end(), sps.begin(), sps.end());
  stap.insert(stap.end(), {0, 4});
  stap.insert(stap.end(), pps.begin(), pps.end());
  EXPECT_EQ((*r)[0].payload, stap);
  // The aggregate belongs to the same access unit as the IDR slice, so the marker waits for the
  // last packet.
  EXPECT_FALSE((*r)[0].header.marker);
  EXPECT_EQ((*r)[1].payload, idr);
  EXPECT_TRUE((*r)[1].header.marker);
}

TEST(H264Packetizer, HoldsParameterSetsUntilBothAreThereAndANalFollows) {
  // One payloader serves all three calls, because what it holds from one to the next is the thing
  // under test.
  H264Payloader pl;
  auto sps = nal(7, 10), pps = nal(8, 4), slice = nal(1, 50);
  // SPS alone: held, and the slice goes out on its own.
  auto r = pl.payload(1188, annex_b({sps, slice}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], slice);
  EXPECT_TRUE(pl.holds_sps());
  // The PPS arrives in a unit of its own: nothing goes out yet.
  r = pl.payload(1188, annex_b({pps}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // The next unit carries the STAP-A first.
  r = pl.payload(1188, annex_b({slice}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0][0] & 0x1F, 24);
  EXPECT_FALSE(pl.holds_sps());
  EXPECT_FALSE(pl.holds_pps());
}

TEST(H264Packetizer, SendsParameterSetsApartWhenTheyDoNotFitOneAggregate) {
  H264Payloader pl;
  // Together they would need 1 + 2 + 700 + 2 + 600 = 1305 bytes, over the limit of 1188, though
  // each fits alone.
  auto sps = nal(7, 700), pps = nal(8, 600), slice = nal(1, 20);
  auto r = pl.payload(1188, annex_b({sps, pps, slice}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], sps);
  EXPECT_EQ((*r)[1], pps);
  EXPECT_EQ((*r)[2], slice);
}

TEST(H264Packetizer, DropsNalTypesThatWouldReadAsRtpPacketKinds) {
  H264Payloader pl;
  auto slice = nal(1, 20);
  // Both ends of the range 24 to 31 are tried, along with 28, which a receiver would take for
  // FU-A.
  auto r = pl.payload(1188, annex_b({nal(0, 5), nal(24, 5), nal(28, 5), nal(31, 5), slice}));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], slice);
}

TEST(H264Packetizer, SplitsThreeAndFourByteStartCodesAndDropsTrailingZeros) {
  // The leading FF comes before any start code and is dropped. The four zeros after 65 01 02 are
  // two bytes of padding and the start of the next code, and none of them may stay in the first
  // NAL unit.
  Bytes buf = {0xFF, 0, 0, 1, 0x65, 1, 2, 0, 0, 0, 0, 1, 0x41, 3, 0, 0, 1, 0x41, 4};
  auto nals = split_annex_b(buf);
  ASSERT_EQ(nals.size(), 3u);
  EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x65, 1, 2}));
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x41, 3}));
  EXPECT_EQ(Bytes(nals[2].begin(), nals[2].end()), (Bytes{0x41, 4}));
  // No start code: the whole buffer is one NAL unit.
  Bytes bare = {0x65, 9, 9};
  ASSERT_EQ(split_annex_b(bare).size(), 1u);
  // Two start codes back to back enclose nothing, and an empty NAL unit is not reported.
  EXPECT_TRUE(split_annex_b(Bytes{0, 0, 1, 0, 0, 1}).empty());
}

TEST(Packetizer, KeepsTimestampWithinAUnitAndCountsSequencesAcrossTheWrap) {
  auto p = video(65535, 0xFFFFFFF0u);
  // 2999 bytes behind the NAL header need three fragments of up to 1186, enough to carry the
  // sequence number from 65535 past 0.
  auto r = p.packetize(annex_b({nal(5, 3000)}), 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].header.sequence, 65535);
  EXPECT_EQ((*r)[1].header.sequence, 0);
  EXPECT_EQ((*r)[2].header.sequence, 1);
  for (const auto& pkt : *r) {
    EXPECT_EQ(pkt.header.timestamp, 0xFFFFFFF0u);
    EXPECT_EQ(pkt.header.ssrc, 0xABCDu);
    EXPECT_EQ(pkt.header.payload_type, 102);
  }
  // 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits.
  p.skip(0x20);
  EXPECT_EQ(p.timestamp(), 0x10u);
  r = p.packetize(annex_b({nal(1, 10)}), 960);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].header.timestamp, 0x10u);
  EXPECT_EQ(p.timestamp(), 0x10u + 960);
  // A unit of nothing but a delimiter gives no packets and still succeeds.
  r = p.packetize(annex_b({nal(9, 2)}), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Three fragments took 65535, 0 and 1, and the short slice took 2. The delimiter used no number.
  EXPECT_EQ(p.next_sequence(), 3);
}

TEST(Packetizer, RefusesAnMtuWithoutRoomForAPayload) {
  // An MTU of 12 is all header and is refused by the packetizer itself. 14 leaves two bytes, which
  // gets past that check and is refused by the H.264 payloader.
  Packetizer p(12, 102, 1, std::make_unique<H264Payloader>(), 90000, 0, 0);
  EXPECT_FALSE(p.packetize(annex_b({nal(5, 10)}), 0).ok());
  Packetizer q(14, 102, 1, std::make_unique<H264Payloader>(), 90000, 0, 0);
  EXPECT_FALSE(q.packetize(annex_b({nal(5, 10)}), 0).ok());
}

TEST(OpusPacketizer, OnePacketPerOpusPacketEachWithTheMarker) {
  Packetizer p(kDefaultMtu, 111, 7, std::make_unique<OpusPayloader>(), 48000, 1, 0);
  Bytes opus(200, 0xFC);
  auto r = p.packetize(opus, 0);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_TRUE((*r)[0].header.marker);
  EXPECT_EQ((*r)[0].payload, opus);
  r = p.packetize(Bytes{}, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // 1188 bytes fill the payload exactly. One more is an error, as the Opus payloader has no way to
  // split a packet.
  EXPECT_TRUE(p.packetize(Bytes(1188, 1), 0).ok());
  auto too_big = p.packetize(Bytes(1189, 1), 0);
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().message, "opus: a packet of 1189 bytes does not fit a payload of 1188 bytes");
}

// The batch path writes the packets packetize() makes, byte for byte, straight into
// the batch; the state the H.264 payloader carries between units (held parameter
// sets) and the numbering go on the same way.
TEST(PacketizeIntoBatch, WritesExactlyThePacketsPacketizeMakes) {
  Bytes with_zeros = nal(1, 4000);
  for (size_t i = 7; i + 4 < with_zeros.size(); i += 97) {  // 00 00 02, 00 01, 00 00 00 03: no start codes
    with_zeros[i] = 0;
    with_zeros[i + 1] = 0;
    with_zeros[i + 2] = static_cast<uint8_t>(2 + i % 2);
  }
  const std::vector<Bytes> units = {
      annex_b({nal(9, 2), nal(7, 12), nal(8, 4), nal(5, 6000)}),  // AUD dropped, STAP-A, FU-A
      annex_b({nal(1, 1188)}, false),                             // one whole packet, 3-byte start code
      annex_b({nal(9, 2)}),                                       // nothing to send
      annex_b({nal(7, 12)}),                                      // held back...
      annex_b({nal(8, 4), nal(1, 300), nal(1, 1189)}),            // ...and sent with the next slice
      annex_b({with_zeros, nal(1, 10)}),
  };
  // The first unit makes seven packets, a STAP-A and six fragments, so its last one is already
  // number 0. The timestamp wraps as well, from 0xFFFFFF00 to 2744 after 3000 samples.
  auto plain = video(65530, 0xFFFFFF00);  // the sequence number wraps on the way
  auto batched = video(65530, 0xFFFFFF00);
  RtpBatch batch(kDefaultMtu);
  for (size_t u = 0; u < units.size(); ++u) {
    auto want = plain.packetize(units[u], 3000);
    ASSERT_TRUE(want.ok());
    // Only the batch is emptied between units. Both packetizers keep their state, so a difference
    // in held sets or numbering would show in later units.
    batch.clear();
    ASSERT_TRUE(batched.packetize_into(units[u], 3000, batch).ok());
    ASSERT_EQ(batch.size(), want->size()) << "unit " << u;
    for (size_t i = 0; i < batch.size(); ++i) {
      auto wire = (*want)[i].serialize();
      ASSERT_TRUE(wire.ok());
      EXPECT_EQ(Bytes(batch.packet(i).begin(), batch.packet(i).end()), *wire) << "unit " << u << " packet " << i;
      EXPECT_EQ(batch.payload_size(i), (*want)[i].payload.size());
    }
    EXPECT_EQ(batched.next_sequence(), plain.next_sequence());
    EXPECT_EQ(batched.timestamp(), plain.timestamp());
  }
}

TEST(PacketizeIntoBatch, AppendsBehindWhatTheBatchHoldsAndReusesItsRoom) {
  auto p = video(1, 0);
  RtpBatch batch(kDefaultMtu);
  ASSERT_TRUE(p.packetize_into(annex_b({nal(5, 5000)}), 0, batch).ok());
  const size_t first = batch.size();
  ASSERT_TRUE(p.packetize_into(annex_b({nal(1, 100)}), 0, batch).ok());
  ASSERT_EQ(batch.size(), first + 1);
  EXPECT_EQ(peek_rtp_header(batch.packet(first - 1))->marker, true) << "each unit's last packet has the marker";
  // The first unit has five packets numbered 1 to 5, so the packet at index 5 must be number 6.
  EXPECT_EQ(peek_rtp_header(batch.packet(first))->sequence, first + 1);

  // Filled again after clear(), the batch writes into the same room.
  const uint8_t* room = batch.packet(0).data();
  batch.clear();
  ASSERT_TRUE(p.packetize_into(annex_b({nal(5, 5000)}), 0, batch).ok());
  EXPECT_EQ(batch.packet(0).data(), room);
  EXPECT_GE(batch.slot_size(), kDefaultMtu + 160) << "room for the SRTP trailer behind each packet";
}

TEST(PacketizeIntoBatch, AFailureLeavesBatchSequenceAndTimestampAsTheyWere) {
  Packetizer p(kDefaultMtu, 111, 7, std::make_unique<OpusPayloader>(), 48000, 40, 9000);
  RtpBatch batch(kDefaultMtu);
  ASSERT_TRUE(p.packetize_into(Bytes(100, 1), 960, batch).ok());
  // The unit before used number 40 and moved the timestamp to 9960. This one is refused and must
  // leave both there, with the earlier packet still in the batch.
  auto s = p.packetize_into(Bytes(1189, 1), 960, batch);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "opus: a packet of 1189 bytes does not fit a payload of 1188 bytes");
  EXPECT_EQ(batch.size(), 1u);
  EXPECT_EQ(p.next_sequence(), 41);
  EXPECT_EQ(p.timestamp(), 9960u);
  // A batch whose packets are smaller than the MTU is refused before anything is cut.
  RtpBatch small(600);
  // The 100-byte unit would fit a 600-byte packet; the refusal compares the batch with the MTU and
  // not with the unit.
  EXPECT_FALSE(p.packetize_into(Bytes(100, 1), 960, small).ok());
  EXPECT_TRUE(small.empty());
}

// The start-code search against a byte-by-byte scan, on bytes full of zeros and ones.
TEST(SplitAnnexB, FindsTheSameNalUnitsAsAByteByByteScan) {
  // A fixed seed gives the same bytes on each run, so the round number in a failure is enough to
  // find it again.
  std::mt19937 gen(7);
  for (int round = 0; round < 200; ++round) {
    Bytes b(1 + gen() % 300);
    // Half the bytes are zeros and a quarter are ones on average, so start codes, overlapping zero
    // runs and empty NAL units come up often.
    for (auto& x : b) x = static_cast<uint8_t>(std::array<int, 4>{0, 0, 1, 0x41}[gen() % 4]);
    std::vector<size_t> codes;  // offsets of 00 00 01
    for (size_t i = 0; i + 3 <= b.size(); ++i)
      if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) codes.push_back(i);
    std::vector<Bytes> want;
    auto trimmed = [](Bytes n) {
      while (!n.empty() && n.back() == 0) n.pop_back();
      return n;
    };
    if (codes.empty()) {
      // Mirrors split_annex_b: a buffer without a start code counts as one NAL unit, unless it is
      // all zeros.
      if (auto n = trimmed(b); !n.empty()) want.push_back(n);
    }
    for (size_t k = 0; k < codes.size(); ++k) {
      size_t end = k + 1 < codes.size() ? codes[k + 1] : b.size();
      if (auto n =
              trimmed(Bytes(b.begin() + static_cast<ptrdiff_t>(codes[k] + 3), b.begin() + static_cast<ptrdiff_t>(end)));
          !n.empty())
        want.push_back(n);
    }
    std::vector<Bytes> got;
    for (auto n : split_annex_b(b)) got.emplace_back(n.begin(), n.end());
    ASSERT_EQ(got, want) << "round " << round;
  }
}

}  // namespace
}  // namespace rtc
