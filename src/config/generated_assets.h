#pragma once
// The tables that embed_assets writes at build time (see src/CMakeLists.txt).

#include <cstddef>

namespace config::generated {

struct AssetEntry {
  const char* path;                  // "/index.html"
  const unsigned char* data;         // Brotli-compressed bytes
  size_t size;                       // compressed length
  size_t original_size;              // length once unpacked
  const char* const* script_hashes;  // CSP hash sources of the page's inline scripts
  size_t script_hash_count;
};

extern const AssetEntry kAssets[];
extern const size_t kAssetCount;

// 32 x 32 RGBA, rows from the top: the first image of icons/icon.ico.
extern const unsigned char* const kDefaultIconRgba;

}  // namespace config::generated
