/*
 * Holds the embedded files as views into the generated arrays and unpacks one only when get() asks
 * for it. compiled_in() turns the generated table into two maps keyed by path, one for the packed
 * bytes and one for script hashes. Lookups need the exact path, leading slash included.
 */
#include "config/built_in_assets.h"

#include "config/generated_assets.h"
#include "shell/assets.h"

namespace config {

BuiltInAssets::BuiltInAssets(std::map<std::string, Entry, std::less<>> entries,
                             std::map<std::string, std::vector<std::string>, std::less<>> script_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)) {}

BuiltInAssets BuiltInAssets::compiled_in() {
  std::map<std::string, Entry, std::less<>> entries;
  std::map<std::string, std::vector<std::string>, std::less<>> hashes;
  for (size_t i = 0; i < generated::kAssetCount; ++i) {
    const auto& a = generated::kAssets[i];
    // The view points into the generated array, so nothing is copied here.
    entries[a.path] = Entry{std::string_view(reinterpret_cast<const char*>(a.data), a.size), a.original_size};
    // A path without hashes gets no key, so all_script_hashes() lists just the pages that have
    // some.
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
  // original_size is the limit for unpacking, so longer data fails here; the check below catches
  // data that comes out shorter.
  BT_TRY(std::string bytes, shell::brotli_decompress(it->second.compressed, it->second.original_size));
  if (bytes.size() != it->second.original_size)
    return base::Error("the built-in asset " + std::string(path) + " unpacked to the wrong size");
  return bytes;
}

const std::vector<std::string>& BuiltInAssets::script_hashes(std::string_view path) const {
  // Static, so the reference returned for an unknown path stays valid.
  static const std::vector<std::string> none;
  auto it = script_hashes_.find(path);
  return it == script_hashes_.end() ? none : it->second;
}

Icon default_window_icon() {
  Icon icon;
  icon.width = 32;
  icon.height = 32;
  icon.rgba.assign(generated::kDefaultIconRgba, generated::kDefaultIconRgba + 32 * 32 * 4);
  return icon;
}

}  // namespace config
