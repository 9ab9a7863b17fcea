#pragma once
// The per-user registry in memory, for tests, with fault switches that make
// any step fail and a count of each step.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace platform::registry {

class MemoryRegistry final : public Registry {
 public:
  // Puts a REG_SZ value in place directly, as the user or another program would.
  void put(std::u16string_view subkey, std::u16string_view name, std::u16string_view text);
  // A value as text (no NUL), if it exists.
  std::optional<std::u16string> get(std::u16string_view subkey, std::u16string_view name) const;

  // Fault switches: the step answers with this Win32 error from now on (0 clears it).
  void fail(Step step, uint32_t win32_error);
  // The times the step was asked for, failed or not.
  uint64_t count(Step step) const;

 protected:
  bool load(Tree* tree) override;
  bool store(const Tree& tree) override;
  Hr step_begins(Step step) override;

 private:
  mutable std::mutex tree_mu_;
  Tree tree_;
  mutable std::mutex steps_mu_;
  uint32_t faults_[static_cast<size_t>(Step::Count_)] = {};
  uint64_t counts_[static_cast<size_t>(Step::Count_)] = {};
};

}  // namespace platform::registry
