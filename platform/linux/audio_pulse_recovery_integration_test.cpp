// The backend through what real desktops do to it, on PulseAudio and on
// PipeWire: the sound server killed and started again mid-capture (the game's
// tone is heard again soon after, the gap is flagged, one line says the server
// was lost and one that it is back, and the stop does not hang); a sound input
// unplugged and plugged back; and a native PipeWire player heard by its
// client's pid.

#include <mutex>

#include "testsupport/audio_loopback.h"

namespace platform::audio {
namespace {

using namespace testing;

struct Notes {
  std::mutex m;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(m);
      lines.push_back(l);
    };
  }
  size_t count(const std::string& part) {
    std::lock_guard lock(m);
    size_t n = 0;
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

using ServerRestart = ::testing::TestWithParam<Kind>;

TEST_P(ServerRestart, TheGameIsHeardAgainOnceTheServerIsBack) {
  testsupport::PulseServer::Options so;
  so.kind = GetParam();
  testsupport::PulseServer server(so);
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  // A game that opens its sound again when the server comes back.
  testsupport::Child::Options opts;
  opts.env = server.env();
  testsupport::Child game(
      {"sh", "-c",
       "while :; do " + testsupport::PulseServer::player_line(server.write_tone(440, 8000, "game")) +
           "; sleep 0.2; done"},
      opts);
  Notes notes;
  auto sys = pulse_audio_system(nullptr, notes.sink());
  Opened o = open_loopback(*sys, static_cast<uint32_t>(game.pid()));
  ASSERT_TRUE(o.capture);
  uint64_t failures = 0;
  Captured before;
  ASSERT_TRUE(time_to_tone(o, 440, 3s, before, failures)) << "the tone was never heard";
  EXPECT_EQ(failures, 0u);

  server.stop();
  Captured during;
  read_through(o, 700ms, during, failures);
  EXPECT_GT(failures, 0u) << "the capture did not say the server was gone";
  // At most what was queued before the loss was seen (the stop does not wait for it).
  EXPECT_LE(during.packets, 5u);

  ASSERT_TRUE(server.start()) << server.why_not();
  Captured after;
  auto heard = time_to_tone(o, 440, 5s, after, failures);
  ASSERT_TRUE(heard) << "the tone did not come back";
  EXPECT_LT(*heard, 3s);
  EXPECT_FALSE(after.positions_continue) << "the gap was not flagged";
  EXPECT_EQ(notes.count("lost"), 1u);
  EXPECT_EQ(notes.count("back"), 1u);

  auto stop_at = Clock::now();
  EXPECT_TRUE(o.client->stop().is_ok());
  o = {};
  sys.reset();
  EXPECT_LT(Clock::now() - stop_at, 2s);
}

TEST_P(ServerRestart, ACaptureInputComesBackWhenReplugged) {
  testsupport::PulseServer::Options so;
  so.kind = GetParam();
  so.source = "card_in";
  so.source_description = "USB Capture Card";
  testsupport::PulseServer server(so);
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  Notes notes;
  auto sys = pulse_audio_system(nullptr, notes.sink());
  auto en = sys->create_device_enumerator();
  ASSERT_TRUE(en.ok()) << en.status.text();
  auto dev = en.value->get_device("card_in");
  ASSERT_TRUE(dev.ok()) << dev.status.text();
  auto client = dev.value->activate();
  ASSERT_TRUE(client.ok()) << client.status.text();
  Opened o;
  o.client = client.value;
  o.event = Event::create();
  auto mix = o.client->get_mix_format().value;
  ASSERT_TRUE(o.client->initialize(ShareMode::Shared, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 2'000'000, 0, mix).is_ok());
  ASSERT_TRUE(o.client->set_event_handle(o.event).is_ok());
  o.capture = o.client->get_capture_client().value;
  ASSERT_TRUE(o.client->start().is_ok());
  auto packets_within = [&](std::chrono::milliseconds limit, uint64_t& failures) {
    Captured c;
    auto start = Clock::now();
    while (c.packets < 10 && Clock::now() - start < limit) read_through(o, 100ms, c, failures);
    return c.packets >= 10;
  };
  uint64_t failures = 0;
  ASSERT_TRUE(packets_within(3s, failures));

  // Unplugged: the calls fail; plugged back: packets again.
  ASSERT_TRUE(server.unplug_source());
  Captured gone;
  read_through(o, 700ms, gone, failures);
  EXPECT_GT(failures, 0u);
  ASSERT_TRUE(server.plug_source());
  EXPECT_TRUE(packets_within(3s, failures)) << "the input did not come back";
  EXPECT_EQ(notes.count("went away"), 1u);
  EXPECT_EQ(notes.count("is back"), 1u);

  // The server restarted (the input with it): packets again.
  server.stop();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(server.start()) << server.why_not();
  EXPECT_TRUE(packets_within(3s, failures)) << "the input did not come back after the server";
  EXPECT_TRUE(o.client->stop().is_ok());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestart, ::testing::Values(Kind::PulseAudio, Kind::PipeWire), kind_name);

TEST(PipeWireNativePlayer, IsHeardThroughItsClientsPid) {
  testsupport::PulseServer::Options so;
  so.kind = Kind::PipeWire;
  testsupport::PulseServer server(so);
  if (!server.ready()) GTEST_SKIP() << server.why_not();
  testsupport::Child::Options opts;
  opts.env = server.env();
  testsupport::Child other({"sh", "-c", server.native_player_line(1000, 8000, "other")}, opts);
  testsupport::Child game({"sh", "-c", server.native_player_line(440, 8000, "game")}, opts);
  auto sys = pulse_audio_system();
  Opened o = open_loopback(*sys, static_cast<uint32_t>(game.pid()));
  ASSERT_TRUE(o.capture);
  uint64_t failures = 0;
  Captured c;
  ASSERT_TRUE(time_to_tone(o, 440, 4s, c, failures)) << "the native player was not heard";
  Captured more;
  read_for(o, 500ms, more);
  auto heard = tail(more.samples, 12'000);
  EXPECT_GT(testsupport::tone_power(heard, 440), 100 * testsupport::tone_power(heard, 1000));
  (void)o.client->stop();
}

}  // namespace
}  // namespace platform::audio
