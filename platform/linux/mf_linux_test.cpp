// The Linux encoder transforms' contract, call by call.

#include <gtest/gtest.h>

#include "platform/mf.h"
// Both halves of the layer can be used in one file.
#include "platform/mf_devices.h"

namespace platform::mft {
namespace {

// A bitrate of 0 leaves the attribute out altogether. The input types are made this way, and so is
// the output type that must be refused for having no bitrate. Size and rate each pack two 32-bit
// numbers into one 64-bit attribute, with the rate as a fraction over 1.
MediaTypePtr video_type(const Guid& subtype, uint32_t w, uint32_t h, uint32_t fps, uint32_t bitrate) {
  auto t = std::make_shared<PlainMediaType>();
  t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
  t->SetGUID(MF_MT_SUBTYPE, subtype);
  if (bitrate) t->SetUINT32(MF_MT_AVG_BITRATE, bitrate);
  t->SetUINT64(MF_MT_FRAME_SIZE, pack_2x32(w, h));
  t->SetUINT64(MF_MT_FRAME_RATE, pack_2x32(fps, 1));
  t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
  return t;
}

// Wraps a new NV12 surface of the given size in a sample. The pixels are not filled in, as these
// tests look at sizes, times, flags and events and not at the picture.
SamplePtr frame_sample(uint32_t w, uint32_t h, int64_t time) {
  auto api = linux_api(AdapterLuid{1, 0});
  MediaBufferPtr buffer;
  EXPECT_EQ(api->MFCreateDXGISurfaceBuffer(std::make_shared<MemoryNv12Surface>(w, h), 0, false, &buffer), S_OK);
  auto s = std::make_shared<Sample>();
  s->AddBuffer(buffer);
  s->SetSampleTime(time);
  return s;
}

// Takes one event off the queue without waiting and returns its type, or 0 when the queue is
// empty. Reading an event uses it up, so the order of these calls is part of each test.
uint32_t next_event(Transform& t) {
  MediaEventGeneratorPtr g;
  EXPECT_EQ(t.QueryEventGenerator(&g), S_OK);
  MediaEventPtr e;
  HRESULT hr = g->GetEvent(MF_EVENT_FLAG_NO_WAIT, &e);
  if (hr == MF_E_NO_EVENTS_AVAILABLE) return 0;
  uint32_t type = 0;
  e->GetType(&type);
  return type;
}

class LinuxTransform : public ::testing::TestWithParam<Backend> {};

// The steps build on each other: each refused call must leave the transform in a state from which
// the next step still works.
TEST_P(LinuxTransform, ContractStepByStep) {
  TransformPtr t = make_linux_transform(GetParam());
  ASSERT_TRUE(t);
  auto out = video_type(MFVideoFormat_H264, 320, 240, 30, 500'000);
  auto in = video_type(MFVideoFormat_NV12, 320, 240, 30, 0);
  EXPECT_EQ(t->SetOutputType(0, out, 0), MF_E_TRANSFORM_ASYNC_LOCKED) << "locked until unlocked";
  AttributesPtr attrs;
  ASSERT_EQ(t->GetAttributes(&attrs), S_OK);
  // Types are refused until this is set, so every test that streams starts with it.
  ASSERT_EQ(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);

  EXPECT_EQ(t->SetInputType(0, in, 0), MF_E_TRANSFORM_TYPE_NOT_SET) << "the output type comes first";
  // Each of these types has one thing wrong: here the subtype, which is not H.264, and next an odd
  // width, which 4:2:0 chroma cannot halve.
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_NV12, 320, 240, 30, 500'000), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 321, 240, 30, 500'000), 0), MF_E_INVALIDMEDIATYPE);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 320, 240, 30, 0), 0), MF_E_INVALIDMEDIATYPE)
      << "a bitrate is needed";
  auto high_profile = video_type(MFVideoFormat_H264, 320, 240, 30, 500'000);
  high_profile->SetUINT32(MF_MT_MPEG2_PROFILE, 100);
  EXPECT_EQ(t->SetOutputType(0, high_profile, 0), MF_E_INVALIDMEDIATYPE) << "baseline only";
  // The same type was refused while the transform was locked, and is taken now in spite of the
  // refusals in between.
  ASSERT_EQ(t->SetOutputType(0, out, 0), S_OK);
  EXPECT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 640, 480, 30, 0), 0), MF_E_INVALIDMEDIATYPE)
      << "input and output sizes must agree";
  ASSERT_EQ(t->SetInputType(0, in, 0), S_OK);

  EXPECT_EQ(t->ProcessInput(0, frame_sample(320, 240, 0), 0), MF_E_NOTACCEPTING) << "not streaming yet";
  // The refused frame must not have queued an event, and neither must setting the types.
  EXPECT_EQ(next_event(*t), 0u);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  // Starting the stream asks for exactly one frame; the next line checks that no second request
  // follows.
  EXPECT_EQ(next_event(*t), METransformNeedInput);
  EXPECT_EQ(next_event(*t), 0u) << "one frame at a time";

  OutputDataBuffer buf;
  uint32_t status = 0;
  EXPECT_EQ(t->ProcessOutput(0, &buf, 1, &status), MF_E_TRANSFORM_NEED_MORE_INPUT);
  // The refused frame does not use up the request: the next call hands in a frame of the right
  // size with no new event in between.
  EXPECT_EQ(t->ProcessInput(0, frame_sample(640, 480, 0), 0), MF_E_INVALIDMEDIATYPE) << "a frame of another size";
  // An unusual time, so that finding it on the output shows it was carried through and is not a
  // default.
  ASSERT_EQ(t->ProcessInput(0, frame_sample(320, 240, 5555), 0), S_OK);
  EXPECT_EQ(t->ProcessInput(0, frame_sample(320, 240, 0), 0), MF_E_NOTACCEPTING) << "it did not ask again yet";
  EXPECT_EQ(next_event(*t), METransformHaveOutput);
  ASSERT_EQ(t->ProcessOutput(0, &buf, 1, &status), S_OK);
  ASSERT_TRUE(buf.sample);
  int64_t time = 0;
  EXPECT_EQ(buf.sample->GetSampleTime(&time), S_OK);
  EXPECT_EQ(time, 5555);
  // The first picture of a stream must be marked as a keyframe, since a decoder can only start
  // there.
  uint32_t clean = 0;
  EXPECT_EQ(buf.sample->GetUINT32(MFSampleExtension_CleanPoint, &clean), S_OK);
  EXPECT_EQ(clean, 1u);
  EXPECT_EQ(next_event(*t), METransformNeedInput) << "asks for the next frame once the output is taken";

  // A flush drops what is queued; a new stream start asks again.
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr), S_OK);
  // The request was already read above, so this shows that a flush does not ask for a frame by
  // itself.
  EXPECT_EQ(next_event(*t), 0u);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  EXPECT_EQ(next_event(*t), METransformNeedInput);

  // New types while streaming: the next frame opens the library again.
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 640, 480, 30, 500'000), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 640, 480, 30, 0), 0), S_OK);
  // The request read after the restart still stands, so the frame is taken although the types have
  // changed since. No new start message is needed.
  ASSERT_EQ(t->ProcessInput(0, frame_sample(640, 480, 1), 0), S_OK);
  EXPECT_EQ(next_event(*t), METransformHaveOutput);
}

