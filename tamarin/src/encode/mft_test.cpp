// Encoder discovery and the encoder thread's opening, on the scriptable double.

#include "tamarin/src/encode/mft.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fake/mf.h"
#include "testsupport/encoder_fakes.h"

namespace tamarin::media {
namespace {

using platform::mft::fake::EncoderScript;
using platform::mft::fake::FakeApi;
using platform::mft::fake::Step;

// Exercises discovery, opening and driving against FakeApi, where an EncoderScript describes how
// one encoder looks and where it fails. Discovery tests read the lists directly. Opening and
// running tests mostly go through open_with, which lists the scripted encoder, starts the real
// encoder thread and waits on the reply channel. The double also records the calls it receives and
// counts live transforms, so tests can check the order of steps and that nothing is left held.
std::shared_ptr<EncoderScript> script(std::u16string name) {
  auto s = std::make_shared<EncoderScript>();
  s->name = std::move(name);
  return s;
}

TEST(EncoderDiscovery, RecordsKeepPositionsAndFallBackNames) {
  FakeApi api;
  auto a = script(u"Alpha");
  // High half 1, low half 7; the record is expected to keep just the 7.
  a->adapter_luid = (uint64_t(1) << 32) | 7;
  a->clsid = mft::CLSID_X264EncoderTransform;
  auto nameless = std::make_shared<EncoderScript>();
  nameless->name.reset();
  // The explicit length of 6 keeps both trailing NULs in the name. Built from the bare literal,
  // the string would end at "Beta" and the trimming would go untested.
  auto nul = script(std::u16string(u"Beta\0\0", 6));
  api.set_global({a, nullptr, nameless, nul});

  auto r = list_h264_encoders(api);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 3u);
  EXPECT_EQ(r.value[0].name, "Alpha");
  EXPECT_EQ(r.value[0].adapter_luid, 7u);
  EXPECT_EQ(r.value[0].clsid, mft::CLSID_X264EncoderTransform);
  EXPECT_EQ(r.value[1].name, "encoder 2") << "the null entry still counts";
  EXPECT_EQ(r.value[1].index, 2u);
  EXPECT_FALSE(r.value[1].adapter_luid);
  EXPECT_FALSE(r.value[1].clsid);
  EXPECT_EQ(r.value[2].name, "Beta");
  EXPECT_EQ(r.value[2].index, 3u);
}

TEST(EncoderDiscovery, Utf16NamesWithBrokenSurrogates) {
  // A surrogate without its partner becomes U+FFFD, the bytes EF BF BD, and the text around it
  // survives. A proper pair becomes one four-byte sequence.
  const struct {
    std::u16string name;
    std::string utf8;
  } cases[] = {
      {u"Enc\xD800oder", "Enc\xEF\xBF\xBDoder"},
      {u"\xDC00", "\xEF\xBF\xBD"},
      {u"\U0001F3AE x", "\xF0\x9F\x8E\xAE x"},
      {u"caf\u00e9", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    api.set_global({script(c.name)});
    auto r = list_h264_encoders(api);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.value.size(), 1u);
    EXPECT_EQ(r.value[0].name, c.utf8);
  }
}

// Finding no encoder is a normal result on all three routes: the status is ok and the list is
// empty.
TEST(EncoderDiscovery, EmptyListsAreNotErrors) {
  FakeApi api;
  auto global = list_h264_encoders(api);
  ASSERT_TRUE(global.ok());
  EXPECT_TRUE(global.value.empty());
  auto scoped = list_adapter_h264_encoders(api, 5, 0);
  ASSERT_TRUE(scoped.ok());
  EXPECT_TRUE(scoped.value.empty());
  auto av1 = list_hardware_encoders(api, mft::MFVideoFormat_AV1);
  ASSERT_TRUE(av1.ok());
  EXPECT_TRUE(av1.value.empty());
}

TEST(EncoderDiscovery, ScopedListSendsTheLuidLittleEndianAndReleasesItsStore) {
  FakeApi api;
  // The high half 0xFFFFFFFE is the same bit pattern as the -2 passed below, so the entry is found
  // only if the sign survives the conversion.
  api.set_scoped((uint64_t(0xFFFFFFFE) << 32) | 0x01020304, {script(u"Scoped")});
  auto r = list_adapter_h264_encoders(api, 0x01020304, -2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].name, "Scoped");
  EXPECT_EQ(api.last_scoped_blob(), (std::vector<uint8_t>{0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF}));
  // The store made for the query must be gone by the time the list is returned.
  EXPECT_EQ(api.attribute_stores_alive().load(), 0);
}

