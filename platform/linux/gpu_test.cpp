// The graphics layer on the CPU: textures, copies, mapping, keyed mutexes,
// shared handles, queries, the video processor and the fault switches.

#include "platform/gpu.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/gpu_fake.h"

namespace platform::gpu {
namespace {

// Exercises the graphics layer through fake machines, so no display or graphics card is needed.
// Each test builds its own FakeGpu, opens devices on chosen adapters and works through their
// textures, contexts and queries; none shares state with another. The helpers below supply
// devices, descriptions and filled pictures. Two fixtures carry the longer setups: a texture
// shared between two devices under a keyed mutex, and a video processor with its views. Faults are
// injected through rules on the fake, which answer a call in place of the layer.
constexpr FeatureLevel kLevels[] = {FeatureLevel::L11_0};
constexpr uint32_t kFlags = CREATE_DEVICE_BGRA_SUPPORT | CREATE_DEVICE_VIDEO_SUPPORT;

// Opens a device on the adapter at the given index. The driver type must be Unknown when an
// adapter is passed; the creation rules test shows Hardware being refused there. EXPECT is used
// because ASSERT macros need a function returning void.
std::shared_ptr<Device> device_on(System& sys, uint32_t adapter) {
  std::shared_ptr<Factory> f;
  EXPECT_TRUE(sys.create_dxgi_factory1(&f).is_ok());
  std::shared_ptr<Adapter> a;
  EXPECT_TRUE(f->enum_adapters1(adapter, &a).is_ok());
  std::shared_ptr<Device> d;
  EXPECT_TRUE(sys.d3d11_create_device(a, DriverType::Unknown, kFlags, kLevels, SDK_VERSION, &d).is_ok());
  return d;
}

// Staging textures get CPU read access and no bind flags, since creation refuses a bound staging
// texture. Other usages get bind flags and no CPU access, which is refused on default ones.
TextureDesc bgra(uint32_t w, uint32_t h, Usage usage = Usage::Default) {
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = Format::B8G8R8A8_UNORM;
  d.usage = usage;
  if (usage == Usage::Staging)
    d.cpu_access_flags = CPU_ACCESS_READ;
  else
    d.bind_flags = BIND_SHADER_RESOURCE | BIND_RENDER_TARGET;
  return d;
}

TextureDesc nv12(uint32_t w, uint32_t h) {
  TextureDesc d;
  d.width = w;
  d.height = h;
  d.format = Format::NV12;
  // The video processor's output view is refused without this flag.
  d.bind_flags = BIND_RENDER_TARGET;
  return d;
}

std::shared_ptr<Texture2D> make(Device& d, const TextureDesc& desc) {
  std::shared_ptr<Texture2D> t;
  Hr s = d.create_texture_2d(desc, nullptr, &t);
  EXPECT_TRUE(s.is_ok()) << s.text();
  return t;
}

std::shared_ptr<DeviceContext> context(Device& d) {
  std::shared_ptr<DeviceContext> c;
  EXPECT_TRUE(d.get_immediate_context(&c).is_ok());
  return c;
}

void fill_bgra(Texture2D& t, uint8_t b, uint8_t g, uint8_t r) {
  for (uint32_t y = 0; y < t.desc().height; ++y)
    for (uint32_t x = 0; x < t.desc().width; ++x) {
      // Rows are stepped by pitch, not by width: a 10 pixel row has 40 bytes of pixels but a pitch
      // of 64.
      uint8_t* p = t.data() + size_t(y) * t.row_pitch() + x * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
}

TEST(GpuEnumeration, FactoryListsAdaptersAndOutputsThenNotFound) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  std::shared_ptr<Factory> f;
  ASSERT_TRUE(fake.system.create_dxgi_factory1(&f).is_ok());
  std::shared_ptr<Adapter> a;
  ASSERT_TRUE(f->enum_adapters1(1, &a).is_ok());
  AdapterDesc desc;
  ASSERT_TRUE(a->get_desc1(&desc).is_ok());
  EXPECT_EQ(desc.vendor_id, 0x8086u);
  EXPECT_EQ(desc.description[0], u'I');
  // The description array has 128 elements, and its last one must be the terminator.
  EXPECT_EQ(desc.description[127], u'\0');
  std::shared_ptr<Output> o;
  ASSERT_TRUE(a->enum_outputs(0, &o).is_ok());
  OutputDesc od;
  ASSERT_TRUE(o->get_desc(&od).is_ok());
  EXPECT_EQ(od.monitor, 1);
  EXPECT_EQ(a->enum_outputs(1, &o).code, DXGI_ERROR_NOT_FOUND);
  // A failed lookup also clears the pointer, which still held output 0 from the call above.
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(f->enum_adapters1(2, &a).code, DXGI_ERROR_NOT_FOUND);
}

TEST(GpuEnumeration, DeviceWithoutAdapterGoesOnFirstHardwareAdapter) {
  Machine m;
  // The software adapter is put first, so taking index 0 blindly would fail the check for index 1
  // below.
  m.adapters.push_back(FakeGpu::basic_render_driver());
  m.adapters.push_back(FakeGpu::adapter(u"Real", 0x1002, 1 << 30, Luid{7, 0}));
  FakeGpu fake(m);
  std::shared_ptr<Device> d;
  ASSERT_TRUE(fake.system.d3d11_create_device(nullptr, DriverType::Hardware, kFlags, kLevels, SDK_VERSION, &d).is_ok());
  EXPECT_EQ(d->adapter_index(), 1u);
  std::shared_ptr<DxgiDevice> dx;
  ASSERT_TRUE(d->query_dxgi_device(&dx).is_ok());
  std::shared_ptr<Adapter> a;
  ASSERT_TRUE(dx->get_adapter(&a).is_ok());
  AdapterDesc desc;
  ASSERT_TRUE(a->get_desc(&desc).is_ok());
  // Going from the device back to its adapter must lead to the same one, identified by its luid.
  EXPECT_EQ(desc.luid, (Luid{7, 0}));
}

TEST(GpuEnumeration, DeviceCreationRulesAndNoHardware) {
  Machine m;
  m.adapters.push_back(FakeGpu::basic_render_driver());
  FakeGpu fake(m);
  std::shared_ptr<Device> d;
  // The only adapter is a software one, so a hardware device has nowhere to go.
  EXPECT_EQ(fake.system.d3d11_create_device(nullptr, DriverType::Hardware, kFlags, kLevels, SDK_VERSION, &d).code,
            DXGI_ERROR_UNSUPPORTED);
  // The same call with a wrong SDK version gives a different error, so the version is judged ahead
  // of the search for hardware.
  EXPECT_EQ(fake.system.d3d11_create_device(nullptr, DriverType::Hardware, kFlags, kLevels, 6, &d).code, E_INVALIDARG);
  FakeGpu one = FakeGpu::single(0x10DE);
  std::shared_ptr<Factory> f;
  ASSERT_TRUE(one.system.create_dxgi_factory1(&f).is_ok());
  std::shared_ptr<Adapter> a;
  ASSERT_TRUE(f->enum_adapters1(0, &a).is_ok());
  // An explicit adapter goes with driver type Unknown; naming Hardware as well is a contradiction
  // and is refused.
  EXPECT_EQ(one.system.d3d11_create_device(a, DriverType::Hardware, kFlags, kLevels, SDK_VERSION, &d).code,
            E_INVALIDARG);
  // Video interfaces need the video-support flag.
  ASSERT_TRUE(
      one.system.d3d11_create_device(a, DriverType::Unknown, CREATE_DEVICE_BGRA_SUPPORT, kLevels, SDK_VERSION, &d)
          .is_ok());
  std::shared_ptr<VideoDevice> vd;
  EXPECT_EQ(d->query_video_device(&vd).code, E_NOINTERFACE);
}

TEST(GpuTextures, CreationChecksDescriptions) {
  FakeGpu fake = FakeGpu::single(0x8086);
  auto d = device_on(fake.system, 0);
  std::shared_ptr<Texture2D> t;
  struct Case {
    const char* name;
    TextureDesc desc;
  };
  // NV12 shares each chroma pair between two columns, so an odd width such as 1281 cannot be laid
  // out.
  TextureDesc odd = nv12(1281, 720);
  TextureDesc zero = bgra(0, 10);
  TextureDesc cpu_default = bgra(16, 16);
  // Default usage has no CPU access, so this flag alone must sink an otherwise valid description.
  cpu_default.cpu_access_flags = CPU_ACCESS_READ;
  TextureDesc staging_bound = bgra(16, 16, Usage::Staging);
  staging_bound.bind_flags = BIND_RENDER_TARGET;
  TextureDesc unknown = bgra(16, 16);
  unknown.format = Format::Unknown;
  for (const Case& c : {Case{"odd nv12", odd}, Case{"zero", zero}, Case{"cpu on default", cpu_default},
                        Case{"bound staging", staging_bound}, Case{"unknown format", unknown}}) {
    EXPECT_EQ(d->create_texture_2d(c.desc, nullptr, &t).code, E_INVALIDARG) << c.name;
    // A refused creation must leave the output null as well as return the error.
    EXPECT_EQ(t, nullptr) << c.name;
  }
  auto n = make(*d, nv12(64, 32));
  EXPECT_EQ(n->row_pitch(), 64u);
  // 32 luma rows plus 16 rows of interleaved chroma make 48 rows of 64 bytes.
  EXPECT_EQ(n->size_bytes(), 64u * 48);
  EXPECT_EQ(n->plane(1), n->data() + 64 * 32);
  auto b = make(*d, bgra(10, 3));
  EXPECT_EQ(b->row_pitch(), 64u);  // rows are 64-byte aligned
  EXPECT_EQ(b->plane(1), nullptr);
}

// Sends a pattern through upload, copy and map, and compares it at the far end. The texture's
// pitch may be wider than the 80 bytes of pixels in a row, so each step has to respect both
// pitches.
TEST(GpuTextures, UpdateCopyAndMapRoundTrip) {
  FakeGpu fake = FakeGpu::single(0x8086);
  auto d = device_on(fake.system, 0);
  auto ctx = context(*d);
  auto src = make(*d, bgra(20, 4));
  auto staging = make(*d, bgra(20, 4, Usage::Staging));
  std::vector<uint8_t> pixels(20 * 4 * 4);
  // Values wrap at 256, and successive rows start differently (row 0 with 0, row 1 with 80 * 3 =
  // 240), so a row read at the wrong offset shows up.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 3);
  ASSERT_TRUE(ctx->update_subresource(*src, 0, nullptr, pixels.data(), 80, 0).is_ok());
  ASSERT_TRUE(ctx->copy_resource(*staging, *src).is_ok());
  MappedSubresource m;
  ASSERT_TRUE(ctx->map(*staging, 0, MapType::Read, 0, &m).is_ok());
  ASSERT_NE(m.data, nullptr);
  // Only the 80 pixel bytes of each row are compared; the padding after them is not part of the
  // picture.
  for (uint32_t y = 0; y < 4; ++y)
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(m.data) + y * m.row_pitch, pixels.data() + y * 80, 80), 0);
  MappedSubresource again;
  EXPECT_EQ(ctx->map(*staging, 0, MapType::Read, 0, &again).code, E_INVALIDARG);  // mapped twice
  ctx->unmap(*staging, 0);
  // Default textures cannot be mapped; unlike textures cannot be copied.
  EXPECT_EQ(ctx->map(*src, 0, MapType::Read, 0, &m).code, E_INVALIDARG);
  // One pixel wider than the source, which is enough to make the copy unlike.
  auto other = make(*d, bgra(21, 4));
  EXPECT_EQ(ctx->copy_resource(*other, *src).code, E_INVALIDARG);
  // A box writes only its part.
  uint8_t red[4] = {0, 0, 255, 255};
  // Left 1, top 1, right 2, bottom 2: exactly one pixel, with front and back spanning a single
  // slice.
  Box box{1, 1, 0, 2, 2, 1};
  ASSERT_TRUE(ctx->update_subresource(*src, 0, &box, red, 4, 0).is_ok());
  // Row 1, pixel 1, third byte: the red channel of the pixel just written.
  EXPECT_EQ(src->data()[src->row_pitch() + 4 + 2], 255);
  // The pixel to the left keeps the first upload's value, 240, so the box did not spill over.
  EXPECT_EQ(src->data()[src->row_pitch() + 0], pixels[80]);
}

