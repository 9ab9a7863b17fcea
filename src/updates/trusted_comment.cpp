/*
 * Ties a signed trusted comment to one entry of the update list. The file name is taken from the
 * comment and must match the listed one exactly; the version inside that name is then parsed and
 * compared with the listed version.
 */
#include "updates/trusted_comment.h"

#include "base/text.h"
#include "updates/update_check.h"

namespace updates {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view comment_file_name(std::string_view comment) {
  constexpr std::string_view kKey = "file:";
  for (auto field : base::split(comment, '\t'))
    if (field.substr(0, kKey.size()) == kKey) return field.substr(kKey.size());
  return {};
}

std::string_view file_name_version(std::string_view name) {
  for (size_t i = 1; i < name.size(); ++i) {
    // Digits without a separator before them are passed over: "app2-1.4.run" gives the run "1.4.",
    // cut to "1.4".
    if ((name[i - 1] != '-' && name[i - 1] != '_') || !is_digit(name[i])) continue;
    size_t end = i;
    while (end < name.size() && (is_digit(name[end]) || name[end] == '.')) ++end;
    while (end > i && name[end - 1] == '.') --end;
    return name.substr(i, end - i);
  }
  return {};
}

base::Status check_trusted_comment(std::string_view comment, std::string_view listed_file,
                                   std::string_view listed_version) {
  std::string_view signed_file = comment_file_name(comment);
  if (signed_file.empty()) return base::Error(std::string(kCommentNamesNoFile));
  if (signed_file != listed_file) return base::Error(std::string(kCommentOtherFile));
  auto in_name = parse_version(file_name_version(signed_file));
  auto listed = parse_version(listed_version);
  // A version that cannot be parsed on either side counts as a different version, so it is
  // refused.
  if (!in_name || !listed || compare_versions(*in_name, *listed) != 0)
    return base::Error(std::string(kCommentOtherVersion));
  return {};
}

}  // namespace updates
