// The sending side of transport-wide feedback: the number stamped into packets of
// every header form, and the far end's feedback (our own generator's) read back
// into arrival times and losses per packet.

#include "rtc/transport_feedback.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rtc/rtp.h"
#include "rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kId = 3;

TEST(StampRtpExtension, WritesTheNumberIntoEveryHeaderFormAndKeepsTheRest) {
  struct Case {
    std::string name;
    std::vector<RtpExtension> extensions;
    size_t csrcs;
    uint8_t padding;
    size_t growth;
  };
  const std::vector<Case> cases = {
      {"no extension block", {}, 0, 0, 8},
      {"no block, with CSRCs and padding", {}, 2, 4, 8},
      {"a one-byte block with room behind its element", {{1, {7, 8, 9, 10}}}, 0, 0, 0},
      {"a one-byte block with too little room", {{1, {7}}}, 0, 0, 4},
      {"a full one-byte block", {{1, {7, 8, 9}}}, 1, 0, 4},
      {"the number already there", {{kId, {0, 0}}, {5, {1}}}, 0, 3, 0},
      {"a two-byte block", {{1, std::vector<uint8_t>(20, 6)}}, 0, 0, 4},
  };
  for (const auto& c : cases) {
    RtpPacket p;
    p.header.payload_type = 102;
    p.header.sequence = 77;
    p.header.ssrc = 0xABCD;
    for (size_t i = 0; i < c.csrcs; ++i) p.header.csrcs.push_back(static_cast<uint32_t>(i + 9));
    p.header.extensions = c.extensions;
    p.payload.assign(300, 0x5A);
    p.payload[0] = 0x65;
    p.padding = c.padding;
    auto wire = p.serialize();
    ASSERT_TRUE(wire.ok()) << c.name;
    const size_t before = wire->size();
    wire->resize(before + kRtpStampGrowth);
    auto length = stamp_rtp_extension(*wire, before, kId, 0xBEEF);
    ASSERT_TRUE(length.ok()) << c.name << ": " << length.error().message;
    EXPECT_EQ(*length, before + c.growth) << c.name;
    wire->resize(*length);
    auto back = RtpPacket::parse(*wire);
    ASSERT_TRUE(back.ok()) << c.name << ": " << back.error().message;
    RtpPacket expected = p;
    const uint8_t value[] = {0xBE, 0xEF};
    expected.header.set_extension(kId, value);
    EXPECT_EQ(back->header.csrcs, expected.header.csrcs) << c.name;
    EXPECT_EQ(back->payload, expected.payload) << c.name;
    EXPECT_EQ(back->padding, expected.padding) << c.name;
    for (const auto& e : expected.header.extensions) {
      const auto* got = back->header.find_extension(e.id);
      ASSERT_NE(got, nullptr) << c.name << ": extension " << int(e.id);
      EXPECT_EQ(got->data, e.data) << c.name;
    }
    EXPECT_EQ(read_rtp_extension16(*wire, kId), 0xBEEF) << c.name;
  }
}

TEST(StampRtpExtension, RefusesWhatItCannotStampAndLeavesItAlone) {
  RtpPacket p;
  p.payload.assign(10, 1);
  auto wire = *p.serialize();
  const auto plain = wire;
  EXPECT_FALSE(stamp_rtp_extension(wire, wire.size(), kId, 1).ok()) << "no room behind the packet";
  EXPECT_EQ(wire, plain);
  wire.resize(plain.size() + kRtpStampGrowth);
  EXPECT_FALSE(stamp_rtp_extension(wire, plain.size(), 15, 1).ok()) << "id 15 does not fit the one-byte form";
  std::vector<uint8_t> other = plain;
  other[0] |= 0x10;
  const uint8_t block[] = {0x12, 0x34, 0, 0};  // a profile of its own, empty
  other.insert(other.begin() + kRtpFixedHeaderSize, block, block + 4);
  const size_t n = other.size();
  other.resize(n + kRtpStampGrowth);
  EXPECT_FALSE(stamp_rtp_extension(other, n, kId, 1).ok());
  std::vector<uint8_t> cut(plain.begin(), plain.begin() + 8);
  cut.resize(40);
  EXPECT_FALSE(stamp_rtp_extension(cut, 8, kId, 1).ok());
  EXPECT_FALSE(read_rtp_extension16(plain, kId));
}

