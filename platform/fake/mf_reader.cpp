/*
 * Plays a camera and its source reader from a shared ReaderScript, down to the bytes of each
 * frame. The activation object makes a media source, the source makes readers, and each read on
 * the video stream takes the next entry off the script's queue; a frame entry travels on through a
 * sample to a buffer that can be locked flat or by rows. Counts are kept in the script under its
 * mutex, and its check method decides whether a call must fail. That method locks the mutex
 * itself, so callers ask it outside their own locked sections.
 */
#include "platform/fake/mf_reader.h"

#include <cstring>

namespace platform::fake {

namespace {

constexpr const char* kNoMoreTypes = "There are no more media types.";

Hr fault_status(const ReaderFault& f) { return Hr(f.code, "scripted failure"); }

// The stream can be named by the symbolic id or by its plain index 0.
bool is_video_stream(uint32_t stream) { return stream == mf::MF_SOURCE_READER_FIRST_VIDEO_STREAM || stream == 0; }

class FakeBuffer final : public mf::MediaBuffer, public mf::Buffer2D, public std::enable_shared_from_this<FakeBuffer> {
 public:
  FakeBuffer(std::shared_ptr<ReaderScript> s, ScriptedRead r) : s_(std::move(s)), r_(std::move(r)) {}
  // The script may set current_length apart from the real size, while max_length still reports the
  // size of the bytes held. The pointer stays valid as long as this buffer lives, since the buffer
  // owns its copy.
  Hr lock(uint8_t** data, uint32_t* max_length, uint32_t* current_length) override {
    if (auto f = s_->check(ReaderCall::Lock)) return fault_status(*f);
    std::lock_guard lock(s_->mu);
    // Counted only on success and shared with lock_2d, so locks equals unlocks once each
    // successful lock of either kind has been undone.
    ++s_->locks;
    *data = r_.bytes.data();
    *max_length = uint32_t(r_.bytes.size());
    *current_length = r_.current_length.value_or(uint32_t(r_.bytes.size()));
    return Hr();
  }
  Hr unlock() override {
    std::lock_guard lock(s_->mu);
    ++s_->unlocks;
    return Hr();
  }
  std::shared_ptr<mf::Buffer2D> query_2d() override {
    // Null tells the caller that there is no 2D access and that it must use lock instead.
    if (!r_.two_d) return nullptr;
    return std::shared_ptr<mf::Buffer2D>(shared_from_this(), static_cast<mf::Buffer2D*>(this));
  }
  Hr lock_2d(uint8_t** scanline0, int32_t* pitch) override {
    if (auto f = s_->check(ReaderCall::Lock2D)) return fault_status(*f);
    std::lock_guard lock(s_->mu);
    ++s_->locks;
    *scanline0 = r_.bytes.data() + r_.scanline_offset;
    *pitch = r_.pitch;
    return Hr();
  }
  Hr unlock_2d() override { return unlock(); }

 private:
  std::shared_ptr<ReaderScript> s_;
  ScriptedRead r_;
};

class FakeSample final : public mf::Sample {
 public:
  FakeSample(std::shared_ptr<ReaderScript> s, ScriptedRead r) : s_(std::move(s)), r_(std::move(r)) {}
  Outcome<std::shared_ptr<mf::MediaBuffer>> convert_to_contiguous_buffer() override {
    if (auto f = s_->check(ReaderCall::ConvertToContiguousBuffer)) {
      // A null_object fault is tested first: it reports success without an object, and its code is
      // ignored.
      if (f->null_object) return {Hr(), nullptr};
      return {fault_status(*f), nullptr};
    }
    // Copies the frame, so each conversion gives an independent buffer; bytes changed in one do
    // not show in the next.
    return {Hr(), std::make_shared<FakeBuffer>(s_, r_)};
  }
  Outcome<int64_t> get_sample_time() override { return {Hr(), r_.timestamp}; }

 private:
  std::shared_ptr<ReaderScript> s_;
  ScriptedRead r_;
};

class FakeReader final : public mf::SourceReader {
 public:
  FakeReader(std::shared_ptr<ReaderScript> s, std::shared_ptr<mf::MediaSource> source)
      : s_(std::move(s)), source_(std::move(source)) {
    std::lock_guard lock(s_->mu);
    ++s_->live_readers;
  }
  ~FakeReader() override {
    std::lock_guard lock(s_->mu);
    --s_->live_readers;
  }

