#pragma once
// UTF-16 text as the platform calls hand it over, and UTF-8 as the program
// keeps it. Both directions replace what cannot be decoded (an unpaired
// surrogate, a malformed UTF-8 sequence) with U+FFFD.

#include <string>
#include <string_view>

namespace platform {

std::string narrow(std::u16string_view text);
std::u16string widen(std::string_view utf8);

}  // namespace platform