TEST(EncoderDiscovery, ScopedListFailures) {
  struct Case {
    const char* op;
    HRESULT code;
    std::string text;
  } cases[] = {
      {"MFCreateAttributes:null", 0, "MFCreateAttributes returned nothing (0x80004005)"},
      {"MFCreateAttributes", platform::E_OUTOFMEMORY,
       "Not enough memory resources are available to complete this operation. (0x8007000E)"},
      {"SetBlob", platform::E_INVALIDARG, "The parameter is incorrect. (0x80070057)"},
      {"MFTEnum2", platform::E_FAIL, "Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    FakeApi api;
    api.fail(c.op, c.code);
    auto r = list_adapter_h264_encoders(api, 1, 0);
    ASSERT_FALSE(r.ok()) << c.op;
    EXPECT_EQ(error_text(r.status), c.text) << c.op;
    // SetBlob and MFTEnum2 fail after the store exists, so these rows check that the error paths
    // release it as well.
    EXPECT_EQ(api.attribute_stores_alive().load(), 0) << c.op;
  }
}

TEST(EncoderDiscovery, InfoListsHoldNoReferences) {
  FakeApi api;
  auto hevc = script(u"HEVC one");
  api.set_global({hevc}, mft::MFVideoFormat_HEVC);
  auto r = list_hardware_encoders(api, mft::MFVideoFormat_HEVC);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value.size(), 1u);
  EXPECT_EQ(r.value[0].name, "HEVC one");
  // A candidate that outlived the call would keep its activation object, and through it a further
  // reference to the script.
  EXPECT_EQ(hevc.use_count(), 2) << "only this test and the double's list hold the script";
}

TEST(EncoderTimes, GopAndFrameDuration) {
  // The last two pairs are the edges: 0 counts as 1 fps and rises to the floor of 30, and the
  // largest rate saturates where doubling would wrap.
  const std::pair<uint32_t, uint32_t> gops[] = {{15, 30}, {16, 32}, {60, 120}, {0, 30}, {0xFFFFFFFF, 0xFFFFFFFF}};
  for (auto [fps, gop] : gops) EXPECT_EQ(gop_for(fps), gop) << fps;
  EXPECT_EQ(frame_duration_100ns(60), 166'666);
  EXPECT_EQ(frame_duration_100ns(0), 10'000'000);
}

// ---- opening ----

struct Opened {
  std::optional<OpenReply::Answer> answer;
  OpenReply::Wait wait;
};

// Takes the same path as a real caller: list, build the request, start the thread, wait, then
// close the receiving side. The script is registered as the sole global encoder, so position 0 is
// the one under test.
Opened open_with(const std::shared_ptr<FakeApi>& api, std::shared_ptr<EncoderScript> s, uint32_t fps = 60) {
  api->set_global({s});
  auto list = list_h264_encoders(*api);
  auto ch = std::make_shared<OpenReply>();
  // The fields are filled by position, so this order must follow the struct. The double needs no
  // real device, and a shared int serves as one.
  EncoderOpenRequest q{
      ReplySender(ch), list.value.at(0).activate, std::make_shared<int>(1), 640, 360, fps, 4'000'000, api};
  EXPECT_TRUE(encoder_thread_main(std::move(q)));
  OpenReply::Answer a;
  Opened o;
  // Ten seconds is just an upper limit; the wait ends as soon as the thread answers or drops its
  // sender.
  o.wait = ch->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10), &a);
  ch->receiver_gone();
  // For Closed and TimedOut the answer stays empty, which is why tests look at o.answer before
  // using it.
  if (o.wait == OpenReply::Wait::Answered) o.answer = std::move(a);
  return o;
}