  Outcome<std::shared_ptr<mf::MediaType>> get_native_media_type(uint32_t stream, uint32_t index) override {
    {
      std::lock_guard lock(s_->mu);
      // Counted before any check, so failed queries and the one past the end are included.
      ++s_->native_type_calls;
    }
    if (!is_video_stream(stream)) return {Hr(mf::MF_E_INVALIDSTREAMNUMBER, "bad stream"), nullptr};
    if (auto f = s_->check(ReaderCall::GetNativeMediaType)) {
      if (f->null_object) return {Hr(), nullptr};
      return {fault_status(*f), nullptr};
    }
    // The caller finds the end by running into it: with two types scripted, indexes 0 and 1 answer
    // and 2 gives MF_E_NO_MORE_TYPES. An empty entry inside the list is a success with a null
    // type.
    if (index >= s_->native_types.size()) return {Hr(mf::MF_E_NO_MORE_TYPES, kNoMoreTypes), nullptr};
    const auto& t = s_->native_types[index];
    if (!t) return {Hr(), nullptr};
    return {Hr(), std::make_shared<mf::MediaType>(*t)};
  }

  Hr set_current_media_type(uint32_t stream, const mf::MediaType& type) override {
    if (!is_video_stream(stream)) return Hr(mf::MF_E_INVALIDSTREAMNUMBER, "bad stream");
    if (auto f = s_->check(ReaderCall::SetCurrentMediaType)) return fault_status(*f);
    std::lock_guard lock(s_->mu);
    s_->set_types.push_back(type);
    // Only a type with a frame size becomes the mode that get_current_media_type describes. One
    // without it is recorded, but the earlier mode stays in force.
    if (type.has(mf::MediaKey::FrameSize)) native_ = type;
    return Hr();
  }

  Outcome<std::shared_ptr<mf::MediaType>> get_current_media_type(uint32_t stream) override {
    if (!is_video_stream(stream)) return {Hr(mf::MF_E_INVALIDSTREAMNUMBER, "bad stream"), nullptr};
    if (auto f = s_->check(ReaderCall::GetCurrentMediaType)) {
      if (f->null_object) return {Hr(), nullptr};
      return {fault_status(*f), nullptr};
    }
    // A scripted type outranks the mode that was set. Without one, the answer is RGB32 with the
    // size and rate of the last mode, or with neither if no mode was set.
    if (s_->current_type) return {Hr(), std::make_shared<mf::MediaType>(*s_->current_type)};
    auto t = std::make_shared<mf::MediaType>();
    // The in-memory type's setters cannot fail.
    (void)t->set_uint32(mf::MediaKey::MajorType, mf::MFMediaType_Video);
    (void)t->set_uint32(mf::MediaKey::Subtype, mf::MFVideoFormat_RGB32);
    if (native_) {
      auto size = native_->get_uint64(mf::MediaKey::FrameSize);
      auto rate = native_->get_uint64(mf::MediaKey::FrameRate);
      if (size.ok()) {
        (void)t->set_uint64(mf::MediaKey::FrameSize, size.value);
        // The width is the high half of the frame size, at 4 bytes a pixel: 640x480 gives 2560, or
        // -2560 for bottom-up. The attribute is unsigned, so whoever reads it must cast it back to
        // a signed value.
        int32_t stride = int32_t(uint32_t(size.value >> 32) * 4);
        (void)t->set_uint32(mf::MediaKey::DefaultStride, uint32_t(s_->bottom_up ? -stride : stride));
      }
      if (rate.ok()) (void)t->set_uint64(mf::MediaKey::FrameRate, rate.value);
    }
    return {Hr(), t};
  }

  Hr set_stream_selection(uint32_t stream, bool selected) override {
    if (!is_video_stream(stream)) return Hr(mf::MF_E_INVALIDSTREAMNUMBER, "bad stream");
    if (auto f = s_->check(ReaderCall::SetStreamSelection)) return fault_status(*f);
    std::lock_guard lock(s_->mu);
    s_->stream_selected = selected;
    return Hr();
  }