TEST(GpuTextures, ObjectsOfOneDeviceAreRefusedOnAnother) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  auto a = device_on(fake.system, 0);
  auto b = device_on(fake.system, 1);
  // Size, format and usage are the same on both sides, so the differing device is the only ground
  // for refusal.
  auto ta = make(*a, bgra(8, 8));
  auto tb = make(*b, bgra(8, 8));
  EXPECT_EQ(context(*a)->copy_resource(*ta, *tb).code, E_INVALIDARG);
}

TEST(GpuQueries, EventQuerySignalsAtEnd) {
  FakeGpu fake = FakeGpu::single(0x8086);
  auto d = device_on(fake.system, 0);
  auto ctx = context(*d);
  std::shared_ptr<Query> q;
  ASSERT_TRUE(d->create_query(QueryDesc{}, &q).is_ok());
  int32_t done = 0;
  // The query has not been ended yet, so it reports not signalled.
  EXPECT_EQ(ctx->get_data(*q, &done, 4, ASYNC_GETDATA_DONOTFLUSH).code, S_FALSE);
  ctx->end(*q);
  EXPECT_EQ(ctx->get_data(*q, &done, 4, 0).code, S_OK);
  EXPECT_EQ(done, 1);
}

// Checks how a rule picks its calls. With skip 1, times 1 and adapter 1, calls on adapter 0
// neither fail nor use up the skip; on adapter 1 the first passes, the second fails and the third
// passes again.
TEST(GpuFaults, RulesSkipCountAndScopeToAdapters) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  Faults::Rule r;
  r.call = Call::CreateTexture2D;
  r.code = E_OUTOFMEMORY;
  r.skip = 1;
  r.times = 1;
  r.adapter = 1;
  fake.faults->add(r);
  auto a = device_on(fake.system, 0);
  auto b = device_on(fake.system, 1);
  std::shared_ptr<Texture2D> t;
  EXPECT_TRUE(a->create_texture_2d(bgra(8, 8), nullptr, &t).is_ok());  // other adapter
  EXPECT_TRUE(b->create_texture_2d(bgra(8, 8), nullptr, &t).is_ok());  // skipped
  EXPECT_EQ(b->create_texture_2d(bgra(8, 8), nullptr, &t).code, E_OUTOFMEMORY);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(b->create_texture_2d(bgra(8, 8), nullptr, &t).is_ok());  // used up
  // The count covers one call on the first device and three on the second, failed or not, whatever
  // adapter the rule names.
  EXPECT_EQ(fake.faults->count(Call::CreateTexture2D), 4u);

  Faults::Rule none;
  none.call = Call::CreateQuery;
  // This rule makes the call report success while handing back no object, a case callers have to
  // check for separately from the error code. It names no adapter, so it also applies to device a.
  none.null_object = true;
  fake.faults->add(none);
  std::shared_ptr<Query> q;
  EXPECT_TRUE(a->create_query(QueryDesc{}, &q).is_ok());
  EXPECT_EQ(q, nullptr);
}

