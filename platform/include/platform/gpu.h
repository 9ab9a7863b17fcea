#pragma once
// The graphics layer, run on the CPU: adapters and their outputs, devices,
// textures, event queries, keyed-mutex shared textures and a video processor
// that scales and converts BGRA pictures to NV12.
//
// No graphics card is used. Only the shape is DXGI's and Direct3D 11's: the
// operations, their order and their failure codes are what the engine expects
// of a DXGI factory and a Direct3D 11 device. A texture is a block of memory
// with a row pitch, a "GPU" copy is a memcpy, the video processor is our own
// BGRA to NV12 pass, scaled with our bilinear reduction or libyuv, and work is
// finished when the call returns (an event query is signalled by End).
//
// Every object is handed out as a std::shared_ptr; dropping the last reference
// releases it. Calls return a platform::Hr (HRESULT-style code); a call that
// hands back an object writes it to an out-parameter, which stays null on
// failure.
//
// Where the objects come from is a System: system() is the Linux backend (one
// hardware adapter, the CPU, whose outputs are the X server's monitors), and
// platform/gpu_fake.h (test-only) builds scriptable machines with several
// adapters and a call hook that makes chosen calls fail.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform::gpu {

// ---------------------------------------------------------------------------
// Codes and constants

constexpr HRESULT DXGI_ERROR_INVALID_CALL = static_cast<HRESULT>(0x887A0001u);
constexpr HRESULT DXGI_ERROR_NOT_FOUND = static_cast<HRESULT>(0x887A0002u);
constexpr HRESULT DXGI_ERROR_UNSUPPORTED = static_cast<HRESULT>(0x887A0004u);
constexpr HRESULT DXGI_ERROR_DEVICE_REMOVED = static_cast<HRESULT>(0x887A0005u);
constexpr HRESULT DXGI_ERROR_WAS_STILL_DRAWING = static_cast<HRESULT>(0x887A000Au);
constexpr HRESULT E_HANDLE = static_cast<HRESULT>(0x80070006u);
// Keyed-mutex answers. Both are success-coded, so a caller that only tests for a
// negative code would take a time-out for ownership: test for S_OK.
constexpr HRESULT WAIT_ABANDONED = 0x00000080;
constexpr HRESULT WAIT_TIMEOUT = 0x00000102;
constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

enum class Format : uint32_t { Unknown = 0, B8G8R8A8_UNORM = 87, NV12 = 103 };
enum class Usage : uint32_t { Default = 0, Immutable = 1, Dynamic = 2, Staging = 3 };

constexpr uint32_t BIND_SHADER_RESOURCE = 0x8;
constexpr uint32_t BIND_RENDER_TARGET = 0x20;
constexpr uint32_t BIND_VIDEO_ENCODER = 0x400;
constexpr uint32_t CPU_ACCESS_WRITE = 0x10000;
constexpr uint32_t CPU_ACCESS_READ = 0x20000;
constexpr uint32_t MISC_SHARED = 0x2;
constexpr uint32_t MISC_SHARED_KEYEDMUTEX = 0x100;
constexpr uint32_t MISC_SHARED_NTHANDLE = 0x800;

constexpr uint32_t CREATE_DEVICE_BGRA_SUPPORT = 0x20;
constexpr uint32_t CREATE_DEVICE_VIDEO_SUPPORT = 0x800;
constexpr uint32_t SDK_VERSION = 7;

constexpr uint32_t ADAPTER_FLAG_SOFTWARE = 2;

constexpr uint32_t SHARED_RESOURCE_READ = 0x80000000u;
constexpr uint32_t SHARED_RESOURCE_WRITE = 0x1;

constexpr uint32_t ASYNC_GETDATA_DONOTFLUSH = 0x1;

enum class DriverType : uint32_t { Unknown = 0, Hardware = 1, Reference = 2, Null = 3, Software = 4, Warp = 5 };
enum class FeatureLevel : uint32_t { L10_0 = 0xa000, L10_1 = 0xa100, L11_0 = 0xb000, L11_1 = 0xb100 };
enum class MapType : uint32_t { Read = 1, Write = 2, ReadWrite = 3, WriteDiscard = 4, WriteNoOverwrite = 5 };
enum class QueryType : uint32_t { Event = 0 };

