/*
 * Tests the NACK, report and transport feedback interceptors and the chain that holds them. Most
 * tests feed an interceptor hand-made packets, move a ManualClock forward and then check what
 * reached a RecordingSink, so timing is exact and nothing sleeps. The chain test is the exception:
 * it runs a real io_context on a second thread to see the timer at work.
 */
#include "rtc/interceptor.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "rtc/nack.h"
#include "rtc/reports.h"
#include "rtc/twcc.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;

// Copies what interceptors send, because the spans they pass need not outlive the call. The mutex
// guards the writers and parsed(); tests that run on one thread read the vectors directly.
class RecordingSink final : public InterceptorSink {
 public:
  void send_rtcp(std::span<const uint8_t> compound) override {
    std::lock_guard lock(mutex);
    rtcp.emplace_back(compound.begin(), compound.end());
  }
  void resend_rtp(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mutex);
    rtp.emplace_back(packet.begin(), packet.end());
  }
  // Every RTCP packet sent so far, parsed.
  std::vector<RtcpPacket> parsed() {
    std::lock_guard lock(mutex);
    std::vector<RtcpPacket> out;
    for (const auto& c : rtcp) {
      auto r = parse_rtcp_compound(c);
      // EXPECT and not ASSERT, since ASSERT can only be used in functions that return void.
      EXPECT_TRUE(r.ok());
      if (r.ok()) out.insert(out.end(), r->begin(), r->end());
    }
    return out;
  }
  std::mutex mutex;
  std::vector<std::vector<uint8_t>> rtcp;
  std::vector<std::vector<uint8_t>> rtp;
};

StreamInfo video_stream(uint32_t ssrc) {
  StreamInfo s;
  s.ssrc = ssrc;
  s.payload_type = 102;
  s.clock_rate = 90000;
  s.mime_type = "video/H264";
  // These entries steer what the interceptors do with the stream: without the plain "nack" a
  // responder does not buffer it. Tests that need another kind of stream change this one.
  s.feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  s.header_extensions = {{3, kTransportWideCcUri}};
  return s;
}

std::vector<uint8_t> packet_bytes(uint32_t ssrc, uint16_t seq, uint32_t ts, size_t payload = 100) {
  RtpPacket p;
  p.header.payload_type = 102;
  p.header.ssrc = ssrc;
  p.header.sequence = seq;
  p.header.timestamp = ts;
  // The payload repeats the low byte of the sequence number, so packets differ from each other,
  // and a test can build the expected bytes again by calling this with the same arguments.
  p.payload.assign(payload, static_cast<uint8_t>(seq));
  return *p.serialize();
}

void send(Interceptor& i, const std::vector<uint8_t>& wire) { i.on_outgoing_rtp(*peek_rtp_header(wire), wire); }

TEST(NackResponder, ResendsBufferedPacketsNamedByANack) {
  RecordingSink sink;
  NackResponder responder(8);
  responder.bind(&sink);
  responder.bind_local_stream(video_stream(42));
  StreamInfo audio = video_stream(43);
  audio.feedback = {{"transport-cc", ""}};
  responder.bind_local_stream(audio);  // no "nack": not buffered

  // The counter wraps from 65535 to 0, which is why the loop ends on != and not on <. It sends 12
  // packets, 65530 to 5, and the ring of 8 keeps 65534 to 5.
  for (uint16_t seq = 65530; seq != 6; ++seq) send(responder, packet_bytes(42, seq, 1));
  send(responder, packet_bytes(43, 1, 1));

  // 65531 fell out of the 8-packet ring; 65535, 0 and 3 are there; 7 was never sent;
  // stream 43 keeps nothing; another SSRC is ignored.
  std::vector<RtcpPacket> rtcp = {
      GenericNack{9, 42, GenericNack::pairs_for(std::vector<uint16_t>{65531, 65535, 0, 3, 7})},
      GenericNack{9, 43, {NackPair{1, 0}}},
      GenericNack{9, 99, {NackPair{1, 0}}},
      PictureLossIndication{9, 42},
  };
  responder.on_incoming_rtcp(rtcp);
  // Resends follow the order in which the NACK names the packets, across the wrap. The picture
  // loss indication in the list triggers none.
  ASSERT_EQ(sink.rtp.size(), 3u);
  EXPECT_EQ(sink.rtp[0], packet_bytes(42, 65535, 1));
  EXPECT_EQ(sink.rtp[1], packet_bytes(42, 0, 1));
  EXPECT_EQ(sink.rtp[2], packet_bytes(42, 3, 1));
  EXPECT_EQ(responder.resent(), 3u);

  responder.close();
  responder.on_incoming_rtcp(rtcp);
  EXPECT_EQ(sink.rtp.size(), 3u);  // nothing goes out after close
}

