/*
 * Feeds hand-built RTCP bytes through the stack's parser and then through apply_rtcp_batch, and
 * compares the snapshot, the request count and the flag with what each case expects. The clock is
 * a fixed BatchTime, so round trips and path delays come out as exact numbers. The small builders
 * write whole packets, and cat() joins them into one compound batch. Separate tests cover a
 * poisoned snapshot, NaN round trips, the lookup of sent packets and the flag by itself.
 */
#include "tamarin/src/publish/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tamarin {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kVideo = 0x0A0B0C0D;
// Counts in units of 1/65536 second, as the report block's time fields do, so taking away 65536
// means one second earlier.
constexpr uint32_t kNow = 0x12345678;

void put32(Bytes& b, uint32_t v) {
  // Most significant byte first, the network order that RTCP uses.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// The fields of one report block that the cases vary. lsr and dlsr are in units of 1/65536 second,
// and an lsr of 0 says that no sender report has been received yet.
struct Block {
  uint32_t ssrc;
  uint32_t lost;
  uint32_t highest;
  uint32_t lsr;
  uint32_t dlsr;
};

void put_blocks(Bytes& b, const std::vector<Block>& blocks) {
  for (const auto& k : blocks) {
    put32(b, k.ssrc);
    // The loss count has 24 bits and shares its word with the fraction in the top byte, so the
    // mask keeps a large count from spilling into the fraction.
    put32(b, k.lost & 0xFFFFFF);  // fraction lost 0
    put32(b, k.highest);
    put32(b, 0);  // jitter
    put32(b, k.lsr);
    put32(b, k.dlsr);
  }
}

// Receiver report bytes as the SFU sends them.
Bytes rr(const std::vector<Block>& blocks) {
  // The low five bits of the first byte hold the number of blocks. The length field counts 32-bit
  // words less one: with one block it is 1 + 6 = 7, for a packet of 8 words or 32 bytes.
  Bytes b = {static_cast<uint8_t>(0x80 | blocks.size()), 201, 0, static_cast<uint8_t>(1 + 6 * blocks.size())};
  put32(b, 0x5F0);
  put_blocks(b, blocks);
  return b;
}

// Sender report bytes carrying reception report blocks.
Bytes sr(const std::vector<Block>& blocks) {
  // A sender report has five more words before its blocks than a receiver report, so one block
  // gives 6 + 6 = 12, a packet of 13 words. The loop below writes the sender's SSRC and those five
  // words.
  Bytes b = {static_cast<uint8_t>(0x80 | blocks.size()), 200, 0, static_cast<uint8_t>(6 + 6 * blocks.size())};
  for (uint32_t v : {0x5F0u, 1u, 2u, 3u, 4u, 5u}) put32(b, v);
  put_blocks(b, blocks);
  return b;
}

Bytes pli() {
  // Format 1 of packet type 206 is a Picture Loss Indication. A length of 2 stands for three
  // words: the header and two SSRCs.
  Bytes b = {0x81, 206, 0, 2};
  put32(b, 0x5F0);
  put32(b, kVideo);
  return b;
}

Bytes fir() {
  // Format 4 of the same packet type is a Full Intra Request. Its length of 4 covers the header,
  // two SSRCs and one entry of two words, which names the stream and carries the request's
  // sequence number in its top byte.
  Bytes b = {0x84, 206, 0, 4};
  put32(b, 0x5F0);
  put32(b, 0);
  put32(b, 0x77777777);  // names some other stream: still a keyframe request
  put32(b, 0x01000000);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One row of the table: the snapshot before the batch, the bytes of the batch, and the snapshot
// and request count wanted afterwards. An empty ssrc stands for a sender whose SSRC is not known.
struct Case {
  const char* name;
  std::optional<uint32_t> ssrc;
  ReceiverReportSnapshot before;
  Bytes batch;
  ReceiverReportSnapshot after;
  uint64_t keyframe_requests;
};

// The batch's time: kNow as the middle of its NTP time.
BatchTime at_now() {
  // The shift puts kNow into the middle 32 bits of the 64-bit NTP time, the part that report
  // blocks carry. The monotonic instant is an arbitrary fixed point that the path delay test
  // counts back from.
  return BatchTime{uint64_t(kNow) << 16, std::chrono::steady_clock::time_point(std::chrono::seconds(100))};
}

ReceiverReportSnapshot snap(std::optional<double> rtt, uint64_t reports, uint32_t seq, uint32_t lost) {
  // Leaves the path delay unset. That suits the table, where no sent packet is ever noted and so
  // no delay can be found.
  return ReceiverReportSnapshot{rtt, reports, seq, lost};
}

TEST(RtcpFeedback, AppliesBatchesFromTheSfu) {
  const auto fresh = snap(std::nullopt, 0, 0, 0);
  const auto seen = snap(12.5, 4, 900, 3);
  // The round trip is now - lsr - dlsr. In the first case 65536 + 100 units back less a delay of
  // 100 leaves 65536, which is 1000 ms. The limit is 60 s, or 60 * 65536 = 3,932,160 units. An lsr
  // 10 units ahead of now wraps to nearly 2^32, far above that limit, so the old round trip of
  // 12.5 ms stays while the counts still move on.
  const std::vector<Case> cases = {
      {"one second round trip", kVideo, fresh, rr({{kVideo, 2, 1000, kNow - 65536 - 100, 100}}),
       snap(1000.0, 1, 1000, 2), 0},
      {"exactly the longest round trip is kept", kVideo, seen, rr({{kVideo, 3, 901, kNow - 3'932'160, 0}}),
       snap(60000.0, 5, 901, 3), 0},
      {"one unit more is ignored", kVideo, seen, rr({{kVideo, 3, 902, kNow - 3'932'161, 0}}), snap(12.5, 5, 902, 3), 0},
      {"a report from ahead of now wraps and is ignored", kVideo, seen, rr({{kVideo, 3, 903, kNow + 10, 0}}),
       snap(12.5, 5, 903, 3), 0},
      {"no sender report yet: counts, no round trip", kVideo, fresh, rr({{kVideo, 7, 50, 0, 0}}),
       snap(std::nullopt, 1, 50, 7), 0},
      {"sequence and loss taken as they are, even smaller", kVideo, seen, rr({{kVideo, 1, 10, 0, 0}}),
       snap(12.5, 5, 10, 1), 0},
      {"a block for another stream changes nothing", kVideo, seen, rr({{0x99, 1, 1, kNow - 65536, 0}}), seen, 0},
      {"blocks inside a sender report count too", kVideo, fresh, sr({{kVideo, 0, 77, kNow - 32768, 0}}),
       snap(500.0, 1, 77, 0), 0},
      {"later blocks of a batch overwrite earlier ones", kVideo, fresh,
       cat({rr({{kVideo, 1, 100, kNow - 65536, 0}, {0x99, 9, 9, 9, 9}}), rr({{kVideo, 2, 200, 0, 0}})}),
       snap(1000.0, 2, 200, 2), 0},
      {"a picture loss and a full intra request count twice", kVideo, fresh, cat({pli(), fir()}), fresh, 2},
      {"unknown SSRC: blocks never looked at, requests still count", std::nullopt, fresh,
       cat({rr({{kVideo, 1, 100, kNow - 65536, 0}}), pli()}), fresh, 1},
      {"report count saturates", kVideo, snap(std::nullopt, std::numeric_limits<uint64_t>::max(), 0, 0),
       rr({{kVideo, 0, 5, 0, 0}}), snap(std::nullopt, std::numeric_limits<uint64_t>::max(), 5, 0), 0},
  };
  for (const auto& c : cases) {
    PublishCounters counters;
    *counters.report_snapshot.lock() = c.before;
    KeyframeRequestFlag flag;
    // Parsing with the real parser also checks the builders: a wrong length field would fail here
    // and not as a puzzling snapshot.
    auto parsed = rtc::parse_rtcp_compound(c.batch);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message;
    int clock_reads = 0;
    apply_rtcp_batch(counters, flag, c.ssrc, *parsed, [&] {
      ++clock_reads;
      return at_now();
    });
    auto got = receiver_report_snapshot(counters);
    EXPECT_FALSE(snapshot_differs(got, c.after))
        << c.name << ": rtt " << got.rtt_ms.value_or(-1) << ", reports " << got.reports << ", seq " << got.last_sequence
        << ", lost " << got.total_lost;
    EXPECT_EQ(counters.keyframe_requests.load(), c.keyframe_requests) << c.name;
    EXPECT_EQ(flag.requested(), c.keyframe_requests > 0) << c.name;
    // Without an SSRC there is nothing to time, so the clock must not be read at all.
    EXPECT_EQ(clock_reads, c.ssrc ? 1 : 0) << c.name << ": the clock is read once per batch";
  }
}

TEST(RtcpFeedback, UsesAPoisonedSnapshotAsItIs) {
  PublishCounters counters;
  // Poisoning marks the lock as if a holder had failed. The report must still be stored, or one
  // such failure would stop the reports for the rest of the stream.
  counters.report_snapshot.poison_for_test();
  KeyframeRequestFlag flag;
  auto parsed = *rtc::parse_rtcp_compound(rr({{kVideo, 0, 5, 0, 0}}));
  apply_rtcp_batch(counters, flag, kVideo, parsed, at_now);
  EXPECT_EQ(receiver_report_snapshot(counters).reports, 1u);
}

TEST(RtcpFeedback, SnapshotsWithNanRoundTripsDiffer) {
  // NaN is unequal even to itself, so a snapshot with a NaN round trip differs from its own copy
  // and would be stored again after each batch.
  auto a = snap(std::nan(""), 1, 1, 1);
  EXPECT_TRUE(snapshot_differs(a, a));
  EXPECT_FALSE(snapshot_differs(snap(3.0, 1, 1, 1), snap(3.0, 1, 1, 1)));
  EXPECT_TRUE(snapshot_differs(snap(std::nullopt, 1, 1, 1), snap(3.0, 1, 1, 1)));
}

TEST(RtcpFeedback, ReadsThePathDelayOfTheHighestSequenceHandedOn) {
  using std::chrono::milliseconds;
  const auto now = at_now().at;
  struct PathCase {
    const char* name;
    uint32_t highest;
    std::optional<double> delay_ms;
  };
  // The lookup uses the low 16 bits. 0x00010010 finds 0x0010, noted 180 ms before now. 0x00011010
  // asks for 0x1010, whose slot was taken over by 0x0010, so the stored number no longer matches.
  // 0x00010020 asks for a slot that was never filled.
  const std::vector<PathCase> cases = {
      {"handed on 180 ms before the report", 0x0001'0010, 180.0},
      {"the sequence's slot holds a later packet", 0x0001'1010, std::nullopt},
      {"never handed on", 0x0001'0020, std::nullopt},
  };
  for (const auto& c : cases) {
    PublishCounters counters;
    counters.video_sent.note(0x1010, now - milliseconds(400));
    counters.video_sent.note(0x0010, now - milliseconds(180));  // 4,096 later: the same slot
    KeyframeRequestFlag flag;
    auto parsed = *rtc::parse_rtcp_compound(rr({{kVideo, 0, c.highest, 0, 0}}));
    apply_rtcp_batch(counters, flag, kVideo, parsed, at_now);
    auto got = receiver_report_snapshot(counters).path_delay_ms;
    EXPECT_EQ(got.has_value(), c.delay_ms.has_value()) << c.name;
    if (got && c.delay_ms) {
      // The delay passes through a floating-point conversion, hence a tolerance in place of an
      // exact comparison.
      EXPECT_NEAR(*got, *c.delay_ms, 0.01) << c.name;
    }
  }
}

// Two raises before a take merge into one request, so a burst of losses costs a single keyframe.
// The keyframe_requests counter is the place where each one counts.
TEST(KeyframeRequestFlag, IsTakenOnce) {
  KeyframeRequestFlag flag;
  EXPECT_FALSE(flag.take());
  flag.raise();
  flag.raise();
  EXPECT_TRUE(flag.requested());
  EXPECT_TRUE(flag.take());
  EXPECT_FALSE(flag.requested());
}

}  // namespace
}  // namespace tamarin