// ---------------------------------------------------------------------------
// Plain records

struct Luid {
  uint32_t low = 0;
  int32_t high = 0;
  bool operator==(const Luid&) const = default;
};

// A monitor, as the windows layer numbers them: 1, 2, … in the X server's
// monitor order with the primary first; 0 is no monitor.
using MonitorHandle = int64_t;

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// The adapter description (DXGI_ADAPTER_DESC1; DXGI_ADAPTER_DESC is the same
// without meaning in `flags`). The description is 128 UTF-16 units, NUL-padded,
// and not necessarily well formed.
struct AdapterDesc {
  std::array<char16_t, 128> description{};
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint32_t sub_sys_id = 0;
  uint32_t revision = 0;
  uint64_t dedicated_video_memory = 0;
  uint64_t dedicated_system_memory = 0;
  uint64_t shared_system_memory = 0;
  Luid luid;
  uint32_t flags = 0;
};

struct OutputDesc {
  std::array<char16_t, 32> device_name{};
  Rect desktop_coordinates;
  bool attached_to_desktop = false;
  MonitorHandle monitor = 0;
};

// The primary display's current mode (EnumDisplaySettings, current settings).
struct DisplayMode {
  uint32_t width = 0, height = 0;
  uint32_t frequency = 0;  // whole hertz; 0 or 1 mean "the hardware's default"
};

struct TextureDesc {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t mip_levels = 1;
  uint32_t array_size = 1;
  Format format = Format::Unknown;
  uint32_t sample_count = 1;
  uint32_t sample_quality = 0;
  Usage usage = Usage::Default;
  uint32_t bind_flags = 0;
  uint32_t cpu_access_flags = 0;
  uint32_t misc_flags = 0;
};

struct SubresourceData {
  const void* data = nullptr;
  uint32_t row_pitch = 0;
  uint32_t slice_pitch = 0;
};

struct MappedSubresource {
  void* data = nullptr;
  uint32_t row_pitch = 0;
  uint32_t depth_pitch = 0;
};

struct Box {
  uint32_t left = 0, top = 0, front = 0, right = 0, bottom = 0, back = 1;
};

struct QueryDesc {
  QueryType type = QueryType::Event;
  uint32_t misc_flags = 0;
};

// Video processor records.
enum class FrameFormat : uint32_t { Progressive = 0 };
enum class VideoUsage : uint32_t { PlaybackNormal = 0, OptimalSpeed = 1, OptimalQuality = 2 };
enum class ViewDimension : uint32_t { Unknown = 0, Texture2D = 1 };

struct Rational {
  uint32_t numerator = 0, denominator = 1;
};

struct VideoContentDesc {
  FrameFormat input_frame_format = FrameFormat::Progressive;
  Rational input_frame_rate{60, 1};
  uint32_t input_width = 0, input_height = 0;
  Rational output_frame_rate{60, 1};
  uint32_t output_width = 0, output_height = 0;
  VideoUsage usage = VideoUsage::PlaybackNormal;
};

// A background colour: Y, Cb, Cr, A when `ycbcr`, else R, G, B, A; each 0..1.
struct VideoColor {
  float c0 = 0, c1 = 0, c2 = 0, a = 1;
};

struct InputViewDesc {
  uint32_t fourcc = 0;
  ViewDimension dimension = ViewDimension::Texture2D;
  uint32_t mip_slice = 0;
  uint32_t array_slice = 0;
};

struct OutputViewDesc {
  ViewDimension dimension = ViewDimension::Texture2D;
  uint32_t mip_slice = 0;
};

// A shared-resource handle (an NT handle's stand-in). 0 is none.
using SharedHandle = uint64_t;