  mf::ReadResult read_sample(uint32_t stream, uint32_t) override {
    mf::ReadResult r;
    r.actual_stream = 0;
    if (!is_video_stream(stream)) {
      r.status = Hr(mf::MF_E_INVALIDSTREAMNUMBER, "bad stream");
      return r;
    }
    ScriptedRead next;
    {
      std::lock_guard lock(s_->mu);
      ++s_->reads_made;
      if (s_->reads.empty()) {
        // An empty queue gives the same answer on each further read, so a test need not script the
        // tail.
        next = s_->end_when_empty ? ScriptedRead::end_of_stream() : ScriptedRead::no_sample();
      } else {
        next = std::move(s_->reads.front());
        s_->reads.pop_front();
      }
    }
    // Asked after the entry was taken, so a failed read uses up its frame: with frames A and B and
    // a fault on the first read, the second read returns B.
    if (auto f = s_->check(ReaderCall::ReadSample)) {
      r.status = fault_status(*f);
      return r;
    }
    // Set for all kinds, failures included, and read before the Frame case moves the entry away.
    r.stream_flags = next.extra_flags;
    r.timestamp = next.timestamp;
    switch (next.kind) {
      case ScriptedRead::Kind::Fail:
        r.status = Hr(next.code, "scripted read failure");
        break;
      case ScriptedRead::Kind::EndOfStream:
        r.stream_flags |= mf::MF_SOURCE_READERF_ENDOFSTREAM;
        break;
      case ScriptedRead::Kind::NoSample:
        break;
      case ScriptedRead::Kind::Frame:
        r.sample = std::make_shared<FakeSample>(s_, std::move(next));
        break;
    }
    return r;
  }

 private:
  std::shared_ptr<ReaderScript> s_;
  // Keeps the source alive for as long as the reader exists.
  std::shared_ptr<mf::MediaSource> source_;
  std::optional<mf::MediaType> native_;
};

class FakeSource final : public mf::MediaSource, public std::enable_shared_from_this<FakeSource> {
 public:
  explicit FakeSource(std::shared_ptr<ReaderScript> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->live_sources;
  }
  ~FakeSource() override {
    std::lock_guard lock(s_->mu);
    --s_->live_sources;
  }
  Outcome<std::shared_ptr<mf::SourceReader>> create_reader(const mf::ReaderAttributes* attributes) override {
    if (attributes) {
      auto v = attributes->get_uint32(mf::ReaderKey::EnableAdvancedVideoProcessing);
      std::lock_guard lock(s_->mu);
      // An attribute that is missing leaves the recorded value as it was.
      if (v.ok()) s_->advanced_processing = v.value;
    }
    return {Hr(), std::make_shared<FakeReader>(s_, shared_from_this())};
  }
  Hr shutdown() override {
    std::lock_guard lock(s_->mu);
    ++s_->source_shutdowns;
    return Hr();
  }

 private:
  std::shared_ptr<ReaderScript> s_;
};

class FakeCamera final : public mf::Activate {
 public:
  explicit FakeCamera(std::shared_ptr<ReaderScript> s) : s_(std::move(s)) {}
  Outcome<std::string> get_allocated_string(mf::DeviceAttribute) override {
    return {Hr(mf::MF_E_ATTRIBUTENOTFOUND, "The requested attribute was not found."), {}};
  }
  Hr shutdown_object() override {
    // A second call finds no source and so does not raise source_shutdowns again.
    if (source_) (void)source_->shutdown();  // the source is let go whatever its shutdown answers
    source_.reset();
    return Hr();
  }
  Outcome<std::shared_ptr<mf::MediaSource>> activate_object() override {
    if (auto f = s_->check(ReaderCall::ActivateObject)) {
      if (f->null_object) return {Hr(), nullptr};
      return {fault_status(*f), nullptr};
    }
    // Repeated activation returns the same source until shutdown_object drops it; the next
    // activation then makes a new one.
    if (!source_) source_ = std::make_shared<FakeSource>(s_);
    return {Hr(), source_};
  }

