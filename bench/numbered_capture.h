#pragma once
// For the whole-stream benchmarks: the capture system with every picture's
// number read back as it is taken (the painter writes it into its pictures),
// and the count of the painter's pictures against those captured and sent.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/json.h"
#include "platform/capture.h"
#include "platform/fake/x11_client.h"
#include "testsupport/picture_numbers.h"

namespace bench {

namespace cap = platform::capture;

// A captured picture: its time (the capture's 100-ns stamp) and its number.
struct NumberedPicture {
  int64_t time = 0;
  uint32_t number = 0;
};

class NumberLog {
 public:
  void set_measuring(bool on) { measuring_ = on; }
  bool measuring() const { return measuring_.load(); }
  void captured(int64_t time, uint32_t number) {
    if (!measuring_) return;
    std::lock_guard lock(mu_);
    captured_.push_back({time, number});
  }
  // A picture written to the track, by its capture time in microseconds (as
  // the session's clock has it, so within a few microseconds of the stamp).
  void sent(int64_t capture_us) {
    if (!measuring_) return;
    std::lock_guard lock(mu_);
    sent_us_.push_back(capture_us);
  }

  // The painter's pictures (from the numbers of the first and last captured),
  // those captured and those sent, the numbers skipped among those sent, and
  // the share of whole seconds in which none was skipped.
  base::json::Json figures(double seconds) const {
    std::lock_guard lock(mu_);
    base::json::Json out = base::json::Json::object();
    if (captured_.size() < 2 || seconds <= 0) return out;
    const auto& first = captured_.front();
    const auto& last = captured_.back();
    const double span_s = double(last.time - first.time) / 1e7;
    const uint32_t drawn = platform::fake::picture_numbers_skipped(first.number, last.number) + 1;
    out["painter_fps"] = span_s > 0 ? double(drawn) / span_s : 0.0;
    out["captured_fps"] = double(captured_.size()) / seconds;
    // Each sent picture's number: the captured picture nearest its capture time.
    std::vector<NumberedPicture> sent;
    for (int64_t us : sent_us_) {
      const int64_t t = us * 10;
      auto it = std::lower_bound(captured_.begin(), captured_.end(), t,
                                 [](const NumberedPicture& p, int64_t v) { return p.time < v; });
      const NumberedPicture* best = nullptr;
      for (auto c : {it, it == captured_.begin() ? it : it - 1})
        if (c != captured_.end() && (!best || std::llabs(c->time - t) < std::llabs(best->time - t))) best = &*c;
      if (best && std::llabs(best->time - t) <= 10'000) sent.push_back(*best);
    }
    uint64_t skipped = 0;
    std::vector<uint32_t> per_second(size_t(seconds) + 2, 0);
    for (size_t i = 1; i < sent.size(); ++i) {
      const uint32_t s = platform::fake::picture_numbers_skipped(sent[i - 1].number, sent[i].number);
      skipped += s;
      const size_t second = size_t(std::max<int64_t>(0, sent[i].time - first.time) / 10'000'000);
      if (second < per_second.size()) per_second[second] += s;
    }
    const size_t whole = size_t(span_s);
    size_t clean = 0;
    for (size_t s = 0; s < whole && s < per_second.size(); ++s) clean += per_second[s] == 0 ? 1 : 0;
    out["numbered_sent"] = double(sent.size());
    out["skipped"] = double(skipped);
    out["clean_seconds_pct"] = whole > 0 ? 100.0 * double(clean) / double(whole) : 0.0;
    return out;
  }

 private:
  std::atomic<bool> measuring_{false};
  mutable std::mutex mu_;
  std::vector<NumberedPicture> captured_;
  std::vector<int64_t> sent_us_;
};

// A frame pool whose frames are read for their number as they are taken.
class NumberedPool final : public cap::FramePool, public std::enable_shared_from_this<NumberedPool> {
 public:
  NumberedPool(std::shared_ptr<cap::FramePool> inner, std::shared_ptr<NumberLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  platform::Outcome<std::shared_ptr<cap::CaptureFrame>> try_get_next_frame() override {
    auto next = inner_->try_get_next_frame();
    if (next.ok() && next.value && log_->measuring()) {
      auto surface = next.value->surface();
      auto time = next.value->system_relative_time();
      if (surface.ok() && surface.value && time.ok()) {
        if (auto n = testsupport::picture_number(*surface.value)) log_->captured(time.value, *n);
      }
    }
    return next;
  }
  platform::Outcome<cap::EventToken> add_frame_arrived(std::function<void(cap::FramePool&)> handler) override {
    // The handler is told this pool, so that it takes its frames through it.
    return inner_->add_frame_arrived([weak = weak_from_this(), handler](cap::FramePool& sender) {
      if (auto self = weak.lock())
        handler(*self);
      else
        handler(sender);
    });
  }
  platform::Hr remove_frame_arrived(cap::EventToken token) override { return inner_->remove_frame_arrived(token); }
  platform::Outcome<std::shared_ptr<cap::CaptureSession>> create_capture_session(
      std::shared_ptr<cap::CaptureItem> item) override {
    return inner_->create_capture_session(std::move(item));
  }
  int32_t buffer_count() const override { return inner_->buffer_count(); }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<cap::FramePool> inner_;
  std::shared_ptr<NumberLog> log_;
};

class NumberedCapture final : public cap::CaptureSystem {
 public:
  NumberedCapture(std::shared_ptr<cap::CaptureSystem> inner, std::shared_ptr<NumberLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  platform::Outcome<std::shared_ptr<cap::CaptureItem>> create_for_window(platform::windows::HWND window) override {
    return inner_->create_for_window(window);
  }
  platform::Outcome<std::shared_ptr<cap::FramePool>> create_free_threaded(std::shared_ptr<platform::gpu::Device> device,
                                                                          cap::PixelFormat format, int32_t buffers,
                                                                          cap::SizeInt32 size) override {
    auto pool = inner_->create_free_threaded(std::move(device), format, buffers, size);
    if (!pool.ok() || !pool.value) return pool;
    return {platform::Hr(), std::make_shared<NumberedPool>(pool.value, log_)};
  }

 private:
  std::shared_ptr<cap::CaptureSystem> inner_;
  std::shared_ptr<NumberLog> log_;
};

}  // namespace bench