TEST(OpenH264Transform, TheLibraryWritesNothingToStandardError) {
  // Opened as the engine opens it (no frame skipping), the library would warn
  // on every open that it cannot hold the bitrate.
  testing::internal::CaptureStderr();
  // Made after the capture starts, so that anything written while the library is created or opened
  // is caught too.
  TransformPtr t = make_linux_transform(Backend::OpenH264);
  if (!t) {
    // The capture is ended before failing, or standard error would stay redirected for the tests
    // that follow.
    testing::internal::GetCapturedStderr();
    FAIL() << "no OpenH264 transform";
  }
  AttributesPtr attrs;
  // These are EXPECT and not ASSERT because an ASSERT would return from the test with the capture
  // still running.
  EXPECT_EQ(t->GetAttributes(&attrs), S_OK);
  EXPECT_EQ(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 320, 240, 30, 500'000), 0), S_OK);
  EXPECT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 320, 240, 30, 0), 0), S_OK);
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  EXPECT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  EXPECT_EQ(next_event(*t), METransformNeedInput);
  // The results are kept and checked only once the capture has ended.
  const HRESULT in = t->ProcessInput(0, frame_sample(320, 240, 0), 0);
  OutputDataBuffer buf;
  uint32_t status = 0;
  const HRESULT out = t->ProcessOutput(0, &buf, 1, &status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(in, S_OK);
  EXPECT_EQ(out, S_OK);
}