 private:
  std::shared_ptr<ReaderScript> s_;
  std::shared_ptr<mf::MediaSource> source_;
};

}  // namespace

ScriptedRead ScriptedRead::frame(uint32_t width, uint32_t height, uint8_t fill) {
  ScriptedRead r;
  // Rows are packed without padding: 640x480 takes 1228800 bytes with a pitch of 2560. The cast
  // comes first so that the product is computed in size_t.
  r.bytes.assign(size_t(width) * height * 4, fill);
  r.pitch = int32_t(width * 4);
  return r;
}

// Height must be at least 1, as height - 1 is unsigned. For 2x3 a row has 8 bytes and picture row
// 0 starts at byte 16, so scanline_offset is 16 and pitch is -8: stepping by pitch visits 16, 8
// and 0, whose bytes hold 0, 1 and 2. The fill values repeat after 256 rows.
ScriptedRead ScriptedRead::bottom_up_rows(uint32_t width, uint32_t height) {
  ScriptedRead r;
  const size_t row = size_t(width) * 4;
  r.bytes.resize(row * height);
  for (uint32_t y = 0; y < height; ++y)  // memory row m holds picture row height - 1 - m
    std::memset(r.bytes.data() + size_t(height - 1 - y) * row, int(y & 0xFF), row);
  r.scanline_offset = row * (height - 1);
  r.pitch = -int32_t(row);
  return r;
}

ScriptedRead ScriptedRead::flat(size_t length, uint8_t fill) {
  ScriptedRead r;
  r.bytes.assign(length, fill);
  // Makes query_2d answer null, which leaves lock as the way in. The length is free, so it need
  // not match a whole picture.
  r.two_d = false;
  return r;
}

ScriptedRead ScriptedRead::no_sample() {
  ScriptedRead r;
  r.kind = Kind::NoSample;
  return r;
}

ScriptedRead ScriptedRead::end_of_stream() {
  ScriptedRead r;
  r.kind = Kind::EndOfStream;
  return r;
}

ScriptedRead ScriptedRead::fail(HRESULT code) {
  ScriptedRead r;
  r.kind = Kind::Fail;
  r.code = code;
  return r;
}

void ReaderScript::fail(ReaderCall call, HRESULT code, int skip, int times) {
  std::lock_guard lock(mu);
  // Plans a failure with a code; a fault that hands back a null object has to be put into faults
  // directly.
  faults.push_back({call, code, false, skip, times});
}

std::optional<ReaderFault> ReaderScript::check(ReaderCall call) {
  std::lock_guard lock(mu);
  // seen_ runs parallel to faults by index, so faults may be appended during a test, but removing
  // or reordering them would pair the counts with the wrong entries.
  seen_.resize(faults.size(), 0);
  for (size_t i = 0; i < faults.size(); ++i) {
    const ReaderFault& f = faults[i];
    if (f.call != call) continue;
    // Matching calls are numbered from 0: with skip 1 and times 2, call 0 passes, calls 1 and 2
    // are hit and call 3 passes. A negative times has no end.
    const int n = seen_[i]++;
    if (n < f.skip) continue;
    if (f.times >= 0 && n >= f.skip + f.times) continue;
    // Returns a copy, usable after the lock is gone. Later faults for the same call are not
    // reached and do not count it.
    return f;
  }
  return std::nullopt;
}

std::shared_ptr<mf::MediaType> video_mode_type(uint32_t width, uint32_t height, uint32_t rate_numerator,
                                               uint32_t rate_denominator) {
  return mf::make_video_type(mf::MFVideoFormat_RGB32, width, height, rate_numerator, rate_denominator);
}

std::shared_ptr<mf::Activate> make_fake_camera(std::shared_ptr<ReaderScript> script) {
  return std::make_shared<FakeCamera>(std::move(script));
}

// This and the two calls below consult the script first and otherwise leave the work to ReaderApi.
Outcome<std::shared_ptr<mf::ReaderAttributes>> FakeReaderApi::create_attributes(uint32_t initial_size) {
  if (auto f = script_->check(ReaderCall::CreateAttributes)) {
    if (f->null_object) return {Hr(), nullptr};
    return {fault_status(*f), nullptr};
  }
  return ReaderApi::create_attributes(initial_size);
}

Outcome<std::shared_ptr<mf::SourceReader>> FakeReaderApi::create_source_reader_from_media_source(
    const std::shared_ptr<mf::MediaSource>& source, const mf::ReaderAttributes* attributes) {
  if (auto f = script_->check(ReaderCall::CreateSourceReader)) {
    if (f->null_object) return {Hr(), nullptr};
    return {fault_status(*f), nullptr};
  }
  return ReaderApi::create_source_reader_from_media_source(source, attributes);
}

Outcome<std::shared_ptr<mf::MediaType>> FakeReaderApi::create_media_type() {
  if (auto f = script_->check(ReaderCall::CreateMediaType)) {
    if (f->null_object) return {Hr(), nullptr};
    return {fault_status(*f), nullptr};
  }
  return ReaderApi::create_media_type();
}

}  // namespace platform::fake
