/*
 * Walks a byte string one sequence at a time, copying well-formed UTF-8 and writing U+FFFD for a
 * byte that starts none, until the input or the character budget runs out.
 */
#include "platform/linux/utf8.h"

#include <cstdint>

namespace platform::x11 {

std::string repair_utf8(const std::string& s, size_t max_chars) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size() && chars < max_chars) {
    unsigned char c = b(i);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      n = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    }
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80)
        valid = false;
      else
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and
    // surrogates.
    if (valid && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
                  (cp >= 0xD800 && cp <= 0xDFFF)))
      valid = false;
    if (valid) {
      out.append(s, i, n);
      i += n;
    } else {
      out += kReplacement;
      // Skips one byte, not n, so E2 41 still keeps its "A".
      i += 1;
    }
    ++chars;
  }
  return out;
}

}  // namespace platform::x11
