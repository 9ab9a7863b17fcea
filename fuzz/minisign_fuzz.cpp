// Update signatures as the site serves them (minisign text or base64 of it),
// read and checked against the pinned key, given as text and as built in.

#include <cstdint>
#include <string_view>

#include "updates/signature.h"

namespace {
// The pinned public-key file as text.
constexpr std::string_view kKey =
    "untrusted comment: minisign public key A5362A5063FC9296\n"
    "RWSWkvxjUCo2pS87CeMZweuOfHOeFNwhU2DhtVERMAXyTo7IpOTJbhzp\n";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updates::trim_unicode_space(text);
  (void)updates::read_minisign_text(text);
  (void)updates::verify_update_signature_with_key(kKey, "MZ installer bytes", text);
  (void)updates::verify_update_signature("MZ installer bytes", text);
  // The input as the key, too: the key text goes through the same reader.
  (void)updates::verify_update_signature_with_key(text, "MZ", "untrusted comment: x\nRW\nt\nx\n");
  return 0;
}