// One texture seen from two devices on different adapters, each side with its own keyed mutex
// object over the same state. The fake is declared first because the devices are made from it in
// the member initialisers, and members are initialised in declaration order.
struct SharedPairFixture {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  std::shared_ptr<Device> cap = device_on(fake.system, 1);
  std::shared_ptr<Device> enc = device_on(fake.system, 0);
  std::shared_ptr<Texture2D> cap_tex, enc_tex;
  std::shared_ptr<KeyedMutex> cap_mutex, enc_mutex;
  SharedHandle handle = 0;

  // Kept out of the constructor because ASSERT macros return from the function, which a
  // constructor does not allow. Call it once before using the textures or mutexes.
  void build() {
    TextureDesc d = bgra(16, 8);
    // Both flags matter: the first permits a handle to be made, the second gives the texture the
    // mutex that the queries below ask for.
    d.misc_flags = MISC_SHARED_NTHANDLE | MISC_SHARED_KEYEDMUTEX;
    cap_tex = make(*cap, d);
    std::shared_ptr<DxgiResource1> res;
    ASSERT_TRUE(cap_tex->query_resource1(&res).is_ok());
    ASSERT_TRUE(
        res->create_shared_handle(nullptr, SHARED_RESOURCE_READ | SHARED_RESOURCE_WRITE, nullptr, &handle).is_ok());
    std::shared_ptr<Device1> d1;
    ASSERT_TRUE(enc->query_device1(&d1).is_ok());
    ASSERT_TRUE(d1->open_shared_resource1(handle, &enc_tex).is_ok());
    ASSERT_TRUE(cap_tex->query_keyed_mutex(&cap_mutex).is_ok());
    ASSERT_TRUE(enc_tex->query_keyed_mutex(&enc_mutex).is_ok());
  }
};

