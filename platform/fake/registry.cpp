// The per-user registry in memory, with its fault switches.

#include "platform/fake/registry.h"

#include <algorithm>

#include "platform/linux/registry_names.h"

namespace platform::registry {

// Counts the step even when it is set to fail, then turns a nonzero Win32 code into an HRESULT: 5
// becomes 0x80070005.
Hr MemoryRegistry::step_begins(Step step) {
  std::lock_guard lock(steps_mu_);
  counts_[static_cast<size_t>(step)] += 1;
  uint32_t e = faults_[static_cast<size_t>(step)];
  if (e) return Hr(hresult_from_win32(e), "the registry step failed");
  return Hr::ok();
}

// The fault holds for each later pass of that step until it is set again; 0 clears it.
void MemoryRegistry::fail(Step step, uint32_t win32_error) {
  std::lock_guard lock(steps_mu_);
  faults_[static_cast<size_t>(step)] = win32_error;
}

uint64_t MemoryRegistry::count(Step step) const {
  std::lock_guard lock(steps_mu_);
  return counts_[static_cast<size_t>(step)];
}

// Hands out a copy of the whole tree, so edits to it take effect only once store() puts a whole
// tree back.
bool MemoryRegistry::load(Tree* tree) {
  std::lock_guard lock(tree_mu_);
  *tree = tree_;
  return true;
}

bool MemoryRegistry::store(const Tree& tree) {
  std::lock_guard lock(tree_mu_);
  tree_ = tree;
  return true;
}

// Adds or overwrites one value without going through step_begins, so a set fault does not stop it
// and no count moves.
void MemoryRegistry::put(std::u16string_view subkey, std::u16string_view name, std::u16string_view text) {
  std::lock_guard lock(tree_mu_);
  std::u16string path = normal_path(subkey);
  Values* values = nullptr;
  for (auto& [p, v] : tree_.keys)
    if (same_name(p, path)) values = &v;
  if (!values) {
    tree_.keys.push_back({path, {}});
    // Taken after the push_back, which may move the elements and leave older pointers into the
    // list dangling.
    values = &tree_.keys.back().second;
  }
  auto it = std::find_if(values->begin(), values->end(), [&](const auto& e) { return same_name(e.first, name); });
  if (it == values->end())
    values->push_back({std::u16string(name), std::u16string(text)});
  else
    it->second = std::u16string(text);
}

// An empty text is a value like others; only a missing key or name gives nullopt.
std::optional<std::u16string> MemoryRegistry::get(std::u16string_view subkey, std::u16string_view name) const {
  std::lock_guard lock(tree_mu_);
  std::u16string path = normal_path(subkey);
  for (const auto& [p, values] : tree_.keys) {
    if (!same_name(p, path)) continue;
    for (const auto& [n, text] : values)
      if (same_name(n, name)) return text;
  }
  return std::nullopt;
}

}  // namespace platform::registry
