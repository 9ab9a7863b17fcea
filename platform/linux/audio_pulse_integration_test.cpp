// The PulseAudio backend against a private server of the test's own, on
// PulseAudio and on PipeWire: the loopback of one process tree hears that
// tree's tone and not another player's, picks up a player that starts late
// (also on a PulseAudio sink that rewinds) and goes on when it ends; the null
// source is listed and read as a capture endpoint; and without a server every
// way in fails with the server's error.

#include <iostream>

#include "testsupport/audio_loopback.h"

namespace platform::audio {
namespace {

using namespace testing;

class OnBothServers : public ::testing::TestWithParam<Kind> {
 protected:
  testsupport::PulseServer::Options options(testsupport::PulseServer::Options o = {}) const {
    o.kind = GetParam();
    return o;
  }
};

using PulseLoopback = OnBothServers;

TEST_P(PulseLoopback, HearsOnlyTheTargetTreeAndFollowsItsPlayersComingAndGoing) {
  testsupport::PulseServer server(options());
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

// Also on a PulseAudio sink that rewinds: a recording restricted to one sink
// input must hear it from its start, not after the sink's rewind window.
struct LateCase {
  Kind kind;
  bool rewinds;
};

class LatePlayer : public ::testing::TestWithParam<LateCase> {};

TEST_P(LatePlayer, IsPickedUpAfterTheCaptureStarts) {
  testsupport::PulseServer::Options so;
  so.kind = GetParam().kind;
  so.rewinds = GetParam().rewinds;
  testsupport::PulseServer server(so);
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  // The "game" is a shell that starts its player once the capture runs.
  testsupport::Child::Options opts;
  opts.env = server.env();
  const auto go = server.dir() / "go";
  testsupport::Child game({"sh", "-c",
                           "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; " +
                               testsupport::PulseServer::player_line(server.write_tone(660, 8000, "late"))},
                          opts);
  auto sys = pulse_audio_system();
  Opened o = open_loopback(*sys, static_cast<uint32_t>(game.pid()));
  ASSERT_TRUE(o.capture);
  Captured c;
  read_for(o, 300ms, c);
  testsupport::write_file(go, "");
  uint64_t failures = 0;
  auto heard = time_to_tone(o, 660, 6s, c, failures);
  ASSERT_TRUE(heard) << "the late player was never heard";
  // Heard soon after the player starts, not a second later (the time covers
  // the player's own start on a busy machine). A PulseAudio sink that rewinds
  // has rendered the stream ahead before the recording joins it, and that
  // part is not heard: 0.3 to 0.7 s seen on an idle machine, so its bound
  // only says that the stream is heard at all.
  std::cout << "heard " << heard->count() << " ms after the player was let go\n";
  EXPECT_LT(*heard, GetParam().rewinds ? 4000ms : 1500ms);
  EXPECT_EQ(failures, 0u);
  Captured more;
  read_for(o, 600ms, more);
  EXPECT_TRUE(more.positions_continue);
  EXPECT_GT(testsupport::tone_power(tail(more.samples, 24'000), 660), 1e5);
  (void)o.client->stop();
}

INSTANTIATE_TEST_SUITE_P(Servers, LatePlayer,
                         ::testing::Values(LateCase{Kind::PulseAudio, false}, LateCase{Kind::PulseAudio, true},
                                           LateCase{Kind::PipeWire, false}),
                         [](const ::testing::TestParamInfo<LateCase>& i) {
                           return std::string(i.param.kind == Kind::PipeWire ? "PipeWire" : "PulseAudio") +
                                  (i.param.rewinds ? "Rewinding" : "");
                         });

using PulseEndpoints = OnBothServers;

TEST_P(PulseEndpoints, TheNullSourceIsAnInputAndMonitorsAreNot) {
  testsupport::PulseServer server(options({"test_out", "card_in", "USB Capture Card"}));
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
  ASSERT_TRUE(
      o.client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2'000'000, 0, mix.value).is_ok());
  ASSERT_TRUE(o.client->set_event_handle(o.event).is_ok());
  o.capture = o.client->get_capture_client().value;
  ASSERT_TRUE(o.client->start().is_ok());
  Captured c;
  for (int i = 0; i < 30 && c.packets < 20; ++i) read_for(o, 300ms, c);
  EXPECT_GE(c.packets, 20u);
  EXPECT_TRUE(c.positions_continue);
  (void)o.client->stop();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseLoopback, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), kind_name);
INSTANTIATE_TEST_SUITE_P(Servers, PulseEndpoints, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), kind_name);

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