TEST(GpuSharing, KeyedMutexHandsTheTextureAcrossDevicesByKey) {
  SharedPairFixture f;
  f.build();
  auto frame = make(*f.cap, bgra(16, 8));
  fill_bgra(*frame, 1, 2, 3);
  auto cap_ctx = context(*f.cap);
  auto enc_ctx = context(*f.enc);
  // Touching the shared texture without holding its mutex is refused.
  EXPECT_EQ(cap_ctx->copy_resource(*f.cap_tex, *frame).code, DXGI_ERROR_INVALID_CALL);
  // A new mutex is free under key 0, so the capture side goes first.
  ASSERT_EQ(f.cap_mutex->acquire_sync(0, 1000).code, S_OK);
  ASSERT_TRUE(cap_ctx->copy_resource(*f.cap_tex, *frame).is_ok());
  ASSERT_TRUE(f.cap_mutex->release_sync(1).is_ok());
  // The capture side cannot take it back under key 0 now; it waits and times out.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.cap_mutex->acquire_sync(0, 20).code, WAIT_TIMEOUT);
  // The bound is 15 ms for a 20 ms timeout, leaving some slack while still proving that the call
  // waited.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15));
  ASSERT_EQ(f.enc_mutex->acquire_sync(1, 1000).code, S_OK);
  auto out = make(*f.enc, bgra(16, 8));
  ASSERT_TRUE(enc_ctx->copy_resource(*out, *f.enc_tex).is_ok());
  // The frame was filled with blue 1, green 2, red 3, so byte 2 is red, now read through the other
  // device's texture.
  EXPECT_EQ(out->data()[2], 3);
  // A release by the side that does not hold it is refused.
  EXPECT_EQ(f.cap_mutex->release_sync(0).code, DXGI_ERROR_INVALID_CALL);
  ASSERT_TRUE(f.enc_mutex->release_sync(0).is_ok());
  // Released under key 0 just before, so even a zero timeout succeeds.
  EXPECT_EQ(f.cap_mutex->acquire_sync(0, 0).code, S_OK);
}

