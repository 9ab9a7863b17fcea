// Session descriptions from the site's SFU: the parse, and writing back what
// parsed. The entries one description makes stay bounded.

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "rtc/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto d = rtc::sdp::parse(text);
  if (!d.ok()) return 0;
  for (const auto& m : d->media) {
    FUZZ_CHECK(m.codecs.size() <= 128);
    for (const auto& c : m.codecs) FUZZ_CHECK(c.feedback.size() <= rtc::sdp::kMaxFeedbackPerCodec);
  }
  (void)rtc::sdp::write(*d);
  return 0;
}
