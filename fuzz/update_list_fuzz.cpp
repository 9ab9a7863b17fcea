// The update list the site serves: read strictly as JSON, then validated the
// way a check does before anything is downloaded. A plan that comes out names
// an installer on the site's own download folder. The text is also read as an
// installer signature's trusted comment, held against the plan it would vouch for.

#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fuzz_check.h"
#include "updates/trusted_comment.h"
#include "updates/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)updates::parse_version(text.substr(0, 64));
  // A comment accepted names exactly the listed file.
  if (updates::check_trusted_comment(text, "BrightTarn-1.2.3-setup.run", "1.2.3").ok())
    FUZZ_CHECK(updates::comment_file_name(text) == "BrightTarn-1.2.3-setup.run");
  (void)updates::file_name_version(text);
  auto list = base::json::parse_strict(text);
  if (!list.ok()) return 0;
  constexpr std::string_view kSite = "https://brighttarn.app";
  auto e = updates::evaluate_update_list("0.1.0", *list, kSite);
  if (e.plan) FUZZ_CHECK(updates::is_site_desktop_download(kSite, e.plan->url));
  return 0;
}
