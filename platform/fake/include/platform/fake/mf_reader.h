#pragma once
// A scripted capture device for tests: its native media types, the type the
// reader reports after the output type is set, the answers of successive
// ReadSample calls, and failures at any call (optionally after letting the
// first k calls through).
//
//   auto cam = std::make_shared<fake::ReaderScript>();
//   cam->native_types = {fake::video_mode_type(1920, 1080, 30, 1)};
//   cam->reads.push_back(fake::ScriptedRead::frame(1920, 1080, 0x40));
//   cam->fail(fake::ReaderCall::SetStreamSelection, E_FAIL);
//   auto activate = fake::make_fake_camera(cam);  // or FakeDevice::camera
//
// The script is shared with the objects it made; tests read the recordings
// after the reader thread has ended (a mutex guards them meanwhile).

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/mf_reader.h"

namespace platform::fake {

enum class ReaderCall {
  ActivateObject,
  CreateAttributes,
  CreateSourceReader,
  GetNativeMediaType,
  SetCurrentMediaType,
  CreateMediaType,
  GetCurrentMediaType,
  SetStreamSelection,
  ReadSample,
  ConvertToContiguousBuffer,
  Lock,
  Lock2D,
};

struct ReaderFault {
  ReaderCall call{};
  HRESULT code = E_FAIL;     // what the call answers
  bool null_object = false;  // answer S_OK and hand back nothing
  int skip = 0;              // let this many matching calls through first
  int times = -1;            // then hit this many times (-1: every time)
};

// One answer of ReadSample.
struct ScriptedRead {
  enum class Kind { Frame, NoSample, EndOfStream, Fail };
  Kind kind = Kind::Frame;
  HRESULT code = E_FAIL;  // Fail
  // Frame: the buffer's bytes. With two_d, lock_2d answers the byte at
  // scanline_offset as the top row and `pitch` as the step.
  std::vector<uint8_t> bytes;
  bool two_d = true;
  size_t scanline_offset = 0;
  int32_t pitch = 0;
  std::optional<uint32_t> current_length;  // Lock's current length (default: all bytes)
  int64_t timestamp = 0;
  uint32_t extra_flags = 0;  // stream flags besides the end of stream

  // A top-down BGRX picture with every byte `fill`, offering 2-D access.
  static ScriptedRead frame(uint32_t width, uint32_t height, uint8_t fill);
  // A picture whose row r (top row 0) has every byte r, stored bottom-up in
  // memory (2-D access with a negative pitch).
  static ScriptedRead bottom_up_rows(uint32_t width, uint32_t height);
  // A picture without 2-D access, `length` bytes long (each byte `fill`).
  static ScriptedRead flat(size_t length, uint8_t fill);
  static ScriptedRead no_sample();
  static ScriptedRead end_of_stream();
  static ScriptedRead fail(HRESULT code);
};

struct ReaderScript {
  // Native types in the device's order; a null entry answers S_OK without a type.
  std::vector<std::shared_ptr<mf::MediaType>> native_types;
  // What GetCurrentMediaType answers; when null, the chosen native type's size
  // and rate with subtype RGB32 and a stride of width x 4 (negated when
  // bottom_up).
  std::shared_ptr<mf::MediaType> current_type;
  bool bottom_up = false;
  std::deque<ScriptedRead> reads;
  // What ReadSample answers once `reads` is used up: the end of the stream, or
  // (when false) success without a sample.
  bool end_when_empty = true;

  std::vector<ReaderFault> faults;
  void fail(ReaderCall call, HRESULT code = E_FAIL, int skip = 0, int times = -1);

  // Recordings.
  std::mutex mu;
  std::vector<mf::MediaType> set_types;         // every type passed to SetCurrentMediaType, in order
  std::optional<uint32_t> advanced_processing;  // the reader attribute, when given
  bool stream_selected = false;
  int native_type_calls = 0;
  int reads_made = 0;
  int locks = 0, unlocks = 0;  // Lock and Lock2D against Unlock and Unlock2D
  int live_sources = 0, live_readers = 0, source_shutdowns = 0;

  // Used by the fake objects: the fault for this call, if one applies now.
  std::optional<ReaderFault> check(ReaderCall call);

 private:
  std::vector<int> seen_;
};

// A native type: RGB32 video of this size and rate.
std::shared_ptr<mf::MediaType> video_mode_type(uint32_t width, uint32_t height, uint32_t rate_numerator,
                                               uint32_t rate_denominator);

// An activation object for a scripted camera.
std::shared_ptr<mf::Activate> make_fake_camera(std::shared_ptr<ReaderScript> script);

// The reader API whose free calls (attributes, reader, media type) follow the
// script's faults.
class FakeReaderApi final : public mf::ReaderApi {
 public:
  explicit FakeReaderApi(std::shared_ptr<ReaderScript> script) : script_(std::move(script)) {}
  Outcome<std::shared_ptr<mf::ReaderAttributes>> create_attributes(uint32_t initial_size) override;
  Outcome<std::shared_ptr<mf::SourceReader>> create_source_reader_from_media_source(
      const std::shared_ptr<mf::MediaSource>& source, const mf::ReaderAttributes* attributes) override;
  Outcome<std::shared_ptr<mf::MediaType>> create_media_type() override;

 private:
  std::shared_ptr<ReaderScript> script_;
};

}  // namespace platform::fake