// ---------------------------------------------------------------------------
// Calls and the call hook. Every call of the layer is named here. A System made
// with a CallHook asks it before each call does its work; an answer it gives is
// what the call returns (or the call succeeds without handing back an object).
// The program's System has no hook; tests give one (platform/gpu_fake.h).

enum class Call : uint32_t {
  CreateDXGIFactory1,
  EnumAdapters1,
  AdapterGetDesc1,
  AdapterGetDesc,
  EnumOutputs,
  OutputGetDesc,
  D3D11CreateDevice,
  QueryMultithread,
  SetMultithreadProtected,
  QueryDxgiDevice,
  GetAdapter,
  GetImmediateContext,
  QueryVideoDevice,
  QueryVideoContext,
  QueryDevice1,
  CreateTexture2D,
  CreateQuery,
  TextureGetDevice,
  QueryKeyedMutex,
  QueryDxgiResource1,
  CreateSharedHandle,
  OpenSharedResource1,
  AcquireSync,
  ReleaseSync,
  CopyResource,
  Map,
  UpdateSubresource,
  GetData,
  CreateVideoProcessorEnumerator,
  CreateVideoProcessor,
  CreateVideoProcessorInputView,
  CreateVideoProcessorOutputView,
  VideoProcessorBlt,
  EnumDisplaySettings,
  Count_
};

// The call's own name ("CreateTexture2D", "QueryInterface(IDXGIKeyedMutex)").
const char* call_name(Call c);

class CallHook {
 public:
  struct Answer {
    HRESULT code = S_OK;       // what the call answers (may be a success code: S_FALSE, WAIT_TIMEOUT)
    bool null_object = false;  // answer S_OK and hand back nothing
    bool given() const { return code != S_OK || null_object; }
  };
  virtual ~CallHook() = default;
  // Asked once for every call; `adapter` is the enumeration number of the adapter
  // the call's object belongs to, nothing for the machine-wide calls. The default
  // Answer lets the call do its work.
  virtual Answer answer(Call call, std::optional<uint32_t> adapter) = 0;
};

// ---------------------------------------------------------------------------
// Objects

namespace detail {
struct MachineState;
struct DeviceCore;
struct Storage;
struct KeyedMutexState;
struct AdapterState;
}  // namespace detail

class Adapter;
class Device;
class DeviceContext;
class Texture2D;

class Output {
 public:
  Hr get_desc(OutputDesc* out) const;

  struct Private;
  Output(std::shared_ptr<Private> p) : p_(std::move(p)) {}

 private:
  std::shared_ptr<Private> p_;
};

class Adapter {
 public:
  Hr get_desc1(AdapterDesc* out) const;
  Hr get_desc(AdapterDesc* out) const;
  // The m-th output; DXGI_ERROR_NOT_FOUND past the last.
  Hr enum_outputs(uint32_t index, std::shared_ptr<Output>* out) const;
  // The adapter's enumeration number.
  uint32_t index() const;

  Adapter(std::shared_ptr<detail::MachineState> m, uint32_t index) : m_(std::move(m)), index_(index) {}
  const std::shared_ptr<detail::MachineState>& machine() const { return m_; }

 private:
  std::shared_ptr<detail::MachineState> m_;
  uint32_t index_;
};

class Factory {
 public:
  // The n-th adapter, software adapters included; DXGI_ERROR_NOT_FOUND past the last.
  Hr enum_adapters1(uint32_t index, std::shared_ptr<Adapter>* out) const;

  explicit Factory(std::shared_ptr<detail::MachineState> m) : m_(std::move(m)) {}

 private:
  std::shared_ptr<detail::MachineState> m_;
};

// A texture's memory. BGRA: height rows of row_pitch bytes. NV12: height luma
// rows, then height/2 rows of interleaved Cb, Cr, both with the same row pitch.
class Texture2D : public std::enable_shared_from_this<Texture2D> {
 public:
  const TextureDesc& desc() const { return desc_; }
  Hr get_device(std::shared_ptr<Device>* out) const;
  Hr query_keyed_mutex(std::shared_ptr<class KeyedMutex>* out) const;
  Hr query_resource1(std::shared_ptr<class DxgiResource1>* out) const;

