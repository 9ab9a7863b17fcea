#pragma once
// The built-in files (dist/ at build time), stored Brotli-compressed, and the
// content-security-policy hash sources of each HTML page's inline scripts.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace config {

class BuiltInAssets {
 public:
  struct Entry {
    std::string_view compressed;  // Brotli bytes
    size_t original_size = 0;     // length once unpacked
  };

  BuiltInAssets() = default;
  BuiltInAssets(std::map<std::string, Entry, std::less<>> entries,
                std::map<std::string, std::vector<std::string>, std::less<>> script_hashes);

  // The files compiled into this program.
  static BuiltInAssets compiled_in();

  // The paths, each beginning with "/", in order.
  std::vector<std::string> paths() const;
  bool contains(std::string_view path) const;
  // The stored (compressed) bytes of a path.
  std::optional<std::string_view> compressed(std::string_view path) const;
  // The file's bytes, unpacked.
  base::Result<std::string> get(std::string_view path) const;
  // The CSP sources ("'sha256-…'") of the inline scripts of an HTML page; empty
  // for other paths.
  const std::vector<std::string>& script_hashes(std::string_view path) const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& all_script_hashes() const {
    return script_hashes_;
  }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<std::string, std::vector<std::string>, std::less<>> script_hashes_;
};

// A picture: RGBA, 8 bits a channel, rows from the top.
struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// The shell's default window icon: 32 x 32, 4,096 bytes, the first image of icons/icon.ico.
Icon default_window_icon();

}  // namespace config
