// The sending path's cost for one 1080p60 access unit.
//
// BM_PacketizeProtectSend and the two below it take the path apart: packetize
// (H.264, 1200-byte packets), the outgoing interceptors (NACK buffer, sender-report
// counts), SRTP protection (AES-128-CM + HMAC-SHA1-80, or AES-GCM) and a plain UDP
// send to 127.0.0.1, one packet at a time.
//
// BM_StackSend is the whole stack, frame in to datagrams out: the video track
// writer of the publishing road, the peer connection (interceptors, SRTP) and ICE
// (libnice) to a far end of our own stack in a child process, on 127.0.0.1. It is
// called on the benchmark's thread, whose CPU time is measured (the machine may be
// busy; wall time would count the other work).
//
// BM_SessionWrite is the same write as the session's frame loop makes it, through
// the session's publishing stack (with its hand-off to the runtime), measured in
// the process's CPU time, so the runtime's threads count too. Its second form
// leaves a millisecond between frames, as a real stream does, so each write finds
// the runtime idle.
//
// Unit sizes: 16 KiB is an inter frame at 8 Mbit/s and 60 fps; 128 KiB a keyframe.
// Read "CPU" as CPU per frame; "packets" is packets per CPU second (per core).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "far_end.h"
#include "platform/fake/net.h"
#include "platform/net.h"
#include "rtc/nack.h"
#include "rtc/packetizer.h"
#include "rtc/reports.h"
#include "tamarin/publish/offer.h"
#include "tamarin/publish/publisher.h"
#include "tamarin/publish/track_writer.h"
#include "tamarin/publish_stack.h"

namespace {

// SPS, PPS and one slice NAL unit of `slice_bytes`, in Annex B, with no false start codes.
std::vector<uint8_t> access_unit(size_t slice_bytes, bool keyframe) {
  std::vector<uint8_t> au;
  auto nal = [&](uint8_t header, size_t n) {
    au.insert(au.end(), {0, 0, 0, 1, header});
    std::mt19937 gen(static_cast<uint32_t>(n));
    for (size_t i = 1; i < n; ++i) au.push_back(static_cast<uint8_t>(1 + gen() % 255));
  };
  nal(0x09, 2);  // access unit delimiter
  if (keyframe) {
    nal(0x67, 14);
    nal(0x68, 4);
  }
  nal(keyframe ? 0x65 : 0x41, slice_bytes);
  return au;
}

class SrtpSender {
 public:
  explicit SrtpSender(bool gcm = false) {
    static bool initialised = (srtp_init() == srtp_err_status_ok);
    (void)initialised;
    std::memset(&policy_, 0, sizeof policy_);
    if (gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy_.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy_.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy_.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy_.rtcp);
    }
    policy_.ssrc.type = ssrc_any_outbound;
    for (size_t i = 0; i < sizeof key_; ++i) key_[i] = static_cast<uint8_t>(i * 7 + 3);
    policy_.key = key_;
    policy_.window_size = 1024;
    policy_.allow_repeat_tx = 1;
    ok_ = srtp_create(&session_, &policy_) == srtp_err_status_ok;