// One 1,200-byte NACK naming the same 17 packets 297 times over.
std::vector<RtcpPacket> repeating_nack(uint32_t media_ssrc, uint16_t first) {
  // A pair names its first packet and, with all 16 mask bits set, the 16 after it, so 17 in all.
  // The size is a 12-byte head plus 297 pairs of 4 bytes, or 1,200. Going through the wire format
  // shows that such a packet really parses.
  GenericNack nack{9, media_ssrc, std::vector<NackPair>(297, NackPair{first, 0xFFFF})};
  std::vector<RtcpPacket> one = {nack};
  auto wire = serialize_rtcp_compound(one);
  EXPECT_TRUE(wire.ok());
  EXPECT_EQ(wire->size(), 1200u);
  auto parsed = parse_rtcp_compound(*wire);
  EXPECT_TRUE(parsed.ok());
  return *parsed;
}

TEST(NackResponder, ResendsEachPacketOnceARoundTrip) {
  auto clock = std::make_shared<base::ManualClock>();
  RecordingSink sink;
  NackResponder responder(NackResponder::kDefaultBufferSize, clock);
  responder.bind(&sink);
  responder.bind_local_stream(video_stream(42));
  // A hundred packets leave enough room for the 34 resends below, so the limit of half the bytes
  // sent does not get in the way here.
  for (uint16_t seq = 0; seq < 100; ++seq) send(responder, packet_bytes(42, seq, 1, 1000));

  const auto flood = repeating_nack(42, 10);
  responder.on_incoming_rtcp(flood);
  ASSERT_EQ(sink.rtp.size(), 17u) << "each named packet once, not once per mention";
  // With a first number of 10 the NACK names packets 10 to 26.
  for (size_t i = 0; i < 17; ++i) EXPECT_EQ(sink.rtp[i], packet_bytes(42, uint16_t(10 + i), 1, 1000));

  // Asked again before an answer could have arrived: nothing more.
  clock->advance(NackResponder::kUnknownRoundTrip - 1ms);
  responder.on_incoming_rtcp(flood);
  EXPECT_EQ(sink.rtp.size(), 17u);
  // A round trip later the answers were lost too: sent again.
  clock->advance(1ms);
  responder.on_incoming_rtcp(flood);
  EXPECT_EQ(sink.rtp.size(), 34u);
  EXPECT_EQ(responder.resent(), 34u);
}

double gap_ms(const NackResponder& r) { return std::chrono::duration<double, std::milli>(r.resend_gap()).count(); }

TEST(NackResponder, TheGapFollowsTheRoundTripOfTheReceiverReports) {
  auto clock = std::make_shared<base::ManualClock>(1'700'000'000'000);
  RecordingSink sink;
  NackResponder responder(NackResponder::kDefaultBufferSize, clock);
  responder.bind(&sink);
  responder.bind_local_stream(video_stream(42));
  EXPECT_EQ(responder.resend_gap(), NackResponder::kUnknownRoundTrip);

  // A report block for 42 whose sender report left 130 ms ago and was held 100 ms.
  auto block = [&](uint32_t ssrc, uint32_t lsr_ago_ms, uint32_t dlsr_ms) {
    // Report blocks count time in units of 1/65536 s. 130 ms becomes 8519 units and 100 ms becomes
    // 6553, which leaves 1966 units or 29.999 ms; this rounding is why the checks below allow 0.1
    // ms.
    const uint32_t now = ntp_middle32(ntp_from_unix_ns(clock->unix_ms() * 1'000'000));
    ReportBlock b;
    b.ssrc = ssrc;
    b.last_sender_report = now - lsr_ago_ms * 65536 / 1000;
    b.delay_since_last_sender_report = dlsr_ms * 65536 / 1000;
    return b;
  };
  std::vector<RtcpPacket> rr = {ReceiverReport{7, {block(42, 130, 100)}}};
  responder.on_incoming_rtcp(rr);
  EXPECT_NEAR(gap_ms(responder), 30.0, 0.1);

  // Another stream's block, a block before any sender report, and an
  // impossible one leave it alone; a tiny round trip is raised to the floor.
  ReportBlock none = block(42, 0, 0);
  none.last_sender_report = 0;
  // The last block was held for 20 ms although its sender report left only 10 ms ago, so its round
  // trip would be negative.
  rr = {ReceiverReport{7, {block(99, 500, 0), none, block(42, 10, 20)}}};
  responder.on_incoming_rtcp(rr);
  EXPECT_NEAR(gap_ms(responder), 30.0, 0.1);
  // Sent 1 ms ago and held for 1 ms gives a round trip of zero, which shows the lower limit.
  rr = {ReceiverReport{7, {block(42, 1, 1)}}};
  responder.on_incoming_rtcp(rr);
  EXPECT_EQ(responder.resend_gap(), NackResponder::kMinResendGap);
}

