#pragma once
#include <string>

namespace platform::x11 {

// Valid UTF-8 with every invalid sequence replaced by U+FFFD, cut to max_chars characters.
std::string repair_utf8(const std::string& s, size_t max_chars);

}  // namespace platform::x11