    rx_ = socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(rx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(rx_, reinterpret_cast<sockaddr*>(&addr), &len);
    connect(tx_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  ~SrtpSender() {
    if (ok_) srtp_dealloc(session_);
    close(rx_);
    close(tx_);
  }
  bool ok() const { return ok_ && rx_ >= 0 && tx_ >= 0; }

  // Protects the packet in `buf` (room for the trailer after `len`); the new length.
  int protect(uint8_t* buf, int len) {
    if (srtp_protect(session_, buf, &len) != srtp_err_status_ok) return -1;
    return len;
  }

  // Protects the packet in `buf` (room for the trailer after `len`) and sends it.
  bool protect_and_send(uint8_t* buf, int len) {
    len = protect(buf, len);
    if (len < 0) return false;
    send(tx_, buf, static_cast<size_t>(len), MSG_DONTWAIT);
    drain();
    return true;
  }

 private:
  // The receiver's buffer is emptied now and then so sends never find it full.
  void drain() {
    if (++sent_ % 64) return;
    uint8_t sink[2048];
    while (recv(rx_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  srtp_policy_t policy_;
  srtp_t session_ = nullptr;
  uint8_t key_[30];
  bool ok_ = false;
  int rx_ = -1, tx_ = -1;
  uint64_t sent_ = 0;
};

struct NullSink final : rtc::InterceptorSink {
  void send_rtcp(std::span<const uint8_t>) override {}
  void resend_rtp(std::span<const uint8_t>) override {}
};

void BM_PacketizeProtectSend(benchmark::State& state) {
  const bool keyframe = state.range(1) != 0;
  auto au = access_unit(static_cast<size_t>(state.range(0)), keyframe);
  rtc::Packetizer packetizer(rtc::kDefaultMtu, 102, 0x1234, std::make_unique<rtc::H264Payloader>(), 90000);
  SrtpSender srtp(state.range(2) != 0);
  if (!srtp.ok()) {
    state.SkipWithError("srtp or socket set-up failed");
    return;
  }
  rtc::InterceptorRegistry registry;
  registry.add(rtc::nack_responder_factory());
  registry.add(rtc::sender_report_factory());
  rtc::InterceptorChain chain(registry);
  NullSink sink;
  chain.bind(&sink);
  rtc::StreamInfo info;
  info.ssrc = 0x1234;
  info.payload_type = 102;
  info.clock_rate = 90000;
  info.feedback = {{"nack", ""}};
  chain.bind_local_stream(info);

  std::vector<uint8_t> buf(rtc::kDefaultMtu + SRTP_MAX_TRAILER_LEN);
  uint64_t packets = 0;
  for (auto _ : state) {
    packetizer.skip(1500);
    auto pkts = packetizer.packetize(au, 0);
    if (!pkts.ok()) {
      state.SkipWithError("packetize failed");
      return;
    }
    for (const auto& p : *pkts) {
      auto n = p.serialize_into(buf);
      if (!n.ok()) {
        state.SkipWithError("serialize failed");
        return;
      }
      std::span<const uint8_t> wire(buf.data(), *n);
      chain.on_outgoing_rtp(*rtc::peek_rtp_header(wire), wire);
      if (!srtp.protect_and_send(buf.data(), static_cast<int>(*n))) {
        state.SkipWithError("srtp_protect failed");
        return;
      }
    }
    packets += pkts->size();
  }
  chain.close();
  state.counters["packets"] = benchmark::Counter(static_cast<double>(packets), benchmark::Counter::kIsRate);
  state.counters["pkts/frame"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(au.size()));
}
// Arguments: unit bytes, keyframe, AEAD_AES_128_GCM instead of AES128_CM_SHA1_80.
BENCHMARK(BM_PacketizeProtectSend)
    ->Args({16 * 1024, 0, 0})
    ->Args({128 * 1024, 1, 0})
    ->Args({16 * 1024, 0, 1})
    ->Args({128 * 1024, 1, 1})
    ->Unit(benchmark::kMicrosecond);

void BM_PacketizeOnly(benchmark::State& state) {
  auto au = access_unit(static_cast<size_t>(state.range(0)), false);
  rtc::Packetizer packetizer(rtc::kDefaultMtu, 102, 0x1234, std::make_unique<rtc::H264Payloader>(), 90000);
  for (auto _ : state) {
    auto pkts = packetizer.packetize(au, 0);
    benchmark::DoNotOptimize(pkts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(au.size()));
}
BENCHMARK(BM_PacketizeOnly)->Arg(16 * 1024)->Arg(128 * 1024)->Unit(benchmark::kMicrosecond);

// SRTP alone on one full-size packet, sequence numbers moving on as they would.
void BM_ProtectOnly(benchmark::State& state) {
  SrtpSender srtp(state.range(0) != 0);
  rtc::RtpPacket p;
  p.header.payload_type = 102;
  p.header.ssrc = 0x1234;
  p.payload.assign(rtc::kDefaultMtu - rtc::kRtpFixedHeaderSize, 0x5A);
  std::vector<uint8_t> buf(rtc::kDefaultMtu + SRTP_MAX_TRAILER_LEN);
  for (auto _ : state) {
    ++p.header.sequence;
    auto n = p.serialize_into(buf);
    if (!n.ok() || srtp.protect(buf.data(), static_cast<int>(*n)) < 0) {
      state.SkipWithError("srtp_protect failed");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ProtectOnly)->Arg(0)->Arg(1);

// ---------------------------------------------------------------- the whole stack

using namespace std::chrono_literals;

rtc::Settings loopback_settings() {
  rtc::Settings settings;
  settings.addresses = platform::net::loopback_addresses();
  settings.connect_timeout = 15s;
  return settings;
}

// The publishing road's steps against a far end in a child process, with the video
// writer in the benchmark's hands.
struct DirectStack {
  std::shared_ptr<rtc::Runtime> rt = *rtc::Runtime::create(2, "bench-rt");
  bench::FarEnd far;
  std::optional<tamarin::Publisher> publisher;
  std::optional<tamarin::RtpTrackWriter> video;
  std::string error;

  DirectStack() {
    auto built = tamarin::build_publisher_step(*rt, loopback_settings());
    if (!built.ok()) {
      error = built.error().message;
      return;
    }
    publisher.emplace(std::move(*built));
    auto first = tamarin::create_session_offer_step(*rt, publisher->pc);
    if (!first.ok() || !tamarin::apply_answer_step(*rt, publisher->pc, far.answer(*first)).ok()) {
      error = "the first offer or answer failed";
      return;
    }
    auto second = tamarin::create_tracks_offer_step(*rt, publisher->pc, publisher->video_track, publisher->audio_track);
    if (!second.ok() || !tamarin::apply_tracks_answer_step(*rt, publisher->pc, far.answer(second->sdp)).ok()) {
      error = "the tracks offer or answer failed";
      return;
    }
    for (int i = 0; i < 600 && publisher->pc->connection_state() != rtc::PeerConnectionState::connected; ++i)
      std::this_thread::sleep_for(25ms);
    if (publisher->pc->connection_state() != rtc::PeerConnectionState::connected) {
      error = "the far end did not connect";
      return;
    }
    video.emplace(tamarin::make_video_writer(publisher->video_track, 0x1234, tamarin::make_keyframe_flag(),
                                             tamarin::make_publish_counters()));
  }
  ~DirectStack() {
    video.reset();
    if (publisher) (void)publisher->pc->close();
    publisher.reset();
    rt->shutdown();
  }
};

// The session's own publishing stack against a far end in a child process.
struct SessionStack {
  std::unique_ptr<tamarin::session::PublishStack> stack = tamarin::session::webrtc_publish_stack(loopback_settings());
  bench::FarEnd far;
  tamarin::SharedPublishCounters counters = tamarin::make_publish_counters();
  std::atomic<bool> connected{false};
  std::string error;

  SessionStack() {
    auto fail = [&](const std::string& step, const base::Status& s) {
      if (s.ok()) return false;
      error = step + ": " + s.error().message;
      return true;
    };
    if (fail("runtime", stack->start_runtime()) || fail("publisher", stack->build_publisher())) return;
    stack->on_connection_state([this](tamarin::PeerState s) {
      if (s == tamarin::PeerState::connected) connected = true;
    });
    auto first = stack->session_offer();
    if (!first.ok()) {
      error = "session offer: " + first.error().message;
      return;
    }
    if (fail("answer", stack->apply_answer(far.answer(*first)))) return;
    auto second = stack->tracks_offer();
    if (!second.ok()) {
      error = "tracks offer: " + second.error().message;
      return;
    }
    if (fail("tracks answer", stack->apply_tracks_answer(far.answer(second->sdp)))) return;
    for (int i = 0; i < 600 && !connected.load(); ++i) std::this_thread::sleep_for(25ms);
    if (!connected.load()) {
      error = "the far end did not connect";
      return;
    }
    auto [v, a] = tamarin::session::random_ssrc_pair();
    stack->make_writers(v, a, tamarin::make_keyframe_flag(), counters);
  }
  ~SessionStack() { stack->close(); }
};

void BM_StackSend(benchmark::State& state) {
  const bool keyframe = state.range(1) != 0;
  auto au = access_unit(static_cast<size_t>(state.range(0)), keyframe);
  DirectStack s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  auto& counters = *s.video->counters;
  int64_t us = 0;
  for (auto _ : state) {
    us += 16'667;
    if (auto r = tamarin::write_video_frame_now(*s.video, au, us); !r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
  }
  const double packets = static_cast<double>(counters.video_packets.load());
  state.counters["packets"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["pkts/frame"] = packets / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(au.size()));
}
// Arguments: unit bytes, keyframe.
BENCHMARK(BM_StackSend)->Args({16 * 1024, 0})->Args({128 * 1024, 1})->Unit(benchmark::kMicrosecond);

void BM_SessionWrite(benchmark::State& state) {
  auto au = access_unit(static_cast<size_t>(state.range(0)), false);
  const auto gap = std::chrono::microseconds(state.range(1));
  SessionStack s;
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  int64_t us = 0;
  uint64_t frames = 0;
  for (auto _ : state) {
    us += 16'667;
    if (auto r = s.stack->write_video(au, us); !r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    ++frames;
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  const double packets = static_cast<double>(s.counters->video_packets.load());
  state.counters["packets"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  state.counters["pkts/frame"] = packets / static_cast<double>(frames);
}
// Arguments: unit bytes, microseconds between frames.
BENCHMARK(BM_SessionWrite)->Args({16 * 1024, 0})->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionWrite)
    ->Args({16 * 1024, 1000})
    ->MeasureProcessCPUTime()
    ->Iterations(1000)
    ->Unit(benchmark::kMicrosecond);

// For instruction counts (valgrind --tool=callgrind
// --toggle-collect='tamarin::write_video_frame_now*'): `--frames N BYTES` writes N
// units of BYTES through the whole stack, as BM_StackSend does, and prints the packets.
int count_frames(int frames, size_t bytes) {
  auto au = access_unit(bytes, false);
  DirectStack s;
  if (!s.error.empty()) {
    std::fprintf(stderr, "%s\n", s.error.c_str());
    return 1;
  }
  int64_t us = 0;
  for (int i = 0; i < frames; ++i) {
    us += 16'667;
    if (!tamarin::write_video_frame_now(*s.video, au, us).ok()) return 1;
  }
  std::printf("frames %d packets %llu\n", frames,
              static_cast<unsigned long long>(s.video->counters->video_packets.load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--far") return bench::run_far_end();
  if (argc >= 4 && std::string(argv[1]) == "--frames")
    return count_frames(std::atoi(argv[2]), std::strtoul(argv[3], nullptr, 10));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
