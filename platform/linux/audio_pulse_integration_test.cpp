// The PulseAudio backend against a private server of the test's own: the
// loopback of one process tree hears that tree's tone and not another
// player's, picks up a player that starts late and goes on when it ends; the
// null source is listed and read as a capture endpoint; and without a server
// every way in fails with the server's error.

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "platform/audio.h"
#include "testsupport/pulse.h"

namespace platform::audio {
namespace {

using namespace std::chrono_literals;

class Done final : public ActivateCompletionHandler {
 public:
  explicit Done(std::shared_ptr<Event> e) : e_(std::move(e)) {}
  void activate_completed() override { e_->set(); }
  std::shared_ptr<Event> e_;
};

struct Opened {
  std::shared_ptr<AudioClient> client;
  std::shared_ptr<CaptureClient> capture;
  std::shared_ptr<Event> event;
};

Opened open_loopback(AudioSystem& sys, uint32_t pid) {
  auto done = Event::create();
  ActivationParams p;
  p.target_process_id = pid;
  auto op = sys.activate_audio_interface_async(kProcessLoopbackPath, p, std::make_shared<Done>(done));
  EXPECT_TRUE(op.ok());
  if (!op.ok()) return {};
  EXPECT_EQ(done->wait(10s), WAIT_OBJECT_0);
  auto r = op.value->get_activate_result();
  EXPECT_TRUE(r.call.is_ok() && r.activate.is_ok() && r.client) << r.call.text() << r.activate.text();
  if (!r.client) return {};
  Opened o;
  o.client = r.client;
  o.event = Event::create();
  EXPECT_EQ(o.client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                 2'000'000, 0, float32_format(48'000, 2))
                .code,
            AUDCLNT_E_UNSUPPORTED_FORMAT);
  EXPECT_TRUE(o.client
                  ->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                               2'000'000, 0, pcm16_format(48'000, 2))
                  .is_ok());
  EXPECT_TRUE(o.client->set_event_handle(o.event).is_ok());
  auto c = o.client->get_capture_client();
  EXPECT_TRUE(c.ok());
  o.capture = c.value;
  EXPECT_TRUE(o.client->start().is_ok());
  return o;
}

struct Captured {
  std::vector<int16_t> samples;
  uint64_t packets = 0, silent = 0;
  uint64_t last_position = 0, last_qpc = 0;
  bool positions_continue = true;
};

// Reads for `span`, as the capture thread does.
void read_for(Opened& o, std::chrono::milliseconds span, Captured& c, uint16_t channels = 2) {
  auto end = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < end) {
    if (o.event->wait(200ms) != WAIT_OBJECT_0) continue;
    for (;;) {
      auto n = o.capture->get_next_packet_size();
      ASSERT_TRUE(n.ok()) << n.status.text();
      if (n.value == 0) break;
      auto b = o.capture->get_buffer();
      ASSERT_TRUE(b.ok());
      // A jump is allowed only where the packet says so (the queue was full and let the oldest go).
      if (c.packets > 0 && b.value.device_position != c.last_position &&
          !(b.value.flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY))
        c.positions_continue = false;
      c.last_position = b.value.device_position + b.value.frames;
      ASSERT_TRUE(b.value.qpc_position.has_value());
      c.last_qpc = *b.value.qpc_position;
      size_t count = size_t(b.value.frames) * channels;
      size_t at = c.samples.size();
      c.samples.resize(at + count);
      std::memcpy(c.samples.data() + at, b.value.data, count * 2);
      if (b.value.flags & AUDCLNT_BUFFERFLAGS_SILENT) c.silent++;
      c.packets++;
      ASSERT_TRUE(o.capture->release_buffer(b.value.frames).is_ok());
    }
  }
}

std::vector<int16_t> tail(const std::vector<int16_t>& s, size_t frames) {
  if (s.size() <= frames * 2) return s;
  return std::vector<int16_t>(s.end() - static_cast<std::ptrdiff_t>(frames * 2), s.end());
}

TEST(PulseLoopback, HearsOnlyTheTargetTreeAndFollowsItsPlayersComingAndGoing) {
  testsupport::PulseServer server;
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  auto other = server.play_tone(1000, 8000, "other");
  auto game = server.play_tone(440, 8000, "game");
  auto sys = pulse_audio_system();

  // The game plays already: its tone, not the other one.
  Opened o = open_loopback(*sys, static_cast<uint32_t>(game->pid()));
  ASSERT_TRUE(o.capture);
  Captured c;
  read_for(o, 1500ms, c);
  ASSERT_GT(c.packets, 50u);
  EXPECT_TRUE(c.positions_continue);
  auto heard = tail(c.samples, 24'000);
  double p440 = testsupport::tone_power(heard, 440), p1000 = testsupport::tone_power(heard, 1000);
  EXPECT_GT(p440, 1e5) << p440;
  EXPECT_GT(p440, 100 * p1000) << p440 << " " << p1000;

  // The game's player ends: the capture goes on, silent.
  game.reset();
  Captured quiet;
  read_for(o, 800ms, quiet);
  EXPECT_GT(quiet.packets, 20u);
  EXPECT_LT(testsupport::tone_power(tail(quiet.samples, 12'000), 440), p440 / 100);
  EXPECT_LT(testsupport::tone_power(tail(quiet.samples, 12'000), 1000), p440 / 100);
  EXPECT_GT(quiet.silent, 0u);
  (void)o.client->stop();
}

TEST(PulseLoopback, PicksUpAPlayerThatStartsAfterTheCapture) {
  testsupport::PulseServer server;
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  // The "game" is a shell that starts its player a little later.
  testsupport::Child::Options opts;
  opts.env = server.env();
  testsupport::Child game(
      {"sh", "-c", "sleep 1; " + testsupport::PulseServer::player_line(server.write_tone(660, 8000, "late"))}, opts);
  auto sys = pulse_audio_system();
  Opened o = open_loopback(*sys, static_cast<uint32_t>(game.pid()));
  ASSERT_TRUE(o.capture);
  Captured c;
  read_for(o, 2500ms, c);
  EXPECT_TRUE(c.positions_continue);
  EXPECT_GT(testsupport::tone_power(tail(c.samples, 24'000), 660), 1e5);
  (void)o.client->stop();
}

TEST(PulseEndpoints, TheNullSourceIsAnInputAndMonitorsAreNot) {
  testsupport::PulseServer server({"test_out", "card_in", "USB Capture Card"});
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  auto sys = pulse_audio_system();
  auto en = sys->create_device_enumerator();
  ASSERT_TRUE(en.ok()) << en.status.text();
  auto list = en.value->enum_capture_endpoints();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list.value->count().value, 1u);
  auto e = list.value->item(0).value;
  EXPECT_EQ(e->get_id().value, "card_in");
  EXPECT_EQ(e->friendly_name().value, "USB Capture Card");
  EXPECT_EQ(en.value->get_device("test_out.monitor").status.code, E_NOTFOUND);
  EXPECT_EQ(en.value->get_device("nothing").status.code, E_NOTFOUND);

  auto dev = en.value->get_device("card_in");
  ASSERT_TRUE(dev.ok());
  auto client = dev.value->activate();
  ASSERT_TRUE(client.ok()) << client.status.text();
  auto mix = client.value->get_mix_format();
  ASSERT_TRUE(mix.ok());
  EXPECT_EQ(mix.value, pcm16_format(48'000, 2));
  Opened o;
  o.client = client.value;
  o.event = Event::create();
  ASSERT_TRUE(o.client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2'000'000, 0, mix.value).is_ok());
  ASSERT_TRUE(o.client->set_event_handle(o.event).is_ok());
  o.capture = o.client->get_capture_client().value;
  ASSERT_TRUE(o.client->start().is_ok());
  Captured c;
  for (int i = 0; i < 30 && c.packets < 20; ++i) read_for(o, 300ms, c);
  EXPECT_GE(c.packets, 20u);
  EXPECT_TRUE(c.positions_continue);
  (void)o.client->stop();
}

TEST(PulseAudioWithoutAServer, EveryWayInSaysTheServerCannotBeReached) {
  testsupport::TempDir nowhere;
  ::setenv("PULSE_SERVER", ("unix:" + (nowhere.path() / "native").string()).c_str(), 1);
  auto sys = pulse_audio_system();
  auto done = Event::create();
  ActivationParams p;
  p.target_process_id = 1;
  auto op = sys->activate_audio_interface_async(kProcessLoopbackPath, p, std::make_shared<Done>(done));
  ASSERT_TRUE(op.ok());
  EXPECT_EQ(done->wait(10s), WAIT_OBJECT_0);
  auto r = op.value->get_activate_result();
  EXPECT_TRUE(r.call.is_ok());
  EXPECT_EQ(r.activate.code, AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_NE(r.activate.message.find("the sound server could not be reached: "), std::string::npos);
  EXPECT_FALSE(r.client);
  EXPECT_EQ(sys->create_device_enumerator().status.code, AUDCLNT_E_SERVICE_NOT_RUNNING);
  EXPECT_EQ(sys->activate_audio_interface_async("elsewhere", p, nullptr).status.code, E_INVALIDARG);
  ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace platform::audio