TEST(GpuSharing, WaitingSideWakesWhenTheKeyArrives) {
  SharedPairFixture f;
  f.build();
  ASSERT_EQ(f.cap_mutex->acquire_sync(0, 1000).code, S_OK);
  std::thread other([&] {
    // The pause gives the main thread time to start waiting. If it is late, the key is already
    // there and the test still passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.cap_mutex->release_sync(1).is_ok());
  });
  // EXPECT rather than ASSERT, so a failure still reaches the join; destroying a thread that is
  // still joinable would end the process.
  EXPECT_EQ(f.enc_mutex->acquire_sync(1, 5000).code, S_OK);
  other.join();
}

TEST(GpuSharing, HandlesNeedNtSharingAndCloseOnce) {
  SharedPairFixture f;
  f.build();
  EXPECT_TRUE(close_handle(f.handle));
  EXPECT_FALSE(close_handle(f.handle));
  std::shared_ptr<Device1> d1;
  ASSERT_TRUE(f.enc->query_device1(&d1).is_ok());
  std::shared_ptr<Texture2D> t;
  // Both textures are still alive, so the refusal comes from the closed handle and not from lost
  // storage.
  EXPECT_EQ(d1->open_shared_resource1(f.handle, &t).code, E_HANDLE);
  auto plain = make(*f.cap, bgra(4, 4));
  std::shared_ptr<DxgiResource1> res;
  // Any texture can be asked for this interface; the missing sharing flag is only noticed when a
  // handle is requested.
  ASSERT_TRUE(plain->query_resource1(&res).is_ok());
  SharedHandle h = 0;
  EXPECT_EQ(res->create_shared_handle(nullptr, SHARED_RESOURCE_READ, nullptr, &h).code, E_INVALIDARG);
  std::shared_ptr<KeyedMutex> km;
  EXPECT_EQ(plain->query_keyed_mutex(&km).code, E_NOINTERFACE);
}

// One blit of a uniform picture into a letterboxed NV12 output.
struct Blit {
  FakeGpu fake = FakeGpu::single(0x8086);
  std::shared_ptr<Device> d = device_on(fake.system, 0);
  std::shared_ptr<VideoDevice> vd;
  std::shared_ptr<VideoContext> vc;
  std::shared_ptr<VideoProcessorEnumerator> e;
  std::shared_ptr<VideoProcessor> p;