  // Direct access to the memory, for engines of the same adapter (an encoder
  // reading its input surface, a capture writing its frames). No locking.
  uint8_t* data();
  const uint8_t* data() const;
  uint32_t row_pitch() const;
  size_t size_bytes() const;
  // Plane 0 (BGRA or luma) or 1 (NV12 chroma); nullptr for a plane the format lacks.
  uint8_t* plane(int index);
  const uint8_t* plane(int index) const;

  Texture2D(std::shared_ptr<detail::DeviceCore> device, TextureDesc desc, std::shared_ptr<detail::Storage> storage,
            std::shared_ptr<detail::KeyedMutexState> keyed);
  ~Texture2D();
  const std::shared_ptr<detail::DeviceCore>& core() const { return device_; }
  const std::shared_ptr<detail::Storage>& storage() const { return storage_; }
  const std::shared_ptr<detail::KeyedMutexState>& keyed() const { return keyed_; }

 private:
  friend class DeviceContext;
  bool mapped_ = false;
  std::shared_ptr<detail::DeviceCore> device_;
  TextureDesc desc_;
  std::shared_ptr<detail::Storage> storage_;
  std::shared_ptr<detail::KeyedMutexState> keyed_;
};

// The keyed mutex of a shared texture, as seen from one device.
class KeyedMutex {
 public:
  // S_OK when the mutex was released with `key` and is now held by this side;
  // WAIT_TIMEOUT when that did not happen within `timeout_ms`.
  Hr acquire_sync(uint64_t key, uint32_t timeout_ms);
  // Releases the mutex with `key`; DXGI_ERROR_INVALID_CALL when this side does not hold it.
  Hr release_sync(uint64_t key);

  KeyedMutex(std::shared_ptr<detail::DeviceCore> d, std::shared_ptr<detail::KeyedMutexState> s)
      : device_(std::move(d)), state_(std::move(s)) {}

 private:
  std::shared_ptr<detail::DeviceCore> device_;
  std::shared_ptr<detail::KeyedMutexState> state_;
};

class DxgiResource1 {
 public:
  // A handle other devices can open the texture with. The texture must have been
  // made with MISC_SHARED_NTHANDLE. Close it with close_handle().
  Hr create_shared_handle(const void* security_attributes, uint32_t access, const char16_t* name, SharedHandle* out);
  explicit DxgiResource1(std::shared_ptr<const Texture2D> t) : texture_(std::move(t)) {}

 private:
  std::shared_ptr<const Texture2D> texture_;
};

// Closes a shared handle; false when it names nothing. Textures already opened
// from it live on.
bool close_handle(SharedHandle handle);

class Query {
 public:
  const QueryDesc& desc() const { return desc_; }
  Query(std::shared_ptr<detail::DeviceCore> d, QueryDesc desc) : device_(std::move(d)), desc_(desc) {}
  const std::shared_ptr<detail::DeviceCore>& core() const { return device_; }

 private:
  friend class DeviceContext;
  bool issued_ = false;
  std::shared_ptr<detail::DeviceCore> device_;
  QueryDesc desc_;
};

class VideoProcessorEnumerator {
 public:
  const VideoContentDesc& content() const { return content_; }
  VideoProcessorEnumerator(std::shared_ptr<detail::DeviceCore> d, VideoContentDesc c)
      : device_(std::move(d)), content_(c) {}
  const std::shared_ptr<detail::DeviceCore>& core() const { return device_; }

 private:
  std::shared_ptr<detail::DeviceCore> device_;
  VideoContentDesc content_;
};

class VideoProcessor {
 public:
  struct State;
  VideoProcessor(std::shared_ptr<detail::DeviceCore> d, std::shared_ptr<const VideoProcessorEnumerator> e);
  ~VideoProcessor();
  const std::shared_ptr<detail::DeviceCore>& core() const { return device_; }
  State& state() { return *state_; }

 private:
  std::shared_ptr<detail::DeviceCore> device_;
  std::shared_ptr<const VideoProcessorEnumerator> enumerator_;
  std::unique_ptr<State> state_;
};