TEST(NackResponder, ResendsNeverSpendMoreThanHalfOfWhatWasSentLately) {
  auto clock = std::make_shared<base::ManualClock>();
  RecordingSink sink;
  NackResponder responder(NackResponder::kDefaultBufferSize, clock);
  responder.bind(&sink);
  responder.bind_local_stream(video_stream(42));
  for (uint16_t seq = 0; seq < 4; ++seq) send(responder, packet_bytes(42, seq, 1));
  const std::vector<uint16_t> all = {0, 1, 2, 3};
  std::vector<RtcpPacket> nack = {GenericNack{9, 42, GenericNack::pairs_for(all)}};
  // Each round comes a full kMaxResendGap after the one before, so the gap never blocks a resend
  // and only the byte budget can stop them.
  for (int round = 0; round < 10; ++round) {
    responder.on_incoming_rtcp(nack);
    clock->advance(NackResponder::kMaxResendGap);
  }
  EXPECT_EQ(sink.rtp.size(), 2u) << "two of the four packets: half of the bytes they brought";
  // Two more packets sent earn one more resend; the old ones are past their use.
  send(responder, packet_bytes(42, 4, 1));
  send(responder, packet_bytes(42, 5, 1));
  // The pair names packet 0 and, through mask 0x1F, packets 1 to 5. Two new packets of equal size
  // pay for one resend, which goes to 4, and nothing is left for 5.
  responder.on_incoming_rtcp(std::vector<RtcpPacket>{GenericNack{9, 42, {NackPair{0, 0x1F}}}});
  ASSERT_EQ(sink.rtp.size(), 3u);
  EXPECT_EQ(sink.rtp[2], packet_bytes(42, 4, 1));
}

TEST(SenderReporter, MapsNtpTimeToTheRtpClockAndCountsPayload) {
  auto clock = std::make_shared<base::ManualClock>(1'700'000'000'000);
  RecordingSink sink;
  SenderReporter sr(clock, ntp_clock_for(clock));
  sr.bind(&sink);
  sr.bind_local_stream(video_stream(42));
  sr.tick();
  EXPECT_TRUE(sink.rtcp.empty()) << "no report before the first packet";

  send(sr, packet_bytes(42, 1, 1000, 500));
  send(sr, packet_bytes(42, 2, 1000, 700));
  clock->advance(250ms);  // a quarter second at 90 kHz is 22,500 ticks
  auto report = sr.report(42);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->rtp_time, 1000u + 22500);
  EXPECT_EQ(report->packet_count, 2u);
  // Only the payloads count, 500 + 700 bytes; the RTP headers are left out.
  EXPECT_EQ(report->octet_count, 1200u);
  EXPECT_EQ(report->ntp_time, ntp_from_unix_ns((1'700'000'000'000 + 250) * 1'000'000));

  // The first tick after a packet reports at once. The next report is due a second later, so the
  // tick at 500 ms sends nothing.
  sr.tick();
  clock->advance(500ms);
  sr.tick();  // within the second: nothing more
  clock->advance(500ms);
  sr.tick();
  auto sent = sink.parsed();
  ASSERT_EQ(sent.size(), 2u);
  // The second report leaves 1.25 s after the packets, and 1.25 x 90,000 is 112,500 ticks.
  EXPECT_EQ(std::get<SenderReport>(sent[1]).rtp_time, 1000u + 112500);
}

