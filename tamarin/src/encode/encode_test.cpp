// The preflight and the search over candidates, on the scriptable double, with
// the report lines checked whole. The test window runs on a manual clock that
// only the preflight's own 1 ms sleeps move, so the times in the lines are exact.

#include "tamarin/src/encode/encode.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/mf.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::media {
namespace {

using platform::mft::fake::EncoderScript;
using platform::mft::fake::FakeApi;
using platform::mft::fake::Step;
using testing::FakeDevice;
using testing::Lines;
using V = std::vector<std::string>;

// Left as it is, a script describes an encoder that opens and passes the preflight. Each test
// changes only the behaviour it is about.
std::shared_ptr<EncoderScript> script(std::u16string name) {
  auto s = std::make_shared<EncoderScript>();
  s->name = std::move(name);
  return s;
}

// Everything one search needs, with api, device and clock shared by each context it builds. The
// counters read through observed() therefore cover the whole test, however often ctx() is called.
struct Rig {
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  Lines lines;
  std::vector<EncoderAttempt> attempts;

  EncoderContext ctx() {
    EncoderContext c;
    c.log = lines.sink();
    c.device = device;
    c.width = 1280;
    c.height = 720;
    c.api = api;
    c.clock = clock;
    return c;
  }
  // Candidates come from the fake's global list whatever `global` says; the flag is only passed
  // on, to be recorded in each attempt. open_wait can be shortened for encoders that hang.
  std::optional<WorkingEncoder> search(std::vector<std::shared_ptr<EncoderScript>> scripts, bool global = false,
                                       std::chrono::milliseconds open_wait = std::chrono::seconds(20)) {
    api->set_global(std::move(scripts));
    auto list = list_h264_encoders(*api);
    EncoderContext c = ctx();
    c.limits.open_wait = open_wait;
    return open_first_working_encoder(std::move(list.value), global, c, attempts);
  }
};

const V kHeader = {"  ENCODER PREFLIGHT", "  encoder      : Good",
                   "  adapter      : Fake Graphics Adapter  luid 0x0:0x1a2b3"};

// Puts the four lines that open every preflight report in front of the given rest, so a test
// spells out only what differs. It fits candidates that opened and were reached first; one that
// fails to open leaves just its "opening" line.
V with_header(const std::string& name, V rest) {
  V out = {"  encoder : opening " + name, "  ENCODER PREFLIGHT", "  encoder      : " + name,
           "  adapter      : Fake Graphics Adapter  luid 0x0:0x1a2b3"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The size has to match the one Rig::ctx() sets.
const char* kTestFrame =
    "  test frame   : NV12 1280x720 at 60, render-target texture, same device and same submit as a real frame";

TEST(EncoderPreflight, HangThenAWorkingSecondCandidate) {
  Rig rig;
  auto stuck = script(u"Stuck");
  stuck->hang = true;
  auto good = script(u"Good");
  // Short enough for a test, long enough for a working encoder to answer on a busy machine.
  auto found = rig.search({stuck, good}, false, std::chrono::milliseconds(500));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->candidate.name, "Good");
  // The stuck encoder adds this one line only, because the preflight report starts after a
  // successful opening. The 0 ms further down follows from the manual clock: the packet arrived
  // before any idle sleep moved it.
  V want = {"  encoder : opening Stuck"};
  for (auto& l : with_header(
           "Good",
           {kTestFrame, "  submit       : 1 handed over (S_OK), 0 refused", "  events       : NeedInput, HaveOutput",
            "  NeedInput    : 1 in total, answered with output after a frame went in", "  HaveOutput   : yes",
            "  H.264 packet : yes, 34 bytes", "  outcome      : ENCODES in 0 ms",
            "  restart      : done, the real stream begins with a keyframe"}))
    want.push_back(l);
  EXPECT_EQ(rig.lines.get(), want);
  ASSERT_EQ(rig.attempts.size(), 2u);
  EXPECT_EQ(rig.attempts[0].outcome,
            "did not answer within 0.5 seconds. The graphics driver is stuck; Tamarin moved on (0x80004004)");
  EXPECT_EQ(rig.attempts[0].position, 0u);
  EXPECT_FALSE(rig.attempts[1].outcome);
  EXPECT_EQ(rig.attempts[1].position, 1u);
  // The stuck opening answers at last: its transform goes at once.
  found.reset();
  rig.api->open_gate();
  // Waits for the late transform to exist before looking for its release. With the working encoder
  // gone the live count may already be 0, so checking that alone could pass before the stuck
  // opening had produced anything. Both loops give up after 2000 tries.
  for (int i = 0; i < 2000 && rig.api->observed().transforms_made.load() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (int i = 0; i < 2000 && rig.api->observed().live_transforms.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.api->observed().transforms_made.load(), 2);
  EXPECT_EQ(rig.api->observed().live_transforms.load(), 0);
}

TEST(EncoderPreflight, ClosedChannelFailsAtOnce) {
  Rig rig;
  rig.ctx();
  auto crash = script(u"Crash");
  crash->crash = true;
  EncoderContext c = rig.ctx();
  // Far above the 10 second bound checked below, so waiting out the full limit would fail the
  // test.
  c.limits.open_wait = std::chrono::seconds(30);
  rig.api->set_global({crash});
  auto list = list_h264_encoders(*rig.api);
  // Measured on the real clock, because the manual one moves only with the preflight's own sleeps
  // and would show nothing of a blocked wait.
  const auto t0 = std::chrono::steady_clock::now();
  auto found = open_first_working_encoder(std::move(list.value), false, c, rig.attempts);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_FALSE(found);
  EXPECT_EQ(rig.lines.get(), V{"  encoder : opening Crash"});
  ASSERT_EQ(rig.attempts.size(), 1u);
  // The text quotes the configured limit, not the time spent: a closed channel is reported in the
  // same words as a timeout.
  EXPECT_EQ(rig.attempts[0].outcome,
            "did not answer within 30 seconds. The graphics driver is stuck; Tamarin moved on (0x80004004)");
}

TEST(EncoderPreflight, SilentAfterOneFrame) {
  Rig rig;
  auto s = script(u"Quiet");
  // One request, no second one, and an output count of 0, which makes the double swallow frames
  // without producing a packet. The window then runs its full 3000 ms on the manual clock, without
  // taking that long in real time.
  s->initial_need_input = 1;
  s->ask_again = false;
  s->output_after_frames = 0;
  EXPECT_FALSE(rig.search({s}));
  EXPECT_EQ(rig.lines.get(),
            with_header("Quiet",
                        {kTestFrame, "  submit       : 1 handed over (S_OK), 0 refused", "  events       : NeedInput",
                         "  NeedInput    : 1 in total, never asked again after a frame went in", "  HaveOutput   : no",
                         "  H.264 packet : no", "  outcome      : SILENT in 3000 ms, gave up waiting"}));
  ASSERT_EQ(rig.attempts.size(), 1u);
  EXPECT_EQ(rig.attempts[0].outcome,
            "opened but would not encode: asked for 1 frame(s), was handed 1, produced nothing in 3.0s (0x80004005)");
  // A candidate that fails the preflight must have released its transform by the time the search
  // returns.
  EXPECT_EQ(rig.api->observed().live_transforms.load(), 0);
}

TEST(EncoderPreflight, TenRequestsGetEightFrames) {
  Rig rig;
  auto s = script(u"Eager");
  // Two more than kPreflightMaxFrames. All ten requests are read and counted, but the last two get
  // no frame: 10 asked, 8 handed over.
  s->initial_need_input = 10;
  s->ask_again = false;
  s->output_after_frames = 0;
  EXPECT_FALSE(rig.search({s}));
  EXPECT_EQ(rig.api->observed().frames_taken.load(), 8);
  EXPECT_EQ(rig.lines.get(),
            with_header("Eager",
                        {kTestFrame,
                         "  submit       : 8 handed over (S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK, S_OK), 0 refused",
                         "  events       : NeedInput, NeedInput, NeedInput, NeedInput, NeedInput, NeedInput, "
                         "NeedInput, NeedInput, NeedInput, NeedInput",
                         "  NeedInput    : 10 in total, asked again after a frame went in", "  HaveOutput   : no",
                         "  H.264 packet : no", "  outcome      : SILENT in 3000 ms, gave up waiting"}));
  EXPECT_EQ(rig.attempts[0].outcome,
            "opened but would not encode: asked for 10 frame(s), was handed 8, produced nothing in 3.0s (0x80004005)");
}

TEST(EncoderPreflight, TwoRequestsBothRefused) {
  Rig rig;
  auto s = script(u"Refuser");
  s->initial_need_input = 2;
  // Fails ProcessInput from the first call on, for two calls. A refusal does not use up the
  // encoder's request; the frame is offered again, so two requests lead to four tries, of which
  // two are refused and two taken.
  s->faults.push_back({Step::ProcessInput, platform::mft::MF_E_NOTACCEPTING, 1, 2});
  // After two refusals it takes frames but never answers.
  s->output_after_frames = 0;
  s->ask_again = false;
  EncoderContext c = rig.ctx();
  rig.api->set_global({s});
  auto list = list_h264_encoders(*rig.api);
  EXPECT_FALSE(open_first_working_encoder(std::move(list.value), false, c, rig.attempts));
  const auto lines = rig.lines.get();
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[5], "  submit       : 2 handed over (0xc00d36b5, 0xc00d36b5, S_OK, S_OK), 2 refused");
  // The refusal line appears only when a frame was refused, and it moves every later line down by
  // one.
  EXPECT_EQ(lines[6], "  refusal      : The callee is currently not accepting further input. (0xC00D36B5)");
  EXPECT_EQ(rig.attempts[0].outcome,
            "opened but would not encode: asked for 2 frame(s), was handed 2, produced nothing in 3.0s; 2 refused "
            "(The callee is currently not accepting further input. (0xC00D36B5)) (0x80004005)");
}

TEST(EncoderPreflight, KeepsRefusingUntilTheWindowEnds) {
  Rig rig;
  auto s = script(u"Wall");
  s->initial_need_input = 2;
  // With no call number given, the fault hits every ProcessInput, so both requests stay open for
  // the whole window.
  s->faults.push_back({Step::ProcessInput, platform::E_FAIL});
  EXPECT_FALSE(rig.search({s}));
  const auto lines = rig.lines.get();
  // Offered again on every pass: after each of the two NeedInputs and once per idle millisecond.
  const std::string& submit = lines.at(5);
  size_t refusals = 0;
  for (size_t p = submit.find("0x80004005"); p != std::string::npos; p = submit.find("0x80004005", p + 1)) ++refusals;
  EXPECT_EQ(refusals, 3002u);
  EXPECT_NE(submit.find("0 handed over ("), std::string::npos);
  EXPECT_NE(submit.find("), 3002 refused"), std::string::npos);
  EXPECT_EQ(lines.at(6), "  refusal      : Unspecified error (0x80004005)");
  EXPECT_EQ(lines.at(8), "  NeedInput    : 2 in total, no frame went in");
}

TEST(EncoderPreflight, OtherEventsAndAFailingQueue) {
  Rig rig;
  auto s = script(u"Odd");
  s->initial_need_input = 1;
  s->ask_again = false;
  s->output_after_frames = 0;
  s->extra_events = {{platform::mft::MEError, platform::E_FAIL}, {700, 0}};
  // The fifth read is the one that fails. Reads one to three return NeedInput, MEError and the
  // unnamed event 700, the fourth finds nothing and costs a 1 ms sleep, and the fifth ends the
  // window. That is why the report says 1 ms and not 3000.
  s->faults.push_back({Step::GetEvent, platform::E_UNEXPECTED, 5});
  EXPECT_FALSE(rig.search({s}));
  EXPECT_EQ(rig.lines.get(), with_header("Odd", {kTestFrame, "  submit       : 1 handed over (S_OK), 0 refused",
                                                 "  events       : NeedInput, MEError (0x80004005), other",
                                                 "  NeedInput    : 1 in total, never asked again after a frame went in",
                                                 "  HaveOutput   : no", "  H.264 packet : no",
                                                 "  event queue  : failed (Catastrophic failure (0x8000FFFF))",
                                                 "  outcome      : SILENT in 1 ms"}));
  // Here each other event carries its status even when it is zero, while the report's event line
  // leaves a zero status out.
  EXPECT_EQ(rig.attempts[0].outcome,
            "opened but would not encode: asked for 1 frame(s), was handed 1, produced nothing in 3.0s; other events: "
            "MEError 0x80004005, other 0x00000000 (0x80004005)");
}

TEST(EncoderPreflight, DrainFailureIsReportedAndTheWindowGoesOn) {
  Rig rig;
  auto s = script(u"Leaky");
  // The failed read costs the encoder one frame, not the preflight: four events and two submitted
  // frames lead to a pass.
  s->unreadable_outputs = 1;
  // The first packet cannot be read; the encoder asks again and the second frame's packet arrives.
  auto found = rig.search({s});
  ASSERT_TRUE(found);
  const auto lines = rig.lines.get();
  EXPECT_EQ(lines.at(5), "  submit       : 2 handed over (S_OK, S_OK), 0 refused");
  EXPECT_EQ(lines.at(6), "  events       : NeedInput, HaveOutput, NeedInput, HaveOutput");
  // The drain error stays in the report although a later packet was read and the encoder passed.
  EXPECT_EQ(lines.at(8), "  HaveOutput   : yes (drain failed: Unspecified error (0x80004005))");
}

TEST(EncoderPreflight, TestFrameCannotBeMade) {
  Rig rig;
  rig.device->texture_fails = platform::E_OUTOFMEMORY;
  EXPECT_FALSE(rig.search({script(u"Good")}));
  // Without a frame there is nothing to submit, so the report ends at the texture line, with no
  // events and no outcome.
  EXPECT_EQ(rig.lines.get(),
            with_header("Good", {kTestFrame,
                                 "  texture      : could not be made (Not enough memory resources are available to "
                                 "complete this operation. (0x8007000E))"}));
  // Two codes appear: the inner one is the device's own error, the last one the status of the
  // failed attempt.
  EXPECT_EQ(rig.attempts[0].outcome,
            "opened but a test frame could not be made on its device: Not enough memory resources are available to "
            "complete this operation. (0x8007000E) (0x80004005)");
}

TEST(EncoderPreflight, UnknownAdapter) {
  Rig rig;
  rig.device->adapter_fails = true;
  // An adapter that cannot be identified changes only the report line; the encoder still passes.
  ASSERT_TRUE(rig.search({script(u"Good")}));
  EXPECT_EQ(rig.lines.get().at(3), "  adapter      : unknown adapter  luid unknown");
}

TEST(EncoderPreflight, RestartRefusedAfterTheTestFrame) {
  Rig rig;
  auto s = script(u"Good");
  // The first SetOutputType belongs to the opening and must succeed. The second comes from the
  // restart after the test frame, so the encoder has already produced its packet when it is turned
  // down.
  s->faults.push_back({Step::SetOutputType, platform::E_INVALIDARG, 2});
  EXPECT_FALSE(rig.search({s}));
  // The closing code is the restart's own error, unlike the silent cases, which end in the general
  // 0x80004005.
  EXPECT_EQ(rig.attempts[0].outcome,
            "the encoder took a test frame but would not take its own types back afterwards (The parameter is "
            "incorrect. (0x80070057)) (0x80070057)");
  EXPECT_EQ(rig.api->observed().live_transforms.load(), 0);
}

TEST(EncoderPreflight, SecondOfThreePassesAndTheThirdIsNeverTried) {
  Rig rig;
  auto bad = script(u"Bad");
  bad->faults.push_back({Step::SetInputType, platform::E_FAIL});
  auto third = script(u"Third");
  auto found = rig.search({bad, script(u"Good"), third}, true);
  ASSERT_TRUE(found);
  ASSERT_EQ(rig.attempts.size(), 2u);
  EXPECT_EQ(rig.attempts[0].outcome, "SetInputType: Unspecified error (0x80004005)");
  EXPECT_TRUE(rig.attempts[0].from_global_list);
  EXPECT_EQ(rig.attempts[1].position, 1u);
  // Bad counts as started because it fails at SetInputType, after its activation; Third must not
  // be activated at all.
  EXPECT_EQ(rig.api->observed().activations_started.load(), 2);
  EXPECT_EQ(rig.api->observed().live_transforms.load(), 1) << "only the working encoder is alive";
  // The two owners left are the local variable and the fake's global list. A surviving activation
  // object would hold a further reference.
  EXPECT_EQ(third.use_count(), 2) << "the untried candidate's activation object is gone";
}

TEST(EncoderPreflight, SampleTimesStartAtTheCounterAndStepByTheFrame) {
  // 3,000,000,000 ticks at 3 MHz are 1000 seconds, or 10,000,000,000 units of 100 ns. A zero
  // frequency gives 0 instead of a division by zero, and the last case, 5,000,003.33, is cut down
  // and not rounded up.
  EXPECT_EQ(qpc_to_100ns(3'000'000'000LL, 3'000'000), 10'000'000'000LL);
  EXPECT_EQ(qpc_to_100ns(5, 0), 0);
  EXPECT_EQ(qpc_to_100ns(1'500'001, 3'000'000), 5'000'003);
}

TEST(EncoderPreflight, EventNames) {
  // Written as plain numbers, so the test also pins the values behind the named event constants;
  // 42 stands for any type without a name.
  const std::pair<uint32_t, const char*> names[] = {{1, "MEError"},         {601, "NeedInput"}, {602, "HaveOutput"},
                                                    {603, "DrainComplete"}, {604, "Marker"},    {42, "other"}};
  for (auto [t, n] : names) EXPECT_EQ(event_name(t), n);
}

// ---- the watchdog ----

TEST(EncoderWatchdog, WritesOnceEvenWhenATickIsLate) {
  Lines lines;
  auto opening = std::make_shared<std::atomic<bool>>(true);
  // Ticks of 40 ms never land on the 50 ms mark; the lines still come, once.
  std::thread t(watch_encoder_open, opening, lines.sink(),
                WatchdogTiming{std::chrono::milliseconds(40), std::chrono::milliseconds(50)}, base::system_clock_ptr());
  for (int i = 0; i < 2000 && lines.get().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Leaves time for several more 40 ms ticks, in which a second report would show up. The first
  // report is due on the tick at about 80 ms, the first one past the 50 ms mark.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  opening->store(false);
  t.join();
  // The wording is fixed: it speaks of 15 and 20 seconds even with the short timing used here.
  EXPECT_EQ(lines.get(), (V{"  encoder : still opening after 15 seconds. That is the graphics driver",
                            "            not answering, not Tamarin. Each encoder gets 20 seconds,",
                            "            then the next one is tried."}));
}

TEST(EncoderWatchdog, SilentWhenTheOpeningEndsSooner) {
  Lines lines;
  auto opening = std::make_shared<std::atomic<bool>>(true);
  // About six ticks fit into the 30 ms before the flag is cleared, all far below the 60 second
  // mark, so the thread does run and has nothing to report.
  std::thread t(watch_encoder_open, opening, lines.sink(),
                WatchdogTiming{std::chrono::milliseconds(5), std::chrono::seconds(60)}, base::system_clock_ptr());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Must come before the join: the watchdog goes on ticking while the flag holds, and the join
  // would wait for it.
  opening->store(false);
  t.join();
  EXPECT_TRUE(lines.get().empty());
}

}  // namespace
}  // namespace tamarin::media