// Neither the unlock nor any type is set here: the codec settings must answer on a transform that
// has just been made.
TEST_P(LinuxTransform, CodecSettings) {
  TransformPtr t = make_linux_transform(GetParam());
  CodecApiPtr c;
  ASSERT_EQ(t->QueryCodecApi(&c), S_OK);
  // Refusing 2 and taking 0 shows that the setting is known and its value is checked.
  EXPECT_EQ(c->SetValue(CODECAPI_AVEncMPVDefaultBPictureCount, Variant::ui4(2)), E_INVALIDARG) << "no B-frames";
  EXPECT_EQ(c->SetValue(CODECAPI_AVEncMPVDefaultBPictureCount, Variant::ui4(0)), S_OK);
  EXPECT_EQ(c->SetValue(CODECAPI_AVLowLatencyMode, Variant::ui4(1)), E_INVALIDARG) << "a VT_BOOL setting";
  EXPECT_EQ(c->SetValue(CODECAPI_AVLowLatencyMode, Variant::boolean(true)), S_OK);
  EXPECT_EQ(c->SetValue(CODECAPI_AVEncMPVGOPSize, Variant::ui4(120)), S_OK);
  // Read back to show that the value was stored and not merely accepted.
  Variant v;
  EXPECT_EQ(c->GetValue(CODECAPI_AVEncMPVGOPSize, &v), S_OK);
  EXPECT_EQ(v.value, 120u);
  const bool has_preset = GetParam() == Backend::X264;
  // One line checks both backends: the read must succeed for x264 and fail for OpenH264.
  EXPECT_EQ(c->GetValue(CODECAPI_AVEncCommonQualityVsSpeed, &v) == S_OK, has_preset);
  if (has_preset) {
    EXPECT_EQ(v.value, 75u) << "opens at the quality preset";
  }
  // Must be readable although this test never set it.
  EXPECT_EQ(c->GetValue(CODECAPI_AVEncCommonMaxBitRate, &v), S_OK);
}

// Drives one frame through a streaming transform; the output's clean-point flag.
bool encode_one(Transform& t, uint32_t w, uint32_t h, int64_t time) {
  // Drains every waiting event, so the caller may or may not have read the request for input
  // already. The transform must be streaming and ready for a frame, or the next step fails.
  while (next_event(t) != 0) {
  }
  EXPECT_EQ(t.ProcessInput(0, frame_sample(w, h, time), 0), S_OK);
  EXPECT_EQ(next_event(t), METransformHaveOutput);
  OutputDataBuffer buf;
  uint32_t status = 0;
  EXPECT_EQ(t.ProcessOutput(0, &buf, 1, &status), S_OK);
  uint32_t clean = 0;
  // If the sample or its flag is missing, `clean` stays 0 and the picture counts as no keyframe.
  if (buf.sample) buf.sample->GetUINT32(MFSampleExtension_CleanPoint, &clean);
  return clean != 0;
}