// Our own generator on the far side, on a clock the test moves: what it reports
// of each numbered packet is read back into that packet's arrival and loss.
TEST(TransportSequencer, ReadsTheFarEndsFeedbackBackIntoEachPacket) {
  auto far_clock = std::make_shared<base::ManualClock>();
  far_clock->advance(3s);
  TransportFeedbackGenerator generator(far_clock, 100ms, 5);
  StreamInfo info;
  info.ssrc = 66;
  info.feedback = {{"transport-cc", ""}};
  info.header_extensions = {{kId, kTransportWideCcUri}};
  generator.bind_remote_stream(info);

  TransportSequencer sequencer;
  const base::Instant t0 = std::chrono::steady_clock::now();
  // 12 packets, one every 2 ms, the far end receiving each 5 ms after it left
  // but 4 and 9 lost and 7 held 3 ms longer (a queue building).
  std::vector<uint16_t> numbers;
  for (uint16_t i = 0; i < 12; ++i) {
    RtpPacket p;
    p.header.ssrc = 66;
    p.header.sequence = static_cast<uint16_t>(1000 + i);
    p.payload.assign(100 + i, 1);
    const uint16_t n = sequencer.next(66, p.header.sequence, p.size());
    numbers.push_back(n);
    sequencer.sent(n, t0 + i * 2ms);
    if (i == 4 || i == 9) continue;
    const uint8_t v[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    p.header.set_extension(kId, v);
    generator.on_incoming_rtp(p);
    far_clock->advance(i == 7 ? 5ms : 2ms);
  }
  EXPECT_EQ(numbers.front(), 0);
  EXPECT_EQ(numbers.back(), 11);
  auto feedback = generator.take_feedback();
  ASSERT_EQ(feedback.size(), 1u);
  auto results = sequencer.read(feedback[0]);
  ASSERT_EQ(results.size(), 12u);
  std::optional<int64_t> first;
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_EQ(r.transport_sequence, numbers[i]);
    EXPECT_EQ(r.ssrc, 66u);
    EXPECT_EQ(r.rtp_sequence, 1000 + i);
    EXPECT_EQ(r.sent, t0 + static_cast<int>(i) * 2ms);
    if (i == 4 || i == 9) {
      EXPECT_FALSE(r.arrival_us) << i;
      continue;
    }
    ASSERT_TRUE(r.arrival_us) << i;
    if (!first) first = *r.arrival_us;
    // Arrival less send: the same for all, 3 ms more from the packet after 7 on.
    const int64_t sent_us = static_cast<int64_t>(i) * 2000;
    const int64_t extra = i > 7 ? 3000 : 0;
    const int64_t lost_before = (i > 4 ? 1 : 0) + (i > 9 ? 1 : 0);
    EXPECT_EQ(*r.arrival_us - *first, sent_us + extra - lost_before * 2000) << i;
  }
  // Each packet is told once: the same feedback again says nothing.
  EXPECT_TRUE(sequencer.read(feedback[0]).empty());
  // Numbers never given out, or not yet on the wire, are passed over.
  const uint16_t unsent = sequencer.next(66, 2000, 100);
  TransportFeedback tf = feedback[0];
  tf.base_sequence = unsent;
  tf.packets = {{unsent, true, 4}, {static_cast<uint16_t>(unsent + 1), true, 4}};
  EXPECT_TRUE(sequencer.read(tf).empty());
}

TEST(TransportSequencer, TheFarEndsClockGoesOnAcrossTheReferenceTimesWrap) {
  TransportSequencer sequencer;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) sequencer.sent(sequencer.next(1, static_cast<uint16_t>(i), 100), t0);
  TransportFeedback a;
  a.reference_time = 0x7FFFFF;  // the largest 24-bit signed value
  a.base_sequence = 0;
  a.packets = {{0, true, 0}};
  TransportFeedback b = a;
  b.reference_time = -0x800000;  // the next 64 ms, wrapped
  b.base_sequence = 1;
  b.packets = {{1, true, 0}};
  auto ra = sequencer.read(a);
  auto rb = sequencer.read(b);
  ASSERT_EQ(ra.size(), 1u);
  ASSERT_EQ(rb.size(), 1u);
  EXPECT_EQ(*rb[0].arrival_us - *ra[0].arrival_us, 64'000);
}

}  // namespace
}  // namespace rtc
