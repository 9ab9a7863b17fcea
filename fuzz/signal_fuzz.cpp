// The site's replies to the stream endpoint: read as one JSON value the way
// the client reads them, then as a redemption and the texts the session takes
// from the create and publish answers. Site text made safe stays within its cut.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "tamarin/signal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string shown = tamarin::site_text(text);
  FUZZ_CHECK(shown.size() <= 512);
  for (char c : shown) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  base::json::Json reply;
  try {
    reply = base::json::Json::parse(text);
  } catch (const base::json::Json::exception&) {
    return 0;
  }
  (void)tamarin::read_redemption(reply);
  for (const char* name : {"lease", "publishId", "roomId", "videoTrack", "audioTrack"})
    (void)tamarin::reply_string(reply, name);
  if (reply.is_object()) {
    auto answer = reply.find("answer");
    if (answer != reply.end() && answer->is_object()) (void)tamarin::reply_string(*answer, "sdp");
  }
  return 0;
}