TEST(SenderReporter, RtpTimeWrapsWithTheTimestamp) {
  auto clock = std::make_shared<base::ManualClock>();
  SenderReporter sr(clock, ntp_clock_for(clock));
  StreamInfo audio = video_stream(7);
  audio.clock_rate = 48000;
  sr.bind_local_stream(audio);
  send(sr, packet_bytes(7, 1, 0xFFFFFFFFu));
  clock->advance(20ms);
  // 20 ms at 48 kHz is 960 ticks. The first of them wraps 0xFFFFFFFF to 0, which leaves 959.
  EXPECT_EQ(sr.report(7)->rtp_time, 959u);
}

// The RTP time of a report is that of the report's own instant on the capture
// clock, however long a unit waited before it left.
TEST(SenderReporter, TakesTheRtpTimeOfNowFromTheCaptureClock) {
  auto clock = std::make_shared<base::ManualClock>();
  SenderReporter sr(clock, ntp_clock_for(clock));
  StreamInfo audio = video_stream(7);
  audio.clock_rate = 48000;
  sr.bind_local_stream(audio);
  sr.bind_local_stream(video_stream(9));

  // Audio captured 50 ms before it is sent (framing and the mix's hold-back).
  sr.on_capture_time(7, 5000, clock->now());
  clock->advance(50ms);
  send(sr, packet_bytes(7, 1, 5000));
  // 50 ms at 48 kHz is 2,400 ticks. Counting from the departure of the packet would give 5000
  // here, as no time has passed since.
  EXPECT_EQ(sr.report(7)->rtp_time, 5000u + 2400) << "now is 50 ms after the capture";
  clock->advance(30ms);
  EXPECT_EQ(sr.report(7)->rtp_time, 5000u + 3840);

  // A video unit held 90 ms by a pacer: its packets' departure moves nothing.
  const base::Instant captured = clock->now();
  sr.on_capture_time(9, 0xFFFFF000u, captured);
  clock->advance(90ms);
  send(sr, packet_bytes(9, 1, 0xFFFFF000u));
  clock->advance(10ms);
  // 100 ms at 90 kHz is 9,000 ticks. The timestamp is 4,096 short of the wrap, so the expected
  // value is 4,904.
  EXPECT_EQ(sr.report(9)->rtp_time, 0xFFFFF000u + 9000) << "100 ms after the capture, wrapping";

  // A capture noted for an SSRC that is not bound changes nothing.
  sr.on_capture_time(8, 1, clock->now());
  EXPECT_FALSE(sr.report(8));
}