class VideoProcessorInputView {
 public:
  VideoProcessorInputView(std::shared_ptr<Texture2D> t, InputViewDesc d) : texture_(std::move(t)), desc_(d) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
  InputViewDesc desc_;
};

class VideoProcessorOutputView {
 public:
  VideoProcessorOutputView(std::shared_ptr<Texture2D> t, OutputViewDesc d) : texture_(std::move(t)), desc_(d) {}
  const std::shared_ptr<Texture2D>& texture() const { return texture_; }

 private:
  std::shared_ptr<Texture2D> texture_;
  OutputViewDesc desc_;
};

struct VideoProcessorStream {
  bool enable = true;
  uint32_t output_index = 0;
  uint32_t input_frame_or_field = 0;
  uint32_t past_frames = 0;
  uint32_t future_frames = 0;
  std::shared_ptr<VideoProcessorInputView> input_surface;
};

class VideoDevice {
 public:
  Hr create_video_processor_enumerator(const VideoContentDesc& desc, std::shared_ptr<VideoProcessorEnumerator>* out);
  Hr create_video_processor(const std::shared_ptr<VideoProcessorEnumerator>& enumerator, uint32_t rate_index,
                            std::shared_ptr<VideoProcessor>* out);
  Hr create_video_processor_input_view(const std::shared_ptr<Texture2D>& texture,
                                       const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                       const InputViewDesc& desc, std::shared_ptr<VideoProcessorInputView>* out);
  Hr create_video_processor_output_view(const std::shared_ptr<Texture2D>& texture,
                                        const std::shared_ptr<VideoProcessorEnumerator>& enumerator,
                                        const OutputViewDesc& desc, std::shared_ptr<VideoProcessorOutputView>* out);

  explicit VideoDevice(std::shared_ptr<detail::DeviceCore> d) : device_(std::move(d)) {}

 private:
  std::shared_ptr<detail::DeviceCore> device_;
};

class VideoContext {
 public:
  void video_processor_set_stream_dest_rect(VideoProcessor& processor, uint32_t stream, bool enable, Rect rect);
  void video_processor_set_output_background_color(VideoProcessor& processor, bool ycbcr, VideoColor color);
  // Scales each enabled stream's input into its destination rectangle of the
  // output (the whole output when none is set), fills the rest with the
  // background colour and writes the output's format: BGRA to NV12 is BT.601,
  // video (limited) range. Only one stream is supported.
  Hr video_processor_blt(VideoProcessor& processor, VideoProcessorOutputView& output, uint32_t output_frame,
                         std::span<const VideoProcessorStream> streams);

  explicit VideoContext(std::shared_ptr<detail::DeviceCore> d) : device_(std::move(d)) {}

 private:
  std::shared_ptr<detail::DeviceCore> device_;
};

class DeviceContext {
 public:
  // Same size and format, both of this device; a keyed-mutex texture must be held.
  Hr copy_resource(Texture2D& dst, const Texture2D& src);
  // Staging (or dynamic) textures with the matching CPU access only.
  Hr map(Texture2D& texture, uint32_t subresource, MapType type, uint32_t flags, MappedSubresource* out);
  void unmap(Texture2D& texture, uint32_t subresource);
  // Writes `data` (rows of `row_pitch` bytes; NV12: luma rows, then chroma
  // rows) into the texture, or into `box` of it.
  Hr update_subresource(Texture2D& dst, uint32_t subresource, const Box* box, const void* data, uint32_t row_pitch,
                        uint32_t depth_pitch);
  void flush();
  void end(Query& query);
  // S_OK with the result (for an event query a 4-byte BOOL, TRUE once the work
  // before End is finished), S_FALSE while it is not finished.
  Hr get_data(Query& query, void* data, uint32_t size, uint32_t flags);
  Hr query_video_context(std::shared_ptr<VideoContext>* out);

  explicit DeviceContext(std::shared_ptr<detail::DeviceCore> d) : device_(std::move(d)) {}
  const std::shared_ptr<detail::DeviceCore>& core() const { return device_; }