  // Sets up a processor for the given input and output sizes. The fractions 0.0625 and 0.5 are
  // what the bars test reads back as bytes 16 and 128.
  Blit(uint32_t iw, uint32_t ih, uint32_t ow, uint32_t oh) {
    EXPECT_TRUE(d->query_video_device(&vd).is_ok());
    EXPECT_TRUE(context(*d)->query_video_context(&vc).is_ok());
    VideoContentDesc c;
    c.input_width = iw, c.input_height = ih, c.output_width = ow, c.output_height = oh;
    EXPECT_TRUE(vd->create_video_processor_enumerator(c, &e).is_ok());
    EXPECT_TRUE(vd->create_video_processor(e, 0, &p).is_ok());
    vc->video_processor_set_output_background_color(*p, true, VideoColor{0.0625f, 0.5f, 0.5f, 1.0f});
  }
  // Creates the views anew for each call and returns the first failure, so a test can tell a
  // refused view by its code without the blit running.
  Hr run(const std::shared_ptr<Texture2D>& in, const std::shared_ptr<Texture2D>& out) {
    std::shared_ptr<VideoProcessorInputView> iv;
    std::shared_ptr<VideoProcessorOutputView> ov;
    if (Hr s = vd->create_video_processor_input_view(in, e, InputViewDesc{}, &iv); !s) return s;
    if (Hr s = vd->create_video_processor_output_view(out, e, OutputViewDesc{}, &ov); !s) return s;
    VideoProcessorStream st;
    st.input_surface = iv;
    return vc->video_processor_blt(*p, *ov, 0, std::span(&st, 1));
  }
};

TEST(GpuVideoProcessor, ScalesIntoTheRectangleAndFillsBars) {
  Blit b(64, 16, 64, 32);
  // The 16 picture rows land on output rows 8 to 23, the bottom edge 24 being exclusive. That
  // leaves bars of 8 rows above and below.
  b.vc->video_processor_set_stream_dest_rect(*b.p, 0, true, Rect{0, 8, 64, 24});
  auto in = make(*b.d, bgra(64, 16));
  fill_bgra(*in, 255, 255, 255);  // white
  auto out = make(*b.d, nv12(64, 32));
  // Prefilled with a value that is neither bar nor picture, so a row the blit failed to write is
  // caught.
  std::memset(out->data(), 0x55, out->size_bytes());
  ASSERT_TRUE(b.run(in, out).is_ok());
  auto Y = [&](uint32_t x, uint32_t y) { return out->plane(0)[y * out->row_pitch() + x]; };
  // One chroma row serves two luma rows, and each U, V pair serves two columns: for x 5 the pair
  // starts at byte 4, with V at byte 5.
  auto U = [&](uint32_t x, uint32_t y) { return out->plane(1)[(y / 2) * out->row_pitch() + (x & ~1u)]; };
  auto V = [&](uint32_t x, uint32_t y) { return out->plane(1)[(y / 2) * out->row_pitch() + (x & ~1u) + 1]; };
  // Rows 7 and 24 lie directly against the picture, so an edge off by one would show.
  for (uint32_t y : {0u, 7u, 24u, 31u}) {
    EXPECT_EQ(Y(5, y), 16) << y;
    EXPECT_EQ(U(5, y), 128) << y;
    EXPECT_EQ(V(5, y), 128) << y;
  }
  for (uint32_t y : {8u, 15u, 23u}) {
    // White becomes 235 in limited-range luma with neutral chroma; a difference of 1 allows for
    // rounding in conversion and scaling.
    EXPECT_NEAR(Y(30, y), 235, 1) << y;
    EXPECT_NEAR(U(30, y), 128, 1) << y;
  }
}

TEST(GpuVideoProcessor, RefusesWrongViews) {
  Blit b(16, 16, 16, 16);
  auto in = make(*b.d, bgra(16, 16));
  TextureDesc no_rt = nv12(16, 16);
  // Without the render target flag the texture is valid, but no output view can be made over it.
  no_rt.bind_flags = 0;
  auto out = make(*b.d, no_rt);
  EXPECT_EQ(b.run(in, out).code, E_INVALIDARG);
  auto staging = make(*b.d, bgra(16, 16, Usage::Staging));
  // Here the output is fine and the staging input is what gets refused.
  EXPECT_EQ(b.run(staging, make(*b.d, nv12(16, 16))).code, E_INVALIDARG);
}

TEST(GpuDisplay, ModeFromTheMachineAndItsFault) {
  FakeGpu fake = FakeGpu::hybrid_laptop();
  DisplayMode m;
  ASSERT_TRUE(fake.system.enum_display_settings_current(&m));
  EXPECT_EQ(m.frequency, 60u);
  // From here the call is answered by the fault, so the mode that was read a moment ago is no
  // longer reported.
  fake.faults->fail(Call::EnumDisplaySettings);
  EXPECT_FALSE(fake.system.enum_display_settings_current(&m));
}

}  // namespace
}  // namespace platform::gpu