TEST(EncoderOpening, OpensStreamingWithSettings) {
  auto api = std::make_shared<FakeApi>();
  auto o = open_with(api, script(u"Good"));
  ASSERT_TRUE(o.answer && o.answer->ok()) << error_text(o.answer->status);
  const OpenedEncoder& e = o.answer->value;
  EXPECT_TRUE(e.device_manager_accepted);
  EXPECT_TRUE(e.preset_control);
  EXPECT_TRUE(e.peak_control);
  EXPECT_EQ(e.bitrate_bps, 4'000'000u);
  auto calls = api->observed().snapshot();
  // The expected order is codec settings, device manager, output type, input type, then the two
  // start messages. 65535 is boolean true in its 16-bit variant form, and 120 is the GOP for 60
  // fps.
  const std::vector<std::string> want = {
      "SetValue 0x0400=65535", "SetValue 0x0401=0", "SetValue 0x0402=120",       "ProcessMessage 0x00000002",
      "SetOutputType",         "SetInputType",      "ProcessMessage 0x10000000", "ProcessMessage 0x10000003"};
  std::vector<std::string> got;
  // GetAttributes calls are filtered out, so the comparison covers settings, messages and types
  // alone.
  for (auto& c : calls)
    if (c != "GetAttributes") got.push_back(c);
  EXPECT_EQ(got, want);
}

TEST(EncoderOpening, OptionalPartsMissing) {
  auto api = std::make_shared<FakeApi>();
  auto s = script(u"Plain");
  // With no codec interface there is nothing to probe, so both control flags must come back false
  // while the opening succeeds.
  s->has_codec_api = false;
  s->faults.push_back({Step::SetD3DManager, platform::E_NOTIMPL});
  auto o = open_with(api, s, 0);
  ASSERT_TRUE(o.answer && o.answer->ok());
  EXPECT_FALSE(o.answer->value.preset_control);
  EXPECT_FALSE(o.answer->value.peak_control);
  EXPECT_FALSE(o.answer->value.device_manager_accepted);
  // The opened encoder records the rate as requested; raising 0 to 1 happens inside the GOP and
  // duration helpers.
  EXPECT_EQ(o.answer->value.fps, 0u);
}