// A new shape is checked by the library when its output type is set: a shape
// it will not take is refused there, as a picture the encoder will not take,
// and the previous types go back in and encode again.
TEST(OpenH264Transform, AShapeTheLibraryRefusesIsRefusedWhenItsTypeIsSet) {
  TransformPtr t = make_linux_transform(Backend::OpenH264);
  AttributesPtr attrs;
  ASSERT_EQ(t->GetAttributes(&attrs), S_OK);
  ASSERT_EQ(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 320, 240, 60, 1'000'000), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 320, 240, 60, 0), 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  ASSERT_EQ(next_event(*t), METransformNeedInput);
  // Encodes at the old shape first, so the new type arrives at a transform that has already been
  // used. The output is never fetched; the flush below has to cope with it.
  ASSERT_EQ(t->ProcessInput(0, frame_sample(320, 240, 0), 0), S_OK);
  // The tune step's sequence for a new shape. 5120x2880 is more macroblocks
  // than the library encodes; the types read well.
  t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
  // 5120x2880 is 320 * 180 = 57600 macroblocks of 16x16. The size is even and the other attributes
  // are ordinary, so only the library's own limit can refuse it.
  EXPECT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 5120, 2880, 60, 8'000'000), 0), MF_E_INVALIDMEDIATYPE);
  // The error is the one for sizes that disagree, not the one for an output type that was never
  // set, so the earlier output type must still be in force.
  EXPECT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 5120, 2880, 60, 0), 0), MF_E_INVALIDMEDIATYPE)
      << "the refused shape was not taken";
  // The put-back, then streaming again at the previous shape.
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 320, 240, 60, 1'000'000), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 320, 240, 60, 0), 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  // The put-back must give a working encoder, and its first picture must not depend on any from
  // before the change.
  EXPECT_TRUE(encode_one(*t, 320, 240, 1)) << "the reopened encoder starts with a keyframe";
  // A second keyframe here would mean that the encoder had been opened again between the two
  // pictures.
  EXPECT_FALSE(encode_one(*t, 320, 240, 2));
}

