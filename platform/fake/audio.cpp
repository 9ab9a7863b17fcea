/*
 * Plays a sound capture system from a script, so a test chooses which step fails and which packets
 * arrive. Control runs from an activation or a listed endpoint to make_client(), then through the
 * client's initialize() and get_capture_client() to the capture client, which takes packets off
 * the queue that push() fills. The script, the queue and the event live in FakeAudioSystem under
 * one mutex, and each object here holds a shared pointer to it. That mutex is not recursive, so a
 * method that holds it must not call one that locks it again.
 */
#include "platform/fake/audio.h"

#include <cstring>

namespace platform::fake {

namespace {

using namespace platform::audio;

// Packets go from the shared queue into held_ and are freed on release, so every client made from
// one system draws on the same packets.
class FakeCaptureClient final : public CaptureClient {
 public:
  explicit FakeCaptureClient(std::shared_ptr<FakeAudioSystem> sys) : sys_(std::move(sys)) {}

  Outcome<uint32_t> get_next_packet_size() override {
    std::lock_guard lock(sys_->mutex());
    if (auto code = sys_->next_size_fault()) return {Hr(*code, "the fake's packet size failed"), 0};
    return {Hr::ok(), sys_->queue().empty() ? 0u : sys_->queue().front().frames};
  }

  Outcome<CaptureBuffer> get_buffer() override {
    std::lock_guard lock(sys_->mutex());
    if (auto code = sys_->buffer_fault()) return {Hr(*code, "the fake's buffer failed"), {}};
    // AUDCLNT_S_BUFFER_EMPTY is a success code, so a caller that tests only for failure would go
    // on with an empty buffer.
    if (sys_->queue().empty()) return {Hr(AUDCLNT_S_BUFFER_EMPTY), {}};
    // The packet is moved out before the pop because b.data points into its bytes. Held here, they
    // stay put while push() changes the queue, until release_buffer() or the next packet taken.
    held_ = std::move(sys_->queue().front());
    sys_->queue().pop_front();
    CaptureBuffer b;
    b.data = held_->bytes.empty() ? nullptr : held_->bytes.data();
    b.frames = held_->frames;
    b.flags = held_->flags;
    b.device_position = held_->device_position;
    b.qpc_position = held_->qpc_position;
    return {Hr::ok(), b};
  }

  Hr release_buffer(uint32_t frames) override {
    if (!held_) return Hr(AUDCLNT_E_OUT_OF_ORDER, "no buffer is held");
    // Only 0 or the whole packet is accepted: of 480 held frames, 0 and 480 release it, while 240
    // is refused and leaves the packet held.
    if (frames != 0 && frames != held_->frames) return Hr(AUDCLNT_E_INVALID_SIZE, "a part of a packet");
    held_.reset();
    return Hr::ok();
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  std::optional<FakeAudioPacket> held_;
};

class FakeClient final : public AudioClient {
 public:
  FakeClient(std::shared_ptr<FakeAudioSystem> sys) : sys_(std::move(sys)) {}

