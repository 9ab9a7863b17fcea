/*
 * Models the choice as a variant whose values are equal only when both kind and contents match.
 */
#pragma once
// Where a stream's sound comes from.

#include <cstdint>
#include <string>
#include <variant>

namespace tamarin {

// First in the variant, so a default-constructed AudioSource holds this with pid 0, not
// NoSoundInput.
struct GameProcess {
  uint32_t pid = 0;
  bool operator==(const GameProcess&) const = default;
};
struct SoundInput {
  std::string endpoint_id;
  bool operator==(const SoundInput&) const = default;
};
struct NoSoundInput {
  bool operator==(const NoSoundInput&) const = default;
};
using AudioSource = std::variant<GameProcess, SoundInput, NoSoundInput>;

}  // namespace tamarin
