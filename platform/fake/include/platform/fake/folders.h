#pragma once
// Known folders for tests: temporary folders chosen by the test, with switches
// that make each operation fail the way the real one can.

#include <optional>

#include "platform/folders.h"

namespace platform::fake {

class FakeFolders final : public Folders {
 public:
  // Absent: the roaming folder cannot be had.
  std::optional<std::filesystem::path> roaming;
  std::filesystem::path temporary = "/tmp";
  bool temporary_per_user = false;
  uint32_t uid = 1000;
  // When set, create_folder fails with this status.
  std::optional<Hr> create_failure;
  // When set, check_private_folder fails with this status.
  std::optional<Hr> private_failure;

  Outcome<FolderPath> known_folder(KnownFolder which) override;
  uint32_t user_id() override { return uid; }
  // Creates real folders (in the test's temporary folder) unless told to fail.
  Hr create_folder(const std::filesystem::path& path, bool private_folder) override;
  Hr check_private_folder(const std::filesystem::path& path) override;
};

}  // namespace platform::fake