// Keyframes are the evidence in this test: a reopened encoder has to start with one, so a picture
// without one shows that the same encoder carried on.
TEST_P(LinuxTransform, BitrateAndPresetChangeInPlaceANewSizeReopens) {
  TransformPtr t = make_linux_transform(GetParam());
  AttributesPtr attrs;
  ASSERT_EQ(t->GetAttributes(&attrs), S_OK);
  ASSERT_EQ(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 320, 240, 60, 2'000'000), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 320, 240, 60, 0), 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  EXPECT_TRUE(encode_one(*t, 320, 240, 0)) << "the first picture is a keyframe";
  // Sets the baseline: with nothing changed, the second picture is not a keyframe.
  EXPECT_FALSE(encode_one(*t, 320, 240, 1));
  CodecApiPtr c;
  ASSERT_EQ(t->QueryCodecApi(&c), S_OK);
  // Both rates change between two pictures while streaming, with no flush, no new types and no
  // start message.
  ASSERT_EQ(c->SetValue(CODECAPI_AVEncCommonMeanBitRate, Variant::ui4(600'000)), S_OK);
  ASSERT_EQ(c->SetValue(CODECAPI_AVEncCommonMaxBitRate, Variant::ui4(750'000)), S_OK);
  EXPECT_FALSE(encode_one(*t, 320, 240, 2)) << "no reopen for a bitrate: the group of pictures goes on";
  Variant v;
  ASSERT_EQ(c->GetValue(CODECAPI_AVEncCommonMeanBitRate, &v), S_OK);
  EXPECT_EQ(v.value, 600'000u);
  if (GetParam() == Backend::X264) {
    // The order moves to a faster preset, then a better one, then back to the middle, so changes
    // in both directions are covered. OpenH264 is left out as it has no such setting.
    for (uint32_t q : {25u, 75u, 50u}) {
      ASSERT_EQ(c->SetValue(CODECAPI_AVEncCommonQualityVsSpeed, Variant::ui4(q)), S_OK) << q;
      EXPECT_FALSE(encode_one(*t, 320, 240, 3 + q)) << "no reopen for a preset";
    }
  }
  // A new size (the tune step's sequence): flush, end, new types, stream again.
  t->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, nullptr);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, nullptr);
  t->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, nullptr);
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 160, 120, 30, 300'000), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 160, 120, 30, 0), 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  // The new size applies to frames at once. The refusal must leave the request open, since the
  // next line feeds a frame of the right size.
  EXPECT_EQ(t->ProcessInput(0, frame_sample(320, 240, 9), 0), MF_E_INVALIDMEDIATYPE) << "an old-size frame";
  EXPECT_TRUE(encode_one(*t, 160, 120, 10)) << "the reopened encoder starts with a keyframe";
}

// The transform hands its output samples out again, but only once nobody
// holds them: bytes a caller still holds never change under it.
TEST_P(LinuxTransform, OutputSamplesComeBackOnlyWhenReleased) {
  TransformPtr t = make_linux_transform(GetParam());
  ASSERT_TRUE(t);
  AttributesPtr attrs;
  ASSERT_EQ(t->GetAttributes(&attrs), S_OK);
  ASSERT_EQ(attrs->SetUINT32(MF_TRANSFORM_ASYNC_UNLOCK, 1), S_OK);
  ASSERT_EQ(t->SetOutputType(0, video_type(MFVideoFormat_H264, 320, 240, 30, 500'000), 0), S_OK);
  ASSERT_EQ(t->SetInputType(0, video_type(MFVideoFormat_NV12, 320, 240, 30, 0), 0), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, nullptr), S_OK);
  ASSERT_EQ(t->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, nullptr), S_OK);
  // Copies the bytes while the buffer is locked, so the copy stays valid for comparing after the
  // unlock and after the sample has been reused.
  auto bytes_of = [](const SamplePtr& s) {
    MediaBufferPtr b;
    EXPECT_EQ(s->ConvertToContiguousBuffer(&b), S_OK);
    uint8_t* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(b->Lock(&data, nullptr, &len), S_OK);
    std::vector<uint8_t> v(data, data + len);
    b->Unlock();
    return v;
  };
  // Stricter than `encode_one`: it expects exactly one request before the frame and one output
  // after it. The first request comes from the start of the stream, each later one from taking the
  // previous output.
  auto encode = [&](int64_t time) {
    EXPECT_EQ(next_event(*t), METransformNeedInput);
    EXPECT_EQ(t->ProcessInput(0, frame_sample(320, 240, time), 0), S_OK);
    EXPECT_EQ(next_event(*t), METransformHaveOutput);
    OutputDataBuffer buf;
    uint32_t status = 0;
    EXPECT_EQ(t->ProcessOutput(0, &buf, 1, &status), S_OK);
    return buf.sample;
  };
  auto clean_point = [](const SamplePtr& s) {
    uint32_t v = 0;
    EXPECT_EQ(s->GetUINT32(MFSampleExtension_CleanPoint, &v), S_OK);
    return v;
  };
  auto time_of = [](const SamplePtr& s) {
    int64_t v = 0;
    EXPECT_EQ(s->GetSampleTime(&v), S_OK);
    return v;
  };

  // `held` keeps the samples alive, `copies` has their bytes as first seen, and `seen` has bare
  // addresses that are only compared and still serve after `held` is cleared.
  std::vector<SamplePtr> held;
  std::vector<std::vector<uint8_t>> copies;
  std::vector<const Sample*> seen;
  // All five outputs are held at once, so none of them may be handed out a second time.
  for (int64_t n = 0; n < 5; ++n) {
    held.push_back(encode(1000 + n));
    ASSERT_TRUE(held.back());
    copies.push_back(bytes_of(held.back()));
    seen.push_back(held.back().get());
  }
  // Runs after all five encodes, so a later picture written over an earlier output would show up
  // here.
  for (size_t n = 0; n < held.size(); ++n) {
    EXPECT_EQ(bytes_of(held[n]), copies[n]) << "output " << n << " changed while held";
    EXPECT_EQ(time_of(held[n]), 1000 + int64_t(n));
    for (size_t m = 0; m < n; ++m) EXPECT_NE(seen[n], seen[m]) << "a held sample was handed out again";
  }
  // Output 0 carries the keyframe flag, which matters below: if its sample comes back, the flag
  // must have been replaced.
  EXPECT_EQ(clean_point(held[0]), 1u);

  // A sample whose buffer is still held elsewhere is not handed out again either.
  MediaBufferPtr kept;
  ASSERT_EQ(held[1]->GetBufferByIndex(0, &kept), S_OK);
  // Lets go of all the samples. Sample 1 now has no holder in the test, but its buffer is still
  // held through `kept`.
  held.clear();
  // Each sample is released at the end of its round, so the transform is free to reuse it for the
  // next one.
  for (int64_t n = 0; n < 4; ++n) {
    SamplePtr s = encode(2000 + n);
    ASSERT_TRUE(s);
    // The time, the flag and the bytes must all belong to the new picture, whether the sample is
    // new or reused.
    EXPECT_EQ(time_of(s), 2000 + n);
    EXPECT_EQ(clean_point(s), 0u) << "a reused sample carries this output's flag";
    EXPECT_FALSE(bytes_of(s).empty());
    // Handing out sample 1 would mean writing into the buffer that `kept` still refers to.
    EXPECT_NE(s.get(), seen[1]);
  }
  uint8_t* data = nullptr;
  size_t len = 0;
  ASSERT_EQ(kept->Lock(&data, nullptr, &len), S_OK);
  // Compared with the copy from the first round: four more pictures must not have changed the held
  // buffer.
  EXPECT_EQ(std::vector<uint8_t>(data, data + len), copies[1]);
  kept->Unlock();
}

// Runs each LinuxTransform test once per backend. The lambda names the runs, and GoogleTest allows
// only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Backends, LinuxTransform, ::testing::Values(Backend::X264, Backend::OpenH264),
                         [](const auto& i) { return std::string(i.param == Backend::X264 ? "x264" : "OpenH264"); });

TEST(LinuxEncoderList, ScopedToTheAdapterAndSorted) {
  // The low part is 0x77 and the high part 1, two different values, so swapping the halves would
  // be noticed.
  auto api = linux_api(AdapterLuid{0x77, 1});
  const RegisterTypeInfo h264{MFMediaType_Video, MFVideoFormat_H264};
  std::vector<ActivatePtr> list;
  ASSERT_EQ(api->MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER, nullptr,
                           &h264, &list),
            S_OK);
  // One entry for each encoding library.
  ASSERT_EQ(list.size(), 2u);
  Guid first;
  list[0]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &first);
  EXPECT_EQ(first, CLSID_X264EncoderTransform);
  uint64_t luid = 0;
  list[0]->GetUINT64(MFT_ENUM_ADAPTER_LUID, &luid);
  // The high part goes in the upper 32 bits, which gives 0x100000077.
  EXPECT_EQ(luid, (uint64_t(1) << 32) | 0x77);

  AttributesPtr scope;
  api->MFCreateAttributes(&scope, 1);
  // The same LUID as bytes, low part first and each part little-endian. `other` differs in the
  // lowest byte alone, so the match has to compare the value and not just find the attribute.
  const uint8_t mine[8] = {0x77, 0, 0, 0, 1, 0, 0, 0}, other[8] = {0x78, 0, 0, 0, 1, 0, 0, 0};
  scope->SetBlob(MFT_ENUM_ADAPTER_LUID, mine, 8);
  ASSERT_EQ(api->MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE, nullptr, &h264, scope, &list), S_OK);
  // `list` still held two entries from the first call, so a size of 2 also shows that the call
  // replaces the list and does not append to it.
  ASSERT_EQ(list.size(), 2u);
  list[0]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &first);
  EXPECT_EQ(first, CLSID_X264EncoderTransform);
  list[1]->GetGUID(MFT_TRANSFORM_CLSID_Attribute, &first);
  EXPECT_EQ(first, CLSID_OpenH264EncoderTransform);
  scope->SetBlob(MFT_ENUM_ADAPTER_LUID, other, 8);
  ASSERT_EQ(api->MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE, nullptr, &h264, scope, &list), S_OK);
  // An adapter with no encoders is no error: the call succeeds and empties the list.
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace platform::mft
