/*
 * Checks RTCP parsing and writing, both against packets spelled out byte by byte and against each
 * other. The parse tests feed wire bytes to parse_rtcp_compound and take the typed packets out of
 * the returned variants; the write tests serialize structs and, where the result must be readable,
 * parse it back and compare. Shared wire images are copied before a test damages them, so no test
 * depends on another. RTCP gives a packet's length in 32-bit words minus one, so resizing a packet
 * in a byte table means changing its length field too.
 */
#include "rtc/rtcp.h"

#include <gtest/gtest.h>

#include <vector>

namespace rtc {
namespace {

// Ints let numbers and character literals share one list. The cast keeps the low eight bits, so an
// entry above 255 would be cut silently.
std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A receiver report with one block, as a receiver writes it.
const std::vector<uint8_t> kReceiverReport = bytes({
    0x81, 201,  0,    7,     // V=2 RC=1, RR, length 7 words
    0x00, 0x00, 0x00, 0x01,  // sender SSRC
    0x11, 0x22, 0x33, 0x44,  // block SSRC
    0x10, 0x00, 0x00, 0x05,  // fraction lost 16, total lost 5
    0x00, 0x01, 0x02, 0x03,  // extended highest sequence
    0x00, 0x00, 0x00, 0x09,  // jitter
    0xAA, 0xBB, 0xCC, 0xDD,  // LSR
    0x00, 0x01, 0x00, 0x00,  // DLSR (1 s)
});

TEST(RtcpParse, ReadsAReceiverReportBlock) {
  auto r = parse_rtcp_compound(kReceiverReport);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 1u);
  auto& rr = std::get<ReceiverReport>((*r)[0]);
  EXPECT_EQ(rr.ssrc, 1u);
  ASSERT_EQ(rr.reports.size(), 1u);
  const auto& b = rr.reports[0];
  EXPECT_EQ(b.ssrc, 0x11223344u);
  EXPECT_EQ(b.fraction_lost, 16);
  // Fraction and total share one word, 0x10000005: the top byte gives 16 and the low 24 bits give
  // 5.
  EXPECT_EQ(b.total_lost, 5u);
  EXPECT_EQ(b.highest_sequence, 0x00010203u);
  EXPECT_EQ(b.jitter, 9u);
  EXPECT_EQ(b.last_sender_report, 0xAABBCCDDu);
  EXPECT_EQ(b.delay_since_last_sender_report, 0x10000u);
  EXPECT_EQ(rtcp_media_ssrcs((*r)[0]), std::vector<uint32_t>{0x11223344u});
}

TEST(RtcpParse, ReadsFeedbackAndSkipsRemb) {
  auto compound = bytes({
      0x81, 205,  0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x10, 0x80, 0x01,  // NACK 16, 17, 32
      0x81, 206,  0, 2, 0, 0, 0, 1, 0, 0, 0, 2,                          // PLI
      0x84, 206,  0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0,    0,    0,    2,
      7,    0,    0, 0,  // FIR seq 7
      0x8F, 206,  0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R',  'E',  'M',  'B',
      1,    0x0A, 0, 0,  // REMB (truncated SSRC list is not our business)
  });
  auto r = parse_rtcp_compound(compound);
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  auto& nack = std::get<GenericNack>((*r)[0]);
  EXPECT_EQ(nack.media_ssrc, 2u);
  // Packet id 16 is itself lost; in mask 0x8001 bit 0 stands for 16 + 1 = 17 and bit 15 for 16 +
  // 16 = 32.
  EXPECT_EQ(nack.lost_sequences(), (std::vector<uint16_t>{16, 17, 32}));
  EXPECT_EQ(std::get<PictureLossIndication>((*r)[1]).media_ssrc, 2u);
  auto& fir = std::get<FullIntraRequest>((*r)[2]);
  ASSERT_EQ(fir.entries.size(), 1u);
  EXPECT_EQ(fir.entries[0].ssrc, 2u);
  EXPECT_EQ(fir.entries[0].sequence, 7);
  // REMB has no struct of its own here, so it comes back as RtcpOther with its type and format
  // (0x8F & 0x1F = 15) and keeps its place in the list.
  auto& remb = std::get<RtcpOther>((*r)[3]);
  EXPECT_EQ(remb.packet_type, 206);
  EXPECT_EQ(remb.count_or_format, 15);
}

TEST(RtcpParse, RefusesTruncatedAndMalformedCompounds) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
  };
  auto rr_truncated = kReceiverReport;
  // The header still claims (7 + 1) * 4 = 32 bytes.
  rr_truncated.resize(20);
  auto rr_block_missing = bytes({0x82, 201, 0, 7, 0, 0, 0, 1});  // claims 2 blocks in 7 words
  // Two blocks need 8 + 2 * 24 = 56 bytes. The resize supplies the 32 that the length field
  // announces, so the block count is what fails, not the length check.
  rr_block_missing.resize(32, 0);
  auto good_then_garbage = kReceiverReport;
  good_then_garbage.push_back(0x80);
  // Padding is announced by bit 0x20 and counted in the last byte: in the NACK entry a count of 2
  // cuts the single 4-byte pair in half. In the last entry chunk 0x2003 announces three one-byte
  // deltas, with two bytes left.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"header cut", bytes({0x80, 201})},
      {"version 1", bytes({0x40, 201, 0, 1, 0, 0, 0, 1})},
      {"length past end", rr_truncated},
      {"too few blocks for count", rr_block_missing},
      {"trailing partial header", good_then_garbage},
      {"sender report cut", bytes({0x80, 200, 0, 1, 0, 0, 0, 1})},
      {"feedback without sources", bytes({0x81, 206, 0, 1, 0, 0, 0, 1})},
      {"nack partial entry", bytes({0xA1, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 2})},
      {"padding zero", bytes({0xA0, 201, 0, 1, 0, 0, 0, 0})},
      {"padding past packet", bytes({0xA0, 201, 0, 1, 0, 0, 0, 9})},
      {"sdes without end", bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'})},
      {"sdes item past end", bytes({0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'})},
      {"bye reason past end", bytes({0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'x', 0, 0})},
      {"twcc chunks missing", bytes({0x8F, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0, 0, 0})},
      {"twcc deltas missing",
       bytes({0x8F, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 3, 0, 0, 0, 0, 0x20, 0x03, 0, 0})},
  };
  for (const auto& c : cases) {
    auto r = parse_rtcp_compound(c.wire);
    EXPECT_FALSE(r.ok()) << c.name;
    // EXPECT_FALSE does not stop the test, so the error is read only when there is one.
    if (!r.ok()) {
      // With start position 0, rfind can match at the front alone, which makes this a prefix test.
      EXPECT_EQ(r.error().message.rfind("rtcp: ", 0), 0u) << c.name;
    }
  }
}

TEST(RtcpWrite, RoundTripsEveryKnownKindInOneCompound) {
  std::vector<RtcpPacket> packets;
  SenderReport sr;
  sr.ssrc = 10;
  sr.ntp_time = 0x0123456789ABCDEFull;
  sr.rtp_time = 90000;
  sr.packet_count = 3;
  sr.octet_count = 3000;
  sr.reports.push_back(ReportBlock{20, 1, 0xFFFFFF, 100, 2, 3, 4});
  packets.push_back(sr);
  packets.push_back(ReceiverReport{11, {ReportBlock{21, 0, 1, 2, 3, 4, 5}}});
  packets.push_back(SourceDescription{{SdesChunk{10, {SdesItem{1, "tamarin-cname"}}}, SdesChunk{11, {}}}});
  packets.push_back(Goodbye{{10, 11}, "done"});
  packets.push_back(GenericNack{1, 10, {NackPair{100, 0x8001}}});
  packets.push_back(PictureLossIndication{1, 10});
  packets.push_back(FullIntraRequest{1, 0, {FirEntry{10, 3}}});
  TransportFeedback tf;
  tf.sender_ssrc = 1;
  tf.media_ssrc = 10;
  // Six short of the wrap: i = 6 gets sequence 0, so the parser must count modulo 65536.
  tf.base_sequence = 65530;
  // Comes back negative only if the parser extends the sign of the 24-bit field.
  tf.reference_time = -5;
  tf.feedback_count = 9;
  for (int i = 0; i < 40; ++i) {
    TransportPacketStatus st;
    st.sequence = static_cast<uint16_t>(65530 + i);
    st.received = (i % 5) != 2;
    // A lost packet keeps the default delta, because the wire holds none for it and a value set
    // here could not come back. At i = 11 the 3000 ticks exceed one byte and need a two-byte
    // delta.
    if (st.received) st.delta_ticks = (i == 7) ? -40 : (i == 11 ? 3000 : i);
    tf.packets.push_back(st);
  }
  packets.push_back(tf);
  auto wire = serialize_rtcp_compound(packets);
  ASSERT_TRUE(wire.ok()) << wire.error().message;
  EXPECT_EQ(wire->size() % 4, 0u);
  auto back = parse_rtcp_compound(*wire);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, packets);
}

TEST(RtcpWrite, EncodesLongRunsOfOneStatusAsRunLength) {
  TransportFeedback tf;
  tf.base_sequence = 1;
  // Four ticks fit a one-byte delta, and 300 equal statuses fit one run chunk, whose 13-bit length
  // reaches 8191. The 322 bytes are padded to 324.
  for (int i = 0; i < 300; ++i) tf.packets.push_back(TransportPacketStatus{static_cast<uint16_t>(1 + i), true, 4});
  auto wire = serialize_rtcp(tf);
  ASSERT_TRUE(wire.ok());
  // 4 header + 8 sources + 8 fixed + one run chunk (2) + 300 small deltas, padded.
  EXPECT_EQ(wire->size(), (4u + 8 + 8 + 2 + 300 + 3) / 4 * 4);
  auto back = parse_rtcp_compound(*wire);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(std::get<TransportFeedback>((*back)[0]), tf);
}

// One 1,200-byte datagram of 30 transport-wide feedback packets, each claiming
// 65,535 lost packets in nine run-length chunks.
std::vector<uint8_t> feedback_claiming_everything_lost() {
  std::vector<uint8_t> out;
  for (int p = 0; p < 30; ++p) {
    // Length 9 means 40 bytes: 20 fixed, nine 2-byte chunks and 2 of padding. Chunk 0x1FFF is a
    // run of 8191 lost packets; eight of them and a run of 7 give 65,528 + 7 = 65,535. Lost
    // packets have no deltas, so only padding follows the chunks.
    const uint8_t one[40] = {0x80 | 15, 205,  0,    9,    0,    0,    0,    1,    0,    0,    0,    2,    0,    0,
                             0xFF,      0xFF, 0,    0,    0,    0,    0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF,
                             0x1F,      0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x1F, 0xFF, 0x00, 0x07, 0,    0};
    out.insert(out.end(), one, one + sizeof one);
  }
  return out;
}

TEST(RtcpParse, OneDatagramKeepsABoundedNumberOfTransportStatuses) {
  const auto wire = feedback_claiming_everything_lost();
  ASSERT_EQ(wire.size(), 1200u);
  auto parsed = parse_rtcp_compound(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed->size(), 30u);
  size_t total = 0;
  for (const auto& p : *parsed) total += std::get<TransportFeedback>(p).packets.size();
  // The limit covers the whole compound, not one packet: 1,966,050 statuses are claimed and a
  // single allowance is kept.
  EXPECT_EQ(total, kMaxFeedbackStatuses);
  const auto& first = std::get<TransportFeedback>((*parsed)[0]);
  ASSERT_EQ(first.packets.size(), kMaxFeedbackStatuses);
  EXPECT_EQ(first.packets.back().sequence, uint16_t(kMaxFeedbackStatuses - 1));
  EXPECT_FALSE(first.packets.back().received);
  // The first packet used up the allowance; later ones still parse, with an empty list.
  EXPECT_TRUE(std::get<TransportFeedback>((*parsed)[1]).packets.empty());
}

TEST(RtcpParse, TransportFeedbackFaultsAreFoundPastTheKeptStatuses) {
  // A packet that keeps nothing still has its chunks and deltas checked as far
  // as finding where they end needs.
  auto wire = feedback_claiming_everything_lost();
  // Byte 36 is the high byte of the ninth chunk. 0x6007 has status bits 11 and a run of 7,
  // covering statuses 65,528 to 65,534.
  wire[20 + 16] = 0x60;  // the last chunk of the first packet: run of the reserved status
  auto parsed = parse_rtcp_compound(wire);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message, "rtcp: transport feedback uses a reserved status");
  wire = feedback_claiming_everything_lost();
  // Length 5 makes the second packet 24 bytes long. After the 20 fixed ones, 4 bytes of chunks
  // cover 2 * 8191 = 16,382 of the 65,535 statuses claimed.
  wire[40 + 2] = 0;  // the second packet ends after its fixed part and one chunk
  wire[40 + 3] = 5;
  wire.resize(40 + 24);
  parsed = parse_rtcp_compound(wire);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message, "rtcp: transport feedback ends inside its status chunks");
}