  Hr initialize(ShareMode, uint32_t flags, int64_t duration, int64_t, const WaveFormat& f) override {
    std::lock_guard lock(sys_->mutex());
    auto& s = sys_->locked_script();
    // The format is noted before any check, so init_formats also lists the attempts that were
    // refused. Flags and duration are stored only on success.
    s.init_formats.push_back(f);
    // Every tag other than IEEE float takes the PCM error. A refusal leaves initialized_ false, so
    // a caller can be refused one format and then succeed with another on the same client.
    HRESULT e = f.format_tag == WAVE_FORMAT_IEEE_FLOAT ? s.float_init_error : s.pcm_init_error;
    if (failed(e)) return Hr(e, "the fake would not take that format");
    if (initialized_) return Hr(AUDCLNT_E_ALREADY_INITIALIZED, "already initialised");
    initialized_ = true;
    s.init_flags = flags;
    s.init_duration = duration;
    return Hr::ok();
  }
  Hr set_event_handle(std::shared_ptr<Event> event) override {
    std::lock_guard lock(sys_->mutex());
    if (failed(sys_->locked_script().event_error)) return Hr(sys_->locked_script().event_error, "no event");
    // The event is kept on the system, not in this client, because push() signals it from there. A
    // later call replaces it.
    sys_->event() = std::move(event);
    return Hr::ok();
  }
  Outcome<WaveFormat> get_mix_format() override {
    std::lock_guard lock(sys_->mutex());
    const auto& s = sys_->locked_script();
    if (failed(s.mix_format_error)) return {Hr(s.mix_format_error, "no mix format"), {}};
    return {Hr::ok(), s.mix_format};
  }
  Outcome<std::shared_ptr<CaptureClient>> get_capture_client() override {
    std::lock_guard lock(sys_->mutex());
    const auto& s = sys_->locked_script();
    // A scripted error comes before the state check, so it is reported even for a client that was
    // never initialised.
    if (failed(s.service_error)) return {Hr(s.service_error, "no capture service"), nullptr};
    if (!initialized_) return {Hr(AUDCLNT_E_NOT_INITIALIZED, "not initialised"), nullptr};
    return {Hr::ok(), std::make_shared<FakeCaptureClient>(sys_)};
  }
  Hr start() override {
    std::lock_guard lock(sys_->mutex());
    auto& s = sys_->locked_script();
    if (failed(s.start_error)) return Hr(s.start_error, "would not start");
    if (!initialized_) return Hr(AUDCLNT_E_NOT_INITIALIZED, "not initialised");
    s.started = true;
    return Hr::ok();
  }
  Hr stop() override {
    std::lock_guard lock(sys_->mutex());
    sys_->locked_script().stopped = true;
    return Hr::ok();
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  bool initialized_ = false;
};

// The result of one activation. Whether it completed is fixed when the object is made, so an
// operation made incomplete answers E_ILLEGAL_METHOD_CALL however often it is asked.
class FakeOperation final : public ActivateOperation {
 public:
  FakeOperation(std::shared_ptr<FakeAudioSystem> sys, bool completed) : sys_(std::move(sys)), completed_(completed) {}
  ActivateResult get_activate_result() override {
    // Works on a copy, so the mutex is free again by the time make_client() locks it below.
    AudioScript s = sys_->script();
    ActivateResult r;
    if (!completed_) {
      r.call = Hr(E_ILLEGAL_METHOD_CALL, "the activation has not completed");
      return r;
    }
    // Two levels of failure are kept apart: r.call says whether asking for the result worked,
    // r.activate whether the activation itself did.
    if (failed(s.result_call_error)) {
      r.call = Hr(s.result_call_error, "the fake's result call failed");
      return r;
    }
    if (failed(s.activate_result_error)) {
      r.activate = Hr(s.activate_result_error, "the fake's activation failed");
      return r;
    }
    if (!s.hand_back_nothing) r.client = sys_->make_client("");
    return r;
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  bool completed_;
};

// Holds its own copy of the endpoint, so later edits to the script do not change an object already
// handed out.
class FakeEndpointObject final : public Endpoint {
 public:
  FakeEndpointObject(std::shared_ptr<FakeAudioSystem> sys, FakeEndpoint e) : sys_(std::move(sys)), e_(std::move(e)) {}
  Outcome<std::string> get_id() override {
    if (failed(e_.id_error)) return {Hr(e_.id_error, "no id"), {}};
    return {Hr::ok(), e_.id};
  }
  Outcome<std::optional<std::string>> friendly_name() override {
    if (failed(e_.name_error)) return {Hr(e_.name_error, "no property store"), std::nullopt};
    return {Hr::ok(), e_.name};
  }
  Outcome<std::shared_ptr<AudioClient>> activate() override {
    if (failed(e_.activate_error)) return {Hr(e_.activate_error, "the endpoint would not activate"), nullptr};
    return {Hr::ok(), sys_->make_client(e_.id)};
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  FakeEndpoint e_;
};

// A snapshot of the endpoint list, so count() and item() agree with each other even if the script
// changes between the calls.
class FakeCollection final : public EndpointCollection {
 public:
  FakeCollection(std::shared_ptr<FakeAudioSystem> sys, std::vector<FakeEndpoint> e)
      : sys_(std::move(sys)), e_(std::move(e)) {}
  Outcome<uint32_t> count() override { return {Hr::ok(), static_cast<uint32_t>(e_.size())}; }
  Outcome<std::shared_ptr<Endpoint>> item(uint32_t i) override {
    // Tested before e_ is indexed: with two endpoints, 0 and 1 are valid and 2 is refused.
    if (i >= e_.size()) return {Hr(E_INVALIDARG, "past the last endpoint"), nullptr};
    if (failed(e_[i].item_error)) return {Hr(e_[i].item_error, "no such item"), nullptr};
    return {Hr::ok(), std::make_shared<FakeEndpointObject>(sys_, e_[i])};
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
  std::vector<FakeEndpoint> e_;
};

class FakeEnumerator final : public DeviceEnumerator {
 public:
  explicit FakeEnumerator(std::shared_ptr<FakeAudioSystem> sys) : sys_(std::move(sys)) {}
  Outcome<std::shared_ptr<EndpointCollection>> enum_capture_endpoints() override {
    AudioScript s = sys_->script();
    if (failed(s.enum_error)) return {Hr(s.enum_error, "the endpoints could not be listed"), nullptr};
    return {Hr::ok(), std::make_shared<FakeCollection>(sys_, s.endpoints)};
  }
  Outcome<std::shared_ptr<Endpoint>> get_device(const std::string& id) override {
    AudioScript s = sys_->script();
    if (failed(s.get_device_error)) return {Hr(s.get_device_error, "the fake's device failed"), nullptr};
    // The first endpoint with the id wins if two share it. Its item_error is not consulted here,
    // only when it is reached through a collection.
    for (const auto& e : s.endpoints)
      if (e.id == id) return {Hr::ok(), std::make_shared<FakeEndpointObject>(sys_, e)};
    return {Hr(E_NOTFOUND, "Element not found."), nullptr};
  }

