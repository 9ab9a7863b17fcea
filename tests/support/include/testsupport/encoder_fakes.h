#pragma once
// Test helpers for the engine's encoder parts: a fake encoding device and a
// sink that keeps the report lines. For the engine's own tests, which reach its
// inner headers.

#include <mutex>
#include <string>
#include <vector>

#include "platform/fake/mf.h"
#include "tamarin/log.h"
#include "tamarin/src/encode/mft.h"

namespace tamarin::media::testing {

class FakeDevice final : public EncodeDevice {
 public:
  AdapterIdentity identity{"Fake Graphics Adapter", 0x1a2b3, 0};
  bool adapter_fails = false;
  std::optional<HRESULT> texture_fails;

  mft::DeviceRef device_ref() const override { return token_; }
  Outcome<AdapterIdentity> device_adapter() const override {
    if (adapter_fails) return {mf_error(platform::E_FAIL), {}};
    return {platform::Hr::ok(), identity};
  }
  Outcome<mft::SurfacePtr> new_nv12_texture(uint32_t w, uint32_t h) const override {
    if (texture_fails) return {mf_error(*texture_fails), nullptr};
    return {platform::Hr::ok(), std::make_shared<mft::MemoryNv12Surface>(w, h)};
  }

 private:
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
};

class Lines {
 public:
  tamarin::LogSink sink() {
    return tamarin::LogSink([this](std::string l) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(std::move(l));
    });
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  std::string text() {
    std::string out;
    for (auto& l : get()) out += l + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tamarin::media::testing