TEST(NtpTime, ConvertsUnixNanoseconds) {
  EXPECT_EQ(ntp_from_unix_ns(0), kNtpUnixOffsetSeconds << 32);
  // Half a second is half of the 32-bit fraction, 0x80000000, and the whole second goes into the
  // upper half.
  EXPECT_EQ(ntp_from_unix_ns(1'500'000'000), ((kNtpUnixOffsetSeconds + 1) << 32) | 0x80000000u);
  // The middle 32 bits are the low 16 bits of the seconds and the high 16 bits of the fraction,
  // the form that report blocks use.
  EXPECT_EQ(ntp_middle32(0x0001'2345'6789'0000ull), 0x23456789u);
}

TEST(NackGenerator, AsksForMissingPacketsAtItsIntervalAndGivesUp) {
  auto clock = std::make_shared<base::ManualClock>();
  RecordingSink sink;
  NackGenerator gen(clock, 100ms, 2, 5);
  gen.bind(&sink);
  gen.bind_remote_stream(video_stream(77));
  // The arrivals cross the wrap and come out of order. The jump to 2 leaves 0 and 1 missing, 1
  // then turns up late, and the jump to 5 adds 3 and 4.
  for (uint16_t seq : {65534, 65535, 2, 1, 5}) gen.on_incoming_rtp(*RtpPacket::parse(packet_bytes(77, seq, 0)));
  EXPECT_EQ(gen.missing(77), (std::vector<uint16_t>{0, 3, 4}));
  gen.tick();
  clock->advance(50ms);
  gen.tick();  // too soon
  clock->advance(50ms);
  // Packet 3 arrives between the two requests, so the second one asks only for 0 and 4.
  gen.on_incoming_rtp(*RtpPacket::parse(packet_bytes(77, 3, 0)));
  gen.tick();
  clock->advance(100ms);
  gen.tick();  // both were asked for twice: given up
  auto sent = sink.parsed();
  ASSERT_EQ(sent.size(), 2u);
  auto first = std::get<GenericNack>(sent[0]);
  EXPECT_EQ(first.sender_ssrc, 5u);
  EXPECT_EQ(first.media_ssrc, 77u);
  EXPECT_EQ(first.lost_sequences(), (std::vector<uint16_t>{0, 3, 4}));
  EXPECT_EQ(std::get<GenericNack>(sent[1]).lost_sequences(), (std::vector<uint16_t>{0, 4}));
  // Packets that were given up are also forgotten, not just left out of requests.
  EXPECT_TRUE(gen.missing(77).empty());
}

TEST(ReceiverReporter, ReportsLossSequenceAndTheLastSenderReport) {
  auto clock = std::make_shared<base::ManualClock>();
  RecordingSink sink;
  ReceiverReporter rr(clock, 1000ms, 5);
  rr.bind(&sink);
  StreamInfo audio = video_stream(88);
  audio.clock_rate = 48000;
  rr.bind_remote_stream(audio);
  uint32_t ts = 0;
  // Sequence numbers 65530 to 9 make 16 expected packets. The timestamp moves on for the lost ones
  // as well, and 960 ticks at 48 kHz match the 20 ms of each step, so the jitter stays zero.
  for (uint16_t seq = 65530; seq != 10; ++seq, ts += 960) {
    if (seq == 65533 || seq == 2) {  // two lost
      clock->advance(20ms);
      continue;
    }
    rr.on_incoming_rtp(*RtpPacket::parse(packet_bytes(88, seq, ts)));
    clock->advance(20ms);
  }
  SenderReport remote;
  remote.ssrc = 88;
  remote.ntp_time = 0x0000'1234'5678'0000ull;
  std::vector<RtcpPacket> in = {remote};
  rr.on_incoming_rtcp(in);
  clock->advance(500ms);
  rr.tick();
  auto sent = sink.parsed();
  ASSERT_EQ(sent.size(), 1u);
  const auto& report = std::get<ReceiverReport>(sent[0]);
  EXPECT_EQ(report.ssrc, 5u);
  ASSERT_EQ(report.reports.size(), 1u);
  const auto& b = report.reports[0];
  EXPECT_EQ(b.ssrc, 88u);
  EXPECT_EQ(b.total_lost, 2u);
  // The loss is a fraction of 256: 2 lost of 16 expected gives 32.
  EXPECT_EQ(b.fraction_lost, 2 * 256 / 16);
  // The sequence number wrapped once, so the extended value is one cycle of 65,536 plus 9.
  EXPECT_EQ(b.highest_sequence, 65536u + 9);
  EXPECT_EQ(b.last_sender_report, 0x12345678u);
  EXPECT_EQ(b.delay_since_last_sender_report, 32768u);  // half a second
  EXPECT_EQ(b.jitter, 0u);                              // packets arrived exactly on their timestamps
  // The next block counts only what happened since.
  auto next = rr.take_block(88);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->fraction_lost, 0);
  EXPECT_EQ(next->total_lost, 2u);
}

TEST(TransportFeedbackGenerator, ReportsArrivalsAndLossesOfTransportSequenceNumbers) {
  auto clock = std::make_shared<base::ManualClock>();
  RecordingSink sink;
  TransportFeedbackGenerator twcc(clock, 100ms, 5);
  twcc.bind(&sink);
  twcc.bind_remote_stream(video_stream(66));
  clock->advance(1000ms);  // 1 s: reference time 15 (x 64 ms), 40 ms past it
  auto with_seq = [](uint16_t transport_seq) {
    auto p = *RtpPacket::parse(packet_bytes(66, transport_seq, 0));
    uint8_t v[2] = {static_cast<uint8_t>(transport_seq >> 8), static_cast<uint8_t>(transport_seq)};
    // Id 3 is the one video_stream() gives the transport-wide extension, and its value is the
    // 16-bit number with the high byte first.
    p.header.set_extension(3, v);
    return p;
  };
  for (uint16_t s : {65535, 0, 2}) {
    twcc.on_incoming_rtp(with_seq(s));
    clock->advance(1ms);
  }
  twcc.tick();
  auto sent = sink.parsed();
  ASSERT_EQ(sent.size(), 1u);
  const auto& tf = std::get<TransportFeedback>(sent[0]);
  EXPECT_EQ(tf.base_sequence, 65535);
  EXPECT_EQ(tf.reference_time, 15);
  EXPECT_EQ(tf.media_ssrc, 66u);
  // The report covers the whole run from 65535 to 2, so the lost packet 1 takes a place between 0
  // and 2.
  ASSERT_EQ(tf.packets.size(), 4u);
  EXPECT_TRUE(tf.packets[0].received);
  EXPECT_EQ(tf.packets[0].delta_ticks, 160);  // 40 ms in 250 us units
  EXPECT_EQ(tf.packets[1].delta_ticks, 4);
  EXPECT_FALSE(tf.packets[2].received);
  // A delta counts from the last packet that did arrive. Packet 2 came 1 ms after packet 0, which
  // is 4 units of 250 us, and the lost one adds nothing.
  EXPECT_EQ(tf.packets[3].delta_ticks, 4);

  // Packet 1 arriving late is not reported again; the next report starts at 3.
  twcc.on_incoming_rtp(with_seq(1));
  twcc.on_incoming_rtp(with_seq(4));
  auto next = twcc.take_feedback();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].base_sequence, 3);
  // The counter numbers the feedback packets, so the second one carries 1.
  EXPECT_EQ(next[0].feedback_count, 1);
  ASSERT_EQ(next[0].packets.size(), 2u);
  EXPECT_FALSE(next[0].packets[0].received);
  EXPECT_TRUE(next[0].packets[1].received);
}

TEST(InterceptorChain, BuildsFromTheRegistryInOrderAndTicksOnItsExecutor) {
  // Notes the order of bind() calls and counts ticks. The counter is atomic because ticks run on
  // the worker thread while the test reads it.
  struct Counting final : Interceptor {
    explicit Counting(std::vector<int>* order, int id) : order(order), id(id) {}
    void bind(InterceptorSink*) override { order->push_back(id); }
    void tick() override { ++ticks; }
    void close() override { closed = true; }
    std::vector<int>* order;
    int id;
    std::atomic<int> ticks{0};
    bool closed = false;
  };
  std::vector<int> order;
  std::vector<std::shared_ptr<Counting>> made;
  InterceptorRegistry registry;
  for (int id = 1; id <= 3; ++id)
    registry.add([&, id] {
      // The test keeps a second pointer to each interceptor, so it can look at them apart from the
      // chain.
      made.push_back(std::make_shared<Counting>(&order, id));
      return made.back();
    });
  asio::io_context io;
  // Without the guard io.run() could return before the chain has started its timer.
  auto work = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  RecordingSink sink;
  {
    InterceptorChain chain(registry);
    chain.bind(&sink, io.get_executor());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // Waits for three ticks but at most about a second (200 x 5 ms), so a broken timer fails the
    // test and does not hang it.
    for (int i = 0; i < 200 && made[2]->ticks.load() < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_GE(made[2]->ticks.load(), 3);
    chain.close();
    EXPECT_TRUE(made[0]->closed);
    // A tick that had already begun when close() was called may still finish; this pause lets it
    // do so before the count is taken.
    std::this_thread::sleep_for(30ms);
    int after = made[0]->ticks.load();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(made[0]->ticks.load(), after) << "no tick after close";
  }
  // The guard still holds the context open, so the worker would not return from run() without
  // this.
  io.stop();
  worker.join();
}

TEST(InterceptorFactories, MakeTheStackInterceptors) {
  // The first call makes the factory and the second makes an interceptor. The cast checks its
  // concrete type, which the base pointer alone would hide.
  EXPECT_NE(std::dynamic_pointer_cast<NackResponder>(nack_responder_factory()()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<NackGenerator>(nack_generator_factory()()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ReceiverReporter>(receiver_report_factory()()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<SenderReporter>(sender_report_factory()()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<TransportFeedbackGenerator>(transport_feedback_factory()()), nullptr);
}

}  // namespace
}  // namespace rtc
