#pragma once
// The signed trusted comment of an installer's signature: it must name the file
// that was signed ("file:NAME", as minisign writes by default), and that file must
// be the one the update list offers, for the version the list says.

#include <string>
#include <string_view>

#include "base/result.h"

namespace updates {

inline constexpr std::string_view kCommentNamesNoFile = "the update signature does not name the installer's file";
inline constexpr std::string_view kCommentOtherFile = "the update signature is for another file";
inline constexpr std::string_view kCommentOtherVersion = "the update signature is for another version";

// The value of the comment's "file:" field (fields are separated by tabs), or "".
std::string_view comment_file_name(std::string_view trusted_comment);

// The version a file name carries: the first run of digits and dots that follows
// a "-" or "_" and begins with a digit ("BrightTarn-1.2.3-setup.run" -> "1.2.3"),
// without a final dot; "" when there is none.
std::string_view file_name_version(std::string_view file_name);

// Checks the comment against the list: its file name must be `listed_file` (the
// last part of the installer address) and the version in that name must equal
// `listed_version`. Fails with one of the three texts above.
base::Status check_trusted_comment(std::string_view trusted_comment, std::string_view listed_file,
                                   std::string_view listed_version);

}  // namespace updates