 private:
  std::shared_ptr<detail::DeviceCore> device_;
};

class Multithread {
 public:
  // Returns whether protection was on before.
  bool set_multithread_protected(bool on);
  explicit Multithread(std::shared_ptr<detail::DeviceCore> d) : device_(std::move(d)) {}

 private:
  std::shared_ptr<detail::DeviceCore> device_;
};

class DxgiDevice {
 public:
  Hr get_adapter(std::shared_ptr<Adapter>* out);
  explicit DxgiDevice(std::shared_ptr<detail::DeviceCore> d) : device_(std::move(d)) {}

 private:
  std::shared_ptr<detail::DeviceCore> device_;
};

class Device1 {
 public:
  Hr open_shared_resource1(SharedHandle handle, std::shared_ptr<Texture2D>* out);
  explicit Device1(std::shared_ptr<detail::DeviceCore> d) : device_(std::move(d)) {}

 private:
  std::shared_ptr<detail::DeviceCore> device_;
};

class Device {
 public:
  Hr create_texture_2d(const TextureDesc& desc, const SubresourceData* initial, std::shared_ptr<Texture2D>* out);
  Hr create_query(const QueryDesc& desc, std::shared_ptr<Query>* out);
  Hr get_immediate_context(std::shared_ptr<DeviceContext>* out);
  Hr query_video_device(std::shared_ptr<VideoDevice>* out);
  Hr query_multithread(std::shared_ptr<Multithread>* out);
  Hr query_dxgi_device(std::shared_ptr<DxgiDevice>* out);
  Hr query_device1(std::shared_ptr<Device1>* out);
  uint32_t creation_flags() const;
  // The enumeration number of the adapter the device runs on.
  uint32_t adapter_index() const;

  explicit Device(std::shared_ptr<detail::DeviceCore> d) : core_(std::move(d)) {}
  const std::shared_ptr<detail::DeviceCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::DeviceCore> core_;
};

// ---------------------------------------------------------------------------
// Machines and systems

struct OutputSpec {
  std::u16string device_name;
  Rect desktop;
  MonitorHandle monitor = 0;
  bool attached = true;
};

struct AdapterSpec {
  std::u16string description;  // cut to 128 units in the descriptor
  uint32_t vendor_id = 0;
  uint32_t device_id = 0;
  uint64_t dedicated_video_memory = 0;
  uint64_t shared_system_memory = 0;
  Luid luid;
  bool software = false;
  std::vector<OutputSpec> outputs;
};

struct Machine {
  std::vector<AdapterSpec> adapters;
  // The primary display's mode; nothing when the display settings cannot be read.
  std::optional<DisplayMode> display;
};

class System {
 public:
  // `probe` describes the machine each time a factory is made (monitors come
  // and go); `hook` may be null.
  System(std::function<Machine()> probe, std::shared_ptr<CallHook> hook);

  Hr create_dxgi_factory1(std::shared_ptr<Factory>* out);
  // With an adapter the driver type must be Unknown; without one it must be
  // Hardware and the device goes on the first hardware adapter.
  Hr d3d11_create_device(const std::shared_ptr<Adapter>& adapter, DriverType driver, uint32_t flags,
                         std::span<const FeatureLevel> levels, uint32_t sdk_version, std::shared_ptr<Device>* out);
  // The primary display's current mode; false when it cannot be read.
  bool enum_display_settings_current(DisplayMode* out);

 private:
  std::shared_ptr<detail::MachineState> machine_state();
  std::function<Machine()> probe_;
  std::shared_ptr<CallHook> hook_;
};

// The Linux backend: the CPU as the one hardware adapter, the X server's
// monitors (XRandR, $DISPLAY) as its outputs, none without a display.
System& system();
// What the Linux backend sees right now.
Machine probe_linux_machine();

// Bytes per row the layer gives a texture of this format and width.
uint32_t row_pitch_for(Format format, uint32_t width);

}  // namespace platform::gpu
