#include "config/built_in_assets.h"

#include <brotli/decode.h>

#include "config/generated_assets.h"

namespace config {

BuiltInAssets::BuiltInAssets(std::map<std::string, Entry, std::less<>> entries,
                             std::map<std::string, std::vector<std::string>, std::less<>> script_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)) {}

BuiltInAssets BuiltInAssets::compiled_in() {
  std::map<std::string, Entry, std::less<>> entries;
  std::map<std::string, std::vector<std::string>, std::less<>> hashes;
  for (size_t i = 0; i < generated::kAssetCount; ++i) {
    const auto& a = generated::kAssets[i];
    entries[a.path] = Entry{std::string_view(reinterpret_cast<const char*>(a.data), a.size), a.original_size};
    if (a.script_hash_count > 0) {
      auto& list = hashes[a.path];
      for (size_t h = 0; h < a.script_hash_count; ++h) list.emplace_back(a.script_hashes[h]);
    }
  }
  return BuiltInAssets(std::move(entries), std::move(hashes));
}

std::vector<std::string> BuiltInAssets::paths() const {
  std::vector<std::string> out;
  for (const auto& [p, e] : entries_) out.push_back(p);
  return out;
}

bool BuiltInAssets::contains(std::string_view path) const { return entries_.find(path) != entries_.end(); }

std::optional<std::string_view> BuiltInAssets::compressed(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  return it->second.compressed;
}

base::Result<std::string> BuiltInAssets::get(std::string_view path) const {
  auto it = entries_.find(path);
  if (it == entries_.end()) return base::Error("no built-in asset at " + std::string(path));
  BT_TRY(std::string bytes, brotli_decompress(it->second.compressed, it->second.original_size));
  if (bytes.size() != it->second.original_size)
    return base::Error("the built-in asset " + std::string(path) + " unpacked to the wrong size");
  return bytes;
}

const std::vector<std::string>& BuiltInAssets::script_hashes(std::string_view path) const {
  static const std::vector<std::string> none;
  auto it = script_hashes_.find(path);
  return it == script_hashes_.end() ? none : it->second;
}

base::Result<std::string> brotli_decompress(std::string_view compressed, size_t max_bytes) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return base::Error("could not start the brotli decoder");
  std::string out;
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  size_t avail_in = compressed.size();
  uint8_t buf[16384];
  BrotliDecoderResult r;
  do {
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t produced = sizeof buf - avail_out;
    if (out.size() + produced > max_bytes) {
      BrotliDecoderDestroyInstance(st);
      return base::Error("the brotli data unpacks to more than expected");
    }
    out.append(reinterpret_cast<const char*>(buf), produced);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return base::Error("the brotli data is corrupt");
  return out;
}

Icon default_window_icon() {
  Icon icon;
  icon.width = 32;
  icon.height = 32;
  icon.rgba.assign(generated::kDefaultIconRgba, generated::kDefaultIconRgba + 32 * 32 * 4);
  return icon;
}

}  // namespace config
