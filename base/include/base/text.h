#pragma once
// Small text helpers shared by report writers and readers of outside input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// White space as the C locale sees it (space, \t, \n, \v, \f, \r) removed from both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

bool starts_with_ci(std::string_view s, std::string_view prefix);
bool equals_ci(std::string_view a, std::string_view b);
std::string to_lower_ascii(std::string_view s);

std::vector<std::string_view> split(std::string_view s, char sep);

// True when s is valid UTF-8.
bool is_utf8(std::string_view s);

// Outside text made safe for one report line: cut to at most max_bytes (never
// inside a UTF-8 sequence; invalid UTF-8 becomes U+FFFD) and every control
// character (C0, DEL, C1) replaced by a space.
std::string sanitize_line(std::string_view s, size_t max_bytes);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lower-case hex of bytes.
std::string hex(std::string_view bytes);

// A label padded to a fixed column: pad_right("encoder", 7) == "encoder".
std::string pad_right(std::string_view s, size_t width);

}  // namespace base
