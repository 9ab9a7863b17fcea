// The scriptable encoder double.

#include <algorithm>
#include <deque>
#include <functional>
#include <stdexcept>
#include <thread>

#include "platform/fake/mf.h"

namespace platform::mft::fake {

const char* step_name(Step s) {
  switch (s) {
    case Step::ActivateObject:
      return "ActivateObject";
    case Step::GetAttributes:
      return "GetAttributes";
    case Step::AsyncUnlock:
      return "AsyncUnlock";
    case Step::SetD3DManager:
      return "SetD3DManager";
    case Step::SetOutputType:
      return "SetOutputType";
    case Step::SetInputType:
      return "SetInputType";
    case Step::EventGenerator:
      return "EventGenerator";
    case Step::BeginStreaming:
      return "BeginStreaming";
    case Step::StartOfStream:
      return "StartOfStream";
    case Step::ProcessInput:
      return "ProcessInput";
    case Step::ProcessOutput:
      return "ProcessOutput";
    case Step::GetEvent:
      return "GetEvent";
  }
  // Reached only by a value that matches no case; without a default label the compiler can warn
  // when a new Step is left out above.
  return "?";
}

// Joins three fixed units into one buffer. With avcc each is preceded by its length in four bytes,
// most significant first, otherwise by the start code 0, 0, 0, 1. The first unit has 9 bytes, so
// its length prefix is 0, 0, 0, 9. Both forms come to 34 bytes: 9 + 4 + 9 of content and 3 * 4 of
// prefixes.
std::vector<uint8_t> fake_access_unit(bool avcc) {
  const std::vector<std::vector<uint8_t>> units = {
      {0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x01, 0x40, 0x16, 0xE8},
      {0x68, 0xCE, 0x3C, 0x80},
      {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF, 0xFE, 0xF6, 0xF0},
  };
  std::vector<uint8_t> out;
  for (auto& u : units) {
    if (avcc) {
      const uint32_t n = static_cast<uint32_t>(u.size());
      out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    } else {
      out.insert(out.end(), {0, 0, 0, 1});
    }
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

namespace {

// Counts calls by step and matches them against fault windows. ActivateObject makes a new instance
// and passes it on to the transform, so the counts start over with each activation.
class Faults {
 public:
  explicit Faults(std::vector<Fault> f) : faults_(std::move(f)) {}
  // Counts one call of `s`; the code it must fail with, if any.
  std::optional<HRESULT> hit(Step s) {
    // Calls are numbered from 1 and the window is half open: from_call 2 with calls 3 fails calls
    // 2, 3 and 4. The first matching entry wins.
    int n = ++counts_[static_cast<int>(s)];
    for (auto& f : faults_)
      if (f.step == s && n >= f.from_call && n < f.from_call + f.calls) return f.code;
    return std::nullopt;
  }

 private:
  std::vector<Fault> faults_;
  std::map<int, int> counts_;
};

// Keeps the shared counter equal to the number of stores alive, so a store that is still held
// shows up as a count above zero.
class CountingStore final : public AttributeStore {
 public:
  explicit CountingStore(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~CountingStore() override { --*alive_; }

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

// Refuses to set chosen keys. The fault map is copied when the type is made, so a later change to
// the plan does not reach types already handed out.
class FaultyMediaType final : public MediaType, public AttributeStore {
 public:
  explicit FaultyMediaType(std::map<Guid, HRESULT> faults) : faults_(std::move(faults)) {}
  HRESULT SetUINT32(const Guid& k, uint32_t v) override {
    return check(k) ? *check(k) : AttributeStore::SetUINT32(k, v);
  }
  HRESULT SetUINT64(const Guid& k, uint64_t v) override {
    return check(k) ? *check(k) : AttributeStore::SetUINT64(k, v);
  }
  HRESULT SetGUID(const Guid& k, const Guid& v) override {
    return check(k) ? *check(k) : AttributeStore::SetGUID(k, v);
  }

 private:
  // A listed key is answered with its code whatever that code is; even with a success code the
  // value is not stored.
  std::optional<HRESULT> check(const Guid& k) const {
    auto it = faults_.find(k);
    if (it == faults_.end()) return std::nullopt;
    return it->second;
  }
  std::map<Guid, HRESULT> faults_;
};

class FakeDeviceManager final : public DxgiDeviceManager {
 public:
  FakeDeviceManager(uint32_t token, std::optional<HRESULT> reset_fault) : token_(token), fault_(reset_fault) {}
  HRESULT ResetDevice(const DeviceRef& device, uint32_t token) override {
    // The scripted fault outranks the argument checks. A refused call leaves the earlier device in
    // place.
    if (fault_) return *fault_;
    if (!device || token != token_) return E_INVALIDARG;
    device_ = device;
    return S_OK;
  }
  DeviceRef device() const override { return device_; }

 private:
  uint32_t token_;
  std::optional<HRESULT> fault_;
  DeviceRef device_;
};

// The transform's attribute store; the unlock can be made to fail.
class TransformStore final : public AttributeStore {
 public:
  explicit TransformStore(std::function<std::optional<HRESULT>()> unlock_fault)
      : unlock_fault_(std::move(unlock_fault)) {}
  HRESULT SetUINT32(const Guid& k, uint32_t v) override {
    // The callback counts a call each time it runs, so it is asked for the unlock key alone; other
    // attributes must not advance the AsyncUnlock count.
    if (k == MF_TRANSFORM_ASYNC_UNLOCK)
      if (auto f = unlock_fault_()) return *f;
    return AttributeStore::SetUINT32(k, v);
  }

 private:
  std::function<std::optional<HRESULT>()> unlock_fault_;
};

// Reports length 0 and refuses to lock, for the case where an output sample arrives but its bytes
// cannot be read.
class UnreadableBuffer final : public MediaBuffer {
 public:
  HRESULT Lock(uint8_t**, size_t*, size_t*) override { return E_FAIL; }
  HRESULT Unlock() override { return S_OK; }
  HRESULT GetCurrentLength(size_t* out) override {
    *out = 0;
    return S_OK;
  }
};

// An asynchronous encoder played from a script. Start of stream queues the first input requests,
// an accepted input may complete an output, GetEvent drains the queue and ProcessOutput hands over
// one access unit for each output counted. mu_ guards the event queue and the streaming counters,
// obs_->mu the call record; where both are held, mu_ is taken first.
class FakeTransform final : public Transform,
                            public MediaEventGenerator,
                            public CodecApi,
                            public std::enable_shared_from_this<FakeTransform> {
 public:
  FakeTransform(std::shared_ptr<EncoderScript> script, std::shared_ptr<Faults> faults, std::shared_ptr<Observed> obs)
      : script_(std::move(script)), faults_(std::move(faults)), obs_(std::move(obs)) {
    ++obs_->live_transforms;
    // A running total: unlike live_transforms, it is not lowered by the destructor.
    ++obs_->transforms_made;
    // The lambda holds its own reference to the fault counts instead of this transform, so the
    // store can outlive the transform and no ownership cycle arises.
    attributes_ = std::make_shared<TransformStore>([f = faults_] { return f->hit(Step::AsyncUnlock); });
  }
  ~FakeTransform() override { --obs_->live_transforms; }

  HRESULT GetAttributes(AttributesPtr* out) override {
    note("GetAttributes");
    if (auto f = faults_->hit(Step::GetAttributes)) return *f;
    *out = attributes_;
    return S_OK;
  }
  HRESULT SetOutputType(uint32_t, const MediaTypePtr& type, uint32_t) override {
    note("SetOutputType");
    if (auto f = faults_->hit(Step::SetOutputType)) return *f;
    uint32_t bitrate = 0;
    uint64_t size = 0, rate = 0;
    if (type) {
      type->GetUINT32(MF_MT_AVG_BITRATE, &bitrate);
      type->GetUINT64(MF_MT_FRAME_SIZE, &size);
      type->GetUINT64(MF_MT_FRAME_RATE, &rate);
    }
    // Width and height share one 64-bit value, width in the high half; the rate holds numerator
    // over denominator the same way. 1280x720 at 30000/1001 becomes (1280, 720, 29), since the
    // division drops the fraction. A denominator of 0 counts as 1, and a null type gives (0, 0,
    // 0).
    auto shape = std::make_tuple(uint32_t(size >> 32), uint32_t(size),
                                 uint32_t(rate >> 32) / std::max<uint32_t>(uint32_t(rate), 1));
    // A refused shape also spoils the calls that follow, whatever their shape: with refusals_after
    // 2, that call and the next two return the same code. None of the three is recorded in
    // output_shapes.
    if (refusals_pending_ > 0) {
      --refusals_pending_;
      return refusal_code_;
    }
    if (auto it = script_->refused_shapes.find(shape); it != script_->refused_shapes.end()) {
      refusals_pending_ = script_->refusals_after;
      refusal_code_ = it->second;
      return it->second;
    }
    last_bitrate_ = bitrate;
    std::lock_guard<std::mutex> g(obs_->mu);
    obs_->output_shapes.push_back(shape);
    return S_OK;
  }
  HRESULT SetInputType(uint32_t, const MediaTypePtr&, uint32_t) override {
    note("SetInputType");
    if (auto f = faults_->hit(Step::SetInputType)) return *f;
    return S_OK;
  }
  HRESULT ProcessMessage(uint32_t message, const DxgiDeviceManagerPtr&) override {
    char buf[40];
    snprintf(buf, sizeof buf, "ProcessMessage 0x%08x", message);
    // Logged before the fault is looked up, so a refused message still appears in the record.
    note(buf);
    std::lock_guard<std::mutex> g(mu_);
    switch (message) {
      case MFT_MESSAGE_SET_D3D_MANAGER:
        if (auto f = faults_->hit(Step::SetD3DManager)) return *f;
        return S_OK;
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
        if (auto f = faults_->hit(Step::BeginStreaming)) return *f;
        return S_OK;
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
        if (auto f = faults_->hit(Step::StartOfStream)) return *f;
        streaming_ = true;
        frames_since_output_ = 0;
        // Each opening request raises asked_, so under refuse_unasked_input the caller may deliver
        // this many samples before it needs a further request.
        for (uint32_t i = 0; i < script_->initial_need_input; ++i) ask();
        // Scripted events are queued as they are, behind the opening requests; a NeedInput among
        // them does not raise asked_.
        for (auto& e : script_->extra_events) events_.push_back(e);
        return S_OK;
      case MFT_MESSAGE_COMMAND_FLUSH:
        // Events, outputs and open requests go together, so that no HaveOutput event is left
        // without an output behind it. produced_ stays, which makes max_outputs a limit for the
        // transform's whole life and not for one stream.
        events_.clear();
        outputs_ = 0;
        held_ = 0;
        asked_ = 0;
        return S_OK;
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
        streaming_ = false;
        return S_OK;
      default:
        return S_OK;
    }
  }
  HRESULT ProcessInput(uint32_t, const SamplePtr& sample, uint32_t) override {
    // A scripted refusal comes before any change of state: the sample is not counted and the input
    // request stays open.
    if (auto f = faults_->hit(Step::ProcessInput)) {
      note("ProcessInput refused");
      return *f;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (script_->refuse_unasked_input && asked_ == 0) {
      note("ProcessInput not asked for");
      return MF_E_NOTACCEPTING;
    }
    note("ProcessInput");
    if (!sample) return E_POINTER;
    // Without refuse_unasked_input a sample may arrive when nothing was asked for; the test keeps
    // the unsigned count from wrapping below 0.
    if (asked_ > 0) --asked_;
    int64_t t = 0;
    sample->GetSampleTime(&t);
    last_time_ = t;
    ++obs_->frames_taken;
    ++frames_since_output_;
    // With output_after_frames 3, frames 3, 6 and 9 each complete an output until max_outputs is
    // reached; 0 produces none. After the limit, frames take the other branch, so ask_again keeps
    // the input flowing.
    if (script_->output_after_frames && frames_since_output_ >= script_->output_after_frames &&
        produced_ < script_->max_outputs) {
      frames_since_output_ = 0;
      ++outputs_;
      ++produced_;
      // outputs_ has already risen, so a held output can be collected through ProcessOutput even
      // though its event has not been announced.
      if (script_->hold_outputs)
        ++held_;
      else
        events_.emplace_back(METransformHaveOutput, S_OK);
    } else if (script_->ask_again) {
      // A frame that completes an output does not get here; its follow-up request is made by
      // ProcessOutput, once the output is collected.
      ask();
    }
    return S_OK;
  }
  HRESULT ProcessOutput(uint32_t, OutputDataBuffer* buffers, uint32_t count, uint32_t* status) override {
    note("ProcessOutput");
    if (auto f = faults_->hit(Step::ProcessOutput)) return *f;
    std::lock_guard<std::mutex> g(mu_);
    if (!buffers || count != 1) return E_INVALIDARG;
    if (status) *status = 0;
    if (outputs_ == 0) return MF_E_TRANSFORM_NEED_MORE_INPUT;
    --outputs_;
    auto s = std::make_shared<Sample>();
    // The first unreadable_outputs samples carry a buffer that cannot be locked: with 2, the first
    // and second do, and the third holds the access unit.
    if (handed_out_++ < script_->unreadable_outputs)
      s->AddBuffer(std::make_shared<UnreadableBuffer>());
    else
      s->AddBuffer(std::make_shared<MemoryBuffer>(fake_access_unit(script_->emit_avcc)));
    // The time is that of the latest input accepted when the output is collected: inputs at 0, 100
    // and 200 taken before the first ProcessOutput give it 200.
    s->SetSampleTime(last_time_);
    s->SetUINT32(MFSampleExtension_CleanPoint, 1);
    buffers[0].sample = s;
    if (script_->ask_again) ask();
    return S_OK;
  }
  HRESULT QueryEventGenerator(MediaEventGeneratorPtr* out) override {
    // The pointer handed out addresses the event interface but shares ownership of the whole
    // transform, which therefore lives as long as the caller keeps the generator. shared_from_this
    // needs the transform to be owned by a shared_ptr, as make_shared in ActivateObject arranges.
    if (auto f = faults_->hit(Step::EventGenerator)) return *f;
    *out = MediaEventGeneratorPtr(shared_from_this(), static_cast<MediaEventGenerator*>(this));
    return S_OK;
  }
  HRESULT QueryCodecApi(CodecApiPtr* out) override {
    if (!script_->has_codec_api) return E_NOINTERFACE;
    *out = CodecApiPtr(shared_from_this(), static_cast<CodecApi*>(this));
    return S_OK;
  }
  HRESULT GetEvent(uint32_t, MediaEventPtr* out) override {
    if (auto f = faults_->hit(Step::GetEvent)) return *f;
    std::lock_guard<std::mutex> g(mu_);
    // Once the script stops holding, the next poll releases the withheld events behind those
    // already queued. The flag is read on each call, so a test can clear it in mid-stream.
    if (!script_->hold_outputs)
      for (; held_ > 0; --held_) events_.emplace_back(METransformHaveOutput, S_OK);
    // Answers at once instead of waiting, whatever flags the caller passed.
    if (events_.empty()) return MF_E_NO_EVENTS_AVAILABLE;
    // The event's own status travels inside it: an event that reports a failure is still delivered
    // with S_OK.
    auto [type, st] = events_.front();
    events_.pop_front();
    *out = std::make_shared<PlainMediaEvent>(type, st);
    return S_OK;
  }
  HRESULT GetValue(const Guid& api, Variant* out) override {
    if (api == CODECAPI_AVEncCommonQualityVsSpeed && !script_->answers_quality_vs_speed) return E_NOTIMPL;
    if (api == CODECAPI_AVEncCommonMaxBitRate && !script_->answers_max_bitrate) return E_NOTIMPL;
    // Values live in obs_, which the transforms of one FakeApi share, so a setting made on one is
    // read back from another. One that was not set reads as 0. The key is data1 alone, so guids
    // that agree in it share a slot.
    std::lock_guard<std::mutex> g(obs_->mu);
    auto it = obs_->codec_values.find(api.data1);
    *out = it == obs_->codec_values.end() ? Variant::ui4(0) : it->second;
    return S_OK;
  }
  HRESULT SetValue(const Guid& api, const Variant& v) override {
    char buf[40];
    snprintf(buf, sizeof buf, "SetValue 0x%04x=%llu", api.data1, static_cast<unsigned long long>(v.value));
    // The attempt is recorded even if the setting is refused below; the value is stored only when
    // it is accepted.
    note(buf);
    if (auto it = script_->refused_settings.find(api.data1); it != script_->refused_settings.end()) return it->second;
    std::lock_guard<std::mutex> g(obs_->mu);
    obs_->codec_values[api.data1] = v;
    return S_OK;
  }

 private:
  // Locks obs_->mu itself, so it must not be called with that mutex held: std::mutex is not
  // recursive.
  void note(const std::string& s) {
    std::lock_guard<std::mutex> g(obs_->mu);
    obs_->calls.push_back(s);
  }
  // A request for input (under mu_).
  void ask() {
    // asked_ counts requests not yet answered by a sample. It rises when the event is queued, not
    // when the caller reads it.
    events_.emplace_back(METransformNeedInput, S_OK);
    ++asked_;
  }

  std::shared_ptr<EncoderScript> script_;
  std::shared_ptr<Faults> faults_;
  std::shared_ptr<Observed> obs_;
  std::shared_ptr<TransformStore> attributes_;
  std::mutex mu_;
  std::deque<std::pair<uint32_t, HRESULT>> events_;
  bool streaming_ = false;
  uint32_t frames_since_output_ = 0, outputs_ = 0, produced_ = 0, last_bitrate_ = 0, handed_out_ = 0;
  uint32_t refusals_pending_ = 0;
  uint32_t held_ = 0, asked_ = 0;
  HRESULT refusal_code_ = S_OK;
  int64_t last_time_ = 0;
};

class FakeActivate final : public Activate, public AttributeStore {
 public:
  FakeActivate(std::shared_ptr<EncoderScript> script, std::shared_ptr<FakeApi::Gate> gate,
               std::shared_ptr<Observed> obs)
      : script_(std::move(script)), gate_(std::move(gate)), obs_(std::move(obs)) {
    // An optional left empty sets no attribute, so the caller meets a missing key and not an empty
    // value.
    if (script_->name) AttributeStore::SetString(MFT_FRIENDLY_NAME_Attribute, *script_->name);
    if (script_->adapter_luid) AttributeStore::SetUINT64(MFT_ENUM_ADAPTER_LUID, *script_->adapter_luid);
    if (script_->clsid) AttributeStore::SetGUID(MFT_TRANSFORM_CLSID_Attribute, *script_->clsid);
  }
  HRESULT ActivateObject(TransformPtr* out) override {
    // Counted before the wait below, so a test can see that an opening has begun while it is still
    // hanging.
    ++obs_->activations_started;
    auto faults = std::make_shared<Faults>(script_->faults);
    if (script_->hang) {
      std::unique_lock<std::mutex> g(gate_->mu);
      // The predicate lets a gate that is already open through at once and ignores spurious
      // wakeups.
      gate_->cv.wait(g, [&] { return gate_->open; });
    }
    if (script_->crash) throw std::runtime_error("the fake encoder crashed while opening");
    if (script_->activate_delay.count() > 0) std::this_thread::sleep_for(script_->activate_delay);
    // Looked up after the hang, the crash and the delay, so a slow opening can also end in a
    // scripted failure.
    if (auto f = faults->hit(Step::ActivateObject)) return *f;
    *out = std::make_shared<FakeTransform>(script_, faults, obs_);
    return S_OK;
  }
  HRESULT ShutdownObject() override { return S_OK; }

 private:
  std::shared_ptr<EncoderScript> script_;
  std::shared_ptr<FakeApi::Gate> gate_;
  std::shared_ptr<Observed> obs_;
};

}  // namespace

FakeApi::FakeApi() : gate_(std::make_shared<Gate>()), observed_(std::make_shared<Observed>()) {}
// Releases openings still waiting on the gate, which would otherwise block for good. Activation
// objects hold their own reference to the gate, so it outlives this object if they do.
FakeApi::~FakeApi() { open_gate(); }

void FakeApi::set_global(std::vector<std::shared_ptr<EncoderScript>> list, const Guid& subtype) {
  std::lock_guard<std::mutex> g(mu_);
  global_[subtype] = std::move(list);
}
void FakeApi::set_scoped(uint64_t luid, std::vector<std::shared_ptr<EncoderScript>> list) {
  std::lock_guard<std::mutex> g(mu_);
  scoped_[luid] = std::move(list);
}
// The name is matched by the lookups below. "SetBlob" and "ResetDevice" are built into the next
// object made, and the two names ending in ":null" answer S_OK with a null object, whatever the
// code.
void FakeApi::fail(const std::string& op, HRESULT code) {
  std::lock_guard<std::mutex> g(mu_);
  faults_[op] = code;
}
void FakeApi::fail_media_type_set(const Guid& key, HRESULT code) {
  std::lock_guard<std::mutex> g(mu_);
  type_faults_[key] = code;
}
void FakeApi::open_gate() {
  {
    // Setting the flag under the gate's mutex keeps a waiter from testing it as false and then
    // missing the notification.
    std::lock_guard<std::mutex> g(gate_->mu);
    gate_->open = true;
  }
  gate_->cv.notify_all();
}
std::vector<uint8_t> FakeApi::last_scoped_blob() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_blob_;
}

// Locks mu_ itself, so callers ask it before they take that lock.
std::optional<HRESULT> FakeApi::fault(const std::string& op) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = faults_.find(op);
  if (it == faults_.end()) return std::nullopt;
  return it->second;
}

std::vector<ActivatePtr> FakeApi::activates(const std::vector<std::shared_ptr<EncoderScript>>& list) {
  std::vector<ActivatePtr> out;
  // A null script yields a null entry, so the list keeps the scripted positions.
  for (auto& s : list) out.push_back(s ? std::make_shared<FakeActivate>(s, gate_, observed_) : nullptr);
  return out;
}

HRESULT FakeApi::MFTEnumEx(const Guid& category, uint32_t, const RegisterTypeInfo*, const RegisterTypeInfo* output,
                           std::vector<ActivatePtr>* out) {
  if (auto f = fault("MFTEnumEx")) return *f;
  out->clear();
  // A category or output type that does not apply is a success with an empty list, not an error.
  if (!(category == MFT_CATEGORY_VIDEO_ENCODER) || !output) return S_OK;
  std::vector<std::shared_ptr<EncoderScript>> list;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = global_.find(output->subtype);
    if (it != global_.end()) list = it->second;
  }
  *out = activates(list);
  return S_OK;
}

HRESULT FakeApi::MFTEnum2(const Guid& category, uint32_t, const RegisterTypeInfo*, const RegisterTypeInfo* output,
                          const AttributesPtr& attributes, std::vector<ActivatePtr>* out) {
  if (auto f = fault("MFTEnum2")) return *f;
  out->clear();
  std::vector<uint8_t> blob;
  // The adapter id must come as a blob of exactly 8 bytes.
  if (!attributes || failed(attributes->GetBlob(MFT_ENUM_ADAPTER_LUID, &blob)) || blob.size() != 8) return E_INVALIDARG;
  uint64_t luid = 0;
  // Reads the blob with its least significant byte first: bytes 1, 2 and six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) luid = (luid << 8) | blob[size_t(i)];
  std::vector<std::shared_ptr<EncoderScript>> list;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Saved before the category and subtype are checked, so last_scoped_blob reports the id even
    // if nothing is listed; a malformed blob is not saved.
    last_blob_ = blob;
    auto it = scoped_.find(luid);
    if (it != scoped_.end()) list = it->second;
  }
  if (!(category == MFT_CATEGORY_VIDEO_ENCODER) || !output || !(output->subtype == MFVideoFormat_H264)) return S_OK;
  *out = activates(list);
  return S_OK;
}

HRESULT FakeApi::MFCreateAttributes(AttributesPtr* out, uint32_t) {
  if (auto f = fault("MFCreateAttributes")) return *f;
  if (fault("MFCreateAttributes:null")) {
    out->reset();
    return S_OK;
  }
  auto store = std::make_shared<CountingStore>(attr_alive_);
  if (auto f = fault("SetBlob")) {
    // A store whose SetBlob fails.
    class BlobFailing final : public AttributeStore {
     public:
      BlobFailing(HRESULT c, std::shared_ptr<CountingStore> keep) : code_(c), keep_(std::move(keep)) {}
      HRESULT SetBlob(const Guid&, const uint8_t*, size_t) override { return code_; }

     private:
      HRESULT code_;
      // Held only for its lifetime: it keeps attr_alive_ counting this object, while the
      // attributes go into the wrapper's own store.
      std::shared_ptr<CountingStore> keep_;
    };
    *out = std::make_shared<BlobFailing>(*f, store);
    return S_OK;
  }
  *out = store;
  return S_OK;
}

HRESULT FakeApi::MFCreateMediaType(MediaTypePtr* out) {
  if (auto f = fault("MFCreateMediaType")) return *f;
  std::lock_guard<std::mutex> g(mu_);
  *out = std::make_shared<FaultyMediaType>(type_faults_);
  return S_OK;
}

// Hands out the token 7, which the manager expects back in ResetDevice. The "ResetDevice" fault is
// read here, so it must be planned before the manager is made.
HRESULT FakeApi::MFCreateDXGIDeviceManager(uint32_t* reset_token, DxgiDeviceManagerPtr* out) {
  if (auto f = fault("MFCreateDXGIDeviceManager")) return *f;
  *reset_token = 7;
  if (fault("MFCreateDXGIDeviceManager:null")) {
    out->reset();
    return S_OK;
  }
  *out = std::make_shared<FakeDeviceManager>(7, fault("ResetDevice"));
  return S_OK;
}

HRESULT FakeApi::MFCreateDXGISurfaceBuffer(const SurfacePtr& texture, uint32_t subresource, bool bottom_up,
                                           MediaBufferPtr* out) {
  if (auto f = fault("MFCreateDXGISurfaceBuffer")) return *f;
  return BasicFactories::MFCreateDXGISurfaceBuffer(texture, subresource, bottom_up, out);
}

HRESULT FakeApi::MFCreateSample(SamplePtr* out) {
  if (auto f = fault("MFCreateSample")) return *f;
  return BasicFactories::MFCreateSample(out);
}

}  // namespace platform::mft::fake