TEST(RtcpWrite, RefusesFieldsThatDoNotFit) {
  ReceiverReport rr;
  // The count field has five bits, so 31 blocks are the most a report can carry.
  rr.reports.resize(32);
  EXPECT_FALSE(serialize_rtcp(rr).ok());
  // An item's length is a single byte, which ends at 255.
  SourceDescription sd{{SdesChunk{1, {SdesItem{1, std::string(256, 'x')}}}}};
  EXPECT_FALSE(serialize_rtcp(sd).ok());
  TransportFeedback tf;
  // A two-byte delta is signed and ends at 32767.
  tf.packets.push_back(TransportPacketStatus{0, true, 40000});
  EXPECT_FALSE(serialize_rtcp(tf).ok());
}

TEST(GenericNack, PairsCoverSequencesAcrossTheWrap) {
  std::vector<uint16_t> lost = {65534, 65535, 0, 15, 40};
  auto pairs = GenericNack::pairs_for(lost);
  // A pair reaches 16 past its id. From 65534, sequences 65535 and 0 are at distance 1 and 2 (bits
  // 0 and 1, mask 0x3), but 15 is at distance 17 and opens a new pair, as does 40, 25 further on.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].packet_id, 65534);
  EXPECT_EQ(pairs[0].lost_bitmask, 0x3);
  GenericNack n{0, 0, pairs};
  EXPECT_EQ(n.lost_sequences(), lost);
}

}  // namespace
}  // namespace rtc
