// Session descriptions from the site's SFU: the parse, and writing back what
// parsed. The entries one description makes stay bounded, and so does the heap
// the parse takes: at most kBytesPerByte for each byte of text, over a small
// fixed part (the description's own records).

#include <cstdint>
#include <string_view>

#include "alloc_meter.h"
#include "fuzz_check.h"
#include "rtc/sdp.h"

namespace {
constexpr size_t kBytesPerByte = 32;
constexpr size_t kFixedBytes = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<rtc::sdp::Description> d = base::Error("not parsed");
  {
    alloc_meter::Meter meter(kBytesPerByte * size + kFixedBytes);  // aborts past it
    d = rtc::sdp::parse(text);
  }
  if (!d.ok()) return 0;
  FUZZ_CHECK(d->media.size() <= rtc::sdp::kMaxMediaSections);
  for (const auto& m : d->media) {
    FUZZ_CHECK(m.codecs.size() <= 128);
    size_t feedback = 0;
    for (const auto& c : m.codecs) {
      FUZZ_CHECK(c.feedback.size() <= rtc::sdp::kMaxFeedbackPerCodec);
      feedback += c.feedback.size();
    }
    FUZZ_CHECK(feedback <= rtc::sdp::kMaxFeedbackPerSection);
    FUZZ_CHECK(m.ice_ufrag.size() <= 256 && m.ice_pwd.size() <= 256);
  }
  (void)rtc::sdp::write(*d);
  return 0;
}
