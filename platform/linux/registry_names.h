#pragma once
// How the registry compares and spells key paths and value names, shared by
// its backends.

#include <string>
#include <string_view>

namespace platform::registry {

// Key paths and value names compare without regard to ASCII case, and key
// paths without regard to doubled or outer separators.
bool same_name(std::u16string_view a, std::u16string_view b);
// A key path without doubled, leading or trailing separators.
std::u16string normal_path(std::u16string_view p);

}  // namespace platform::registry
