// Deep links handed over by the desktop (brighttarn://tarn/ID and anything
// else a second launch passes): the URL parse and the Tarn id rules. An id that
// passes is one the room address can carry as it is.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/deep_links.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = app::parse_link_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  auto id = app::tarn_id_of(*url);
  if (!id) return 0;
  FUZZ_CHECK(!id->empty() && id->size() <= 64);
  for (char c : *id)
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  return 0;
}
