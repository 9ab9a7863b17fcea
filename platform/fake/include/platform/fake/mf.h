#pragma once
// A scriptable stand-in for the encoder side of the media-transform layer.
// Each listed encoder follows a script: it can hang while opening, fail at a
// given step with a given code, lack the codec settings, refuse frames, stay
// silent, answer with length-prefixed output, and the double counts how many
// of its transforms are alive so tests can see that every reference goes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/mf.h"

namespace platform::mft::fake {

// The points where an encoder's opening or streaming can be made to fail.
enum class Step {
  ActivateObject,
  GetAttributes,
  AsyncUnlock,    // setting MF_TRANSFORM_ASYNC_UNLOCK on the transform's store
  SetD3DManager,  // MFT_MESSAGE_SET_D3D_MANAGER
  SetOutputType,
  SetInputType,
  EventGenerator,  // QueryEventGenerator
  BeginStreaming,
  StartOfStream,
  ProcessInput,  // a refused frame
  ProcessOutput,
  GetEvent,
};
const char* step_name(Step s);

struct Fault {
  Step step;
  HRESULT code;
  int from_call = 1;    // the first call (1-based) of that step that fails
  int calls = 1 << 30;  // how many calls fail from there on
};

struct EncoderScript {
  // Identity as the enumeration shows it; nullopt makes the attribute unreadable.
  std::optional<std::u16string> name = u"Fake H.264 Encoder";
  std::optional<uint64_t> adapter_luid;
  std::optional<Guid> clsid;

  // Opening: hang in ActivateObject until the double's gate opens, or answer late.
  bool hang = false;
  bool crash = false;  // ActivateObject throws, so the opening thread ends without answering
  std::chrono::milliseconds activate_delay{0};
  std::vector<Fault> faults;

  bool has_codec_api = true;
  bool answers_quality_vs_speed = true;
  bool answers_max_bitrate = true;

  // Streaming: NeedInput events at start of stream, whether each taken frame
  // that produced nothing is followed by another NeedInput, and after how many
  // taken frames a packet comes (0: never).
  uint32_t initial_need_input = 1;
  bool ask_again = true;
  uint32_t output_after_frames = 1;
  uint32_t max_outputs = UINT32_MAX;  // stop producing after this many packets
  bool emit_avcc = false;
  uint32_t unreadable_outputs = 0;  // the first packets' buffers cannot be locked
  // Like a real transform, refuse (MF_E_NOTACCEPTING) a frame it did not ask
  // for; a flush cancels the requests already made.
  bool refuse_unasked_input = false;
  // While set, the packets made are kept back and announced once it is cleared
  // (a flush drops them), so a test can act between a frame and its packet.
  bool hold_outputs = false;
  // Events queued at start of stream after the NeedInputs (type, status).
  std::vector<std::pair<uint32_t, HRESULT>> extra_events;

  // Changing the picture: output types of these shapes (width, height, fps)
  // are refused with the code, and after such a refusal the next
  // `refusals_after` output types of any shape are refused with it too (1: the
  // previous types will not go back in; 2: nor will a restart's).
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, HRESULT> refused_shapes;
  uint32_t refusals_after = 0;
  // Codec settings (by data1 of the setting's id) whose SetValue fails with the code.
  std::map<uint32_t, HRESULT> refused_settings;
};

// What the double saw, for tests to check.
struct Observed {
  std::atomic<int> live_transforms{0};
  std::atomic<int> transforms_made{0};
  std::atomic<int> frames_taken{0};
  std::atomic<int> activations_started{0};
  std::mutex mu;
  std::vector<std::string> calls;            // "SetOutputType", "ProcessMessage 0x10000000", ...
  std::map<uint32_t, Variant> codec_values;  // keyed by data1 of the setting's id
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> output_shapes;  // every accepted output type
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> g(mu);
    calls.clear();
  }
};

class FakeApi final : public BasicFactories {
 public:
  FakeApi();
  ~FakeApi() override;

  // The global H.264 list (null entries allowed), per subtype for others.
  void set_global(std::vector<std::shared_ptr<EncoderScript>> list, const Guid& subtype = MFVideoFormat_H264);
  // The list an adapter-scoped enumeration for `luid` returns.
  void set_scoped(uint64_t luid, std::vector<std::shared_ptr<EncoderScript>> list);

  // Free-function failures by name: "MFTEnumEx", "MFTEnum2", "MFCreateAttributes",
  // "MFCreateAttributes:null" (success with no object), "SetBlob", "MFCreateMediaType",
  // "MFCreateDXGIDeviceManager", "MFCreateDXGIDeviceManager:null", "ResetDevice",
  // "MFCreateDXGISurfaceBuffer", "MFCreateSample".
  void fail(const std::string& op, HRESULT code);
  // Media types whose setter for `key` fails with `code`.
  void fail_media_type_set(const Guid& key, HRESULT code);

  // Lets every hanging ActivateObject return (they then answer normally).
  void open_gate();

  Observed& observed() { return *observed_; }
  std::shared_ptr<Observed> observed_ptr() { return observed_; }
  std::atomic<int>& attribute_stores_alive() { return *attr_alive_; }
  // The LUID blob the last scoped enumeration was given.
  std::vector<uint8_t> last_scoped_blob() const;

  HRESULT MFTEnumEx(const Guid& category, uint32_t flags, const RegisterTypeInfo* input, const RegisterTypeInfo* output,
                    std::vector<ActivatePtr>* out) override;
  HRESULT MFTEnum2(const Guid& category, uint32_t flags, const RegisterTypeInfo* input, const RegisterTypeInfo* output,
                   const AttributesPtr& attributes, std::vector<ActivatePtr>* out) override;
  HRESULT MFCreateAttributes(AttributesPtr* out, uint32_t initial_size) override;
  HRESULT MFCreateMediaType(MediaTypePtr* out) override;
  HRESULT MFCreateDXGIDeviceManager(uint32_t* reset_token, DxgiDeviceManagerPtr* out) override;
  HRESULT MFCreateDXGISurfaceBuffer(const SurfacePtr& texture, uint32_t subresource, bool bottom_up,
                                    MediaBufferPtr* out) override;
  HRESULT MFCreateSample(SamplePtr* out) override;

  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };

 private:
  std::optional<HRESULT> fault(const std::string& op) const;
  std::vector<ActivatePtr> activates(const std::vector<std::shared_ptr<EncoderScript>>& list);

  mutable std::mutex mu_;
  std::map<Guid, std::vector<std::shared_ptr<EncoderScript>>> global_;
  std::map<uint64_t, std::vector<std::shared_ptr<EncoderScript>>> scoped_;
  std::map<std::string, HRESULT> faults_;
  std::map<Guid, HRESULT> type_faults_;
  std::vector<uint8_t> last_blob_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Observed> observed_;
  std::shared_ptr<std::atomic<int>> attr_alive_ = std::make_shared<std::atomic<int>>(0);
};

// The bytes a fake encoder emits for one packet (Annex B: SPS, PPS, IDR slice).
std::vector<uint8_t> fake_access_unit(bool avcc);

}  // namespace platform::mft::fake