TEST(EncoderOpening, EachFailingStepNamesItself) {
  struct Case {
    Step step;
    std::string text;
  } cases[] = {
      {Step::ActivateObject, "ActivateObject: Unspecified error (0x80004005)"},
      {Step::GetAttributes, "GetAttributes: Unspecified error (0x80004005)"},
      {Step::AsyncUnlock, "AsyncUnlock: Unspecified error (0x80004005)"},
      {Step::SetOutputType, "SetOutputType: Unspecified error (0x80004005)"},
      {Step::SetInputType, "SetInputType: Unspecified error (0x80004005)"},
      {Step::EventGenerator, "cast to event generator: Unspecified error (0x80004005)"},
      {Step::BeginStreaming, "BEGIN_STREAMING: Unspecified error (0x80004005)"},
      {Step::StartOfStream, "START_OF_STREAM: Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<FakeApi>();
    auto s = script(u"Failing");
    // One fault per run, so the label in the text shows which step ended the opening.
    s->faults.push_back({c.step, platform::E_FAIL});
    auto o = open_with(api, s);
    ASSERT_TRUE(o.answer) << c.text;
    ASSERT_FALSE(o.answer->ok()) << c.text;
    EXPECT_EQ(error_text(o.answer->status), c.text);
    // This holds for ActivateObject too, where no transform was handed over in the first place.
    EXPECT_EQ(api->observed().live_transforms.load(), 0) << "a failed opening releases its transform: " << c.text;
  }
}

TEST(EncoderOpening, FactoryFailures) {
  struct Case {
    const char* op;
    std::string text;
  } cases[] = {
      {"MFCreateDXGIDeviceManager", "MFCreateDXGIDeviceManager: Unspecified error (0x80004005)"},
      {"MFCreateDXGIDeviceManager:null", "MFCreateDXGIDeviceManager gave nothing (0x80004003)"},
      {"ResetDevice", "ResetDevice: Unspecified error (0x80004005)"},
      {"MFCreateMediaType", "build output type: Unspecified error (0x80004005)"},
  };
  for (const auto& c : cases) {
    auto api = std::make_shared<FakeApi>();
    api->fail(c.op, platform::E_FAIL);
    auto o = open_with(api, script(u"X"));
    ASSERT_TRUE(o.answer && !o.answer->ok()) << c.op;
    EXPECT_EQ(error_text(o.answer->status), c.text);
  }
  // A setter of the input type only: the output type is built first and passes.
  auto api = std::make_shared<FakeApi>();
  api->fail_media_type_set(mft::MF_MT_SUBTYPE, platform::E_INVALIDARG);
  auto o = open_with(api, script(u"X"));
  ASSERT_TRUE(o.answer && !o.answer->ok());
  // Both types set MF_MT_SUBTYPE and the output type is built first, so the failure surfaces under
  // its label.
  EXPECT_EQ(error_text(o.answer->status), "build output type: The parameter is incorrect. (0x80070057)");
}

TEST(EncoderOpening, ThreadThatDiesClosesTheChannel) {
  auto api = std::make_shared<FakeApi>();
  auto s = script(u"Crash");
  // The thread ends without sending, so destroying its ReplySender closes the channel and the wait
  // returns before its deadline.
  s->crash = true;
  auto o = open_with(api, s);
  EXPECT_EQ(o.wait, OpenReply::Wait::Closed);
}

TEST(EncoderOpening, LateAnswerReleasesItsTransform) {
  auto api = std::make_shared<FakeApi>();
  auto s = script(u"Slow");
  // Holds the opening back until open_gate() below, so the 20 ms wait is sure to run out.
  s->hang = true;
  api->set_global({s});
  auto list = list_h264_encoders(*api);
  auto ch = std::make_shared<OpenReply>();
  ASSERT_TRUE(encoder_thread_main(
      EncoderOpenRequest{ReplySender(ch), list.value[0].activate, std::make_shared<int>(1), 640, 360, 60, 1, api}));
  OpenReply::Answer a;
  EXPECT_EQ(ch->wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(20), &a),
            OpenReply::Wait::TimedOut);
  // Giving up before the gate opens fixes the order: the answer can only arrive after the receiver
  // has left.
  ch->receiver_gone();
  // The channel lives on through the thread's ReplySender, so send() can still find out that the
  // receiver has gone.
  ch.reset();
  list.value.clear();
  api->open_gate();
  // The thread now makes its transform, finds nobody waiting and drops it.
  for (int i = 0;
       i < 2000 && (api->observed().transforms_made.load() == 0 || api->observed().live_transforms.load() != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop waits for both conditions because the live count is also 0 before a transform has
  // been made. It gives up after 2000 sleeps of a millisecond, and these checks then fail.
  EXPECT_EQ(api->observed().transforms_made.load(), 1);
  EXPECT_EQ(api->observed().live_transforms.load(), 0);
}

// ---- the running encoder ----

TEST(EncoderRunning, PollPullAndRestart) {
  auto api = std::make_shared<FakeApi>();
  auto o = open_with(api, script(u"Good"));
  ASSERT_TRUE(o.answer && o.answer->ok());
  OpenedEncoder e = std::move(o.answer->value);
  // The freshly started encoder has queued one request for input; taking it leaves the queue empty
  // for the next poll.
  auto ev = poll_encoder_event(*e.events);
  ASSERT_TRUE(ev.ok() && ev.value);
  EXPECT_EQ(ev.value->type, mft::METransformNeedInput);
  auto none = poll_encoder_event(*e.events);
  EXPECT_TRUE(none.ok() && !none.value) << "an empty queue is nothing, not an error";
  auto nothing = pull_encoder_output(*e.transform);
  EXPECT_TRUE(nothing.ok() && !nothing.value) << "needing more input is nothing";

  auto surface = std::make_shared<mft::MemoryNv12Surface>(640, 360);
  ASSERT_TRUE(submit_frame(*api, *e.transform, 60, surface, 1234).is_ok());
  auto have = poll_encoder_event(*e.events);
  ASSERT_TRUE(have.ok() && have.value);
  EXPECT_EQ(have.value->type, mft::METransformHaveOutput);
  auto out = pull_encoder_output(*e.transform);
  ASSERT_TRUE(out.ok() && out.value);
  // The time given to submit_frame comes back with the access unit, which lets a caller match
  // output to its frame.
  EXPECT_EQ(out.value->sample_time, 1234);
  EXPECT_TRUE(out.value->clean_point);
  EXPECT_EQ(out.value->bytes, platform::mft::fake::fake_access_unit(false));

  // Dropping the calls made so far leaves the snapshot below with the restart alone.
  api->observed().clear_calls();
  EXPECT_TRUE(restart_encoder(e).is_ok());
  // Flush, end of stream and end of streaming come first, then the types and the two start
  // messages. The GOP is set after the types here, while opening sets it before them, and the
  // device manager is not sent again.
  EXPECT_EQ(api->observed().snapshot(),
            (std::vector<std::string>{
                "ProcessMessage 0x00000000", "ProcessMessage 0x10000002", "ProcessMessage 0x10000001", "SetOutputType",
                "SetInputType", "SetValue 0x0402=120", "ProcessMessage 0x10000000", "ProcessMessage 0x10000003"}));
}

TEST(EncoderRunning, RestartWithRefusedTypeStillBeginsStreaming) {
  auto api = std::make_shared<FakeApi>();
  auto s = script(u"Picky");
  // The fault lets the opening's SetOutputType pass and hits the second one, which the restart
  // makes.
  s->faults.push_back({Step::SetOutputType, platform::E_INVALIDARG, 2});
  auto o = open_with(api, s);
  ASSERT_TRUE(o.answer && o.answer->ok());
  api->observed().clear_calls();
  auto st = restart_encoder(o.answer->value);
  // The restart adds no step label, unlike the opening, so the text is the system's message alone.
  EXPECT_EQ(error_text(st), "The parameter is incorrect. (0x80070057)") << "returned unchanged";
  auto calls = api->observed().snapshot();
  // Guards the index size() - 2 below, which would wrap on a shorter list.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "ProcessMessage 0x10000000");
  EXPECT_EQ(calls.back(), "ProcessMessage 0x10000003");
}

TEST(EncoderRunning, SubmitFailuresComeBackUnchanged) {
  auto api = std::make_shared<FakeApi>();
  auto o = open_with(api, script(u"Good"));
  ASSERT_TRUE(o.answer && o.answer->ok());
  // Set after the opening, so it hits submit_frame once the texture's buffer has been made and
  // before a sample exists.
  api->fail("MFCreateSample", platform::E_OUTOFMEMORY);
  auto st = submit_frame(*api, *o.answer->value.transform, 60, std::make_shared<mft::MemoryNv12Surface>(640, 360), 0);
  EXPECT_EQ(st.code, platform::E_OUTOFMEMORY);
  EXPECT_EQ(st.message, mft::message_for(platform::E_OUTOFMEMORY));
}

}  // namespace
}  // namespace tamarin::media