 private:
  std::shared_ptr<FakeAudioSystem> sys_;
};

}  // namespace

// Despite the name, completion happens on the calling thread before this returns, so the handler
// runs before the caller has received the operation.
Outcome<std::shared_ptr<ActivateOperation>> FakeAudioSystem::activate_audio_interface_async(
    const std::string& path, const ActivationParams& params, std::shared_ptr<ActivateCompletionHandler> handler) {
  bool complete = false;
  {
    std::lock_guard lock(m_);
    // Stored ahead of the error check, so a test can see what was asked for even when the call
    // fails.
    script_.path = path;
    script_.params = params;
    if (failed(script_.activate_call_error))
      return {Hr(script_.activate_call_error, "the fake's activation call failed"), nullptr};
    complete = script_.complete_activation;
  }
  auto op = std::make_shared<FakeOperation>(shared_from_this(), complete);
  // Called outside the locked block, since a handler that asks the system for anything that locks
  // would otherwise deadlock.
  if (complete && handler) handler->activate_completed();
  return {Hr::ok(), op};
}

Outcome<std::shared_ptr<DeviceEnumerator>> FakeAudioSystem::create_device_enumerator() {
  std::lock_guard lock(m_);
  if (failed(script_.enumerator_error)) return {Hr(script_.enumerator_error, "no enumerator"), nullptr};
  return {Hr::ok(), std::make_shared<FakeEnumerator>(shared_from_this())};
}

// Takes the mutex itself, so it must be called without it. The last endpoint activated overwrites
// the one before.
std::shared_ptr<AudioClient> FakeAudioSystem::make_client(std::string endpoint) {
  {
    std::lock_guard lock(m_);
    script_.activated_endpoint = std::move(endpoint);
  }
  return std::make_shared<FakeClient>(shared_from_this());
}

void FakeAudioSystem::push(FakeAudioPacket packet) {
  std::shared_ptr<Event> e;
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(packet));
    // The event is copied under the lock and set after it, so a woken reader does not run straight
    // into a mutex still held here. With no event set yet, the packet just waits in the queue.
    e = event_;
  }
  if (e) e->set();
}

// Positions advance by whole packets. With 480 frames, 10 ticks a frame and a start of 0 and 1000,
// the first packet is at 0 and 1000, the second at 480 and 5800.
void FakeAudioSystem::push_run(int count, uint32_t frames, uint16_t channels, int16_t value, uint64_t position,
                               uint64_t qpc, uint64_t ticks_per_frame) {
  for (int i = 0; i < count; ++i) {
    FakeAudioPacket p;
    p.frames = frames;
    // Two bytes a sample: 480 frames of 2 channels take 1920 bytes. The samples are copied in with
    // memcpy because the storage is bytes.
    p.bytes.resize(size_t(frames) * channels * 2);
    for (size_t k = 0; k < size_t(frames) * channels; ++k) std::memcpy(&p.bytes[k * 2], &value, 2);
    p.device_position = position;
    if (ticks_per_frame) p.qpc_position = qpc;
    position += frames;
    qpc += uint64_t(frames) * ticks_per_frame;
    push(std::move(p));
  }
}

void FakeAudioSystem::fail_next_packet_size(int n, HRESULT code, int after) {
  std::lock_guard lock(m_);
  // Replaces any plan still running instead of adding to it. With after 2 and n 1, two calls pass,
  // the third fails and later ones pass again.
  next_size_fault_ = Fault{after, n, code};
}

void FakeAudioSystem::fail_get_buffer(int n, HRESULT code, int after) {
  std::lock_guard lock(m_);
  buffer_fault_ = Fault{after, n, code};
}

bool FakeAudioSystem::failures_done() const {
  std::lock_guard lock(m_);
  // A plan still letting its first calls through has n above 0, so it counts as not done.
  return next_size_fault_.n <= 0 && buffer_fault_.n <= 0;
}

// Each call uses up one step of the plan, so a client method must ask exactly once per call or the
// failures would land early.
std::optional<HRESULT> FakeAudioSystem::next_size_fault() { return next_size_fault_.take(); }
std::optional<HRESULT> FakeAudioSystem::buffer_fault() { return buffer_fault_.take(); }

size_t FakeAudioSystem::pending() const {
  std::lock_guard lock(m_);
  // A packet the capture client has taken but not yet released is no longer counted.
  return queue_.size();
}

bool FakeAudioSystem::capturing() const {
  std::lock_guard lock(m_);
  return script_.started && !script_.stopped;
}

AudioScript FakeAudioSystem::script() const {
  std::lock_guard lock(m_);
  return script_;
}

}  // namespace platform::fake
