#include "app/entry.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "config/build_settings.h"
#include "updates/signature.h"

namespace app {

namespace {

constexpr std::string_view kVerifySwitch = "--verify-update-signature";

std::optional<std::string> read_whole(const char* path) {
  // A read error (a folder, a device that fails) throws from the stream buffer.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

int verify_signature_mode(int argc, char** argv, std::string_view key_text) {
  // argv[1] is the switch; the installer and the signature follow, the rest is ignored.
  if (argc < 4) return 2;
  std::string installer = read_whole(argv[2]).value_or(std::string());
  std::string signature = read_whole(argv[3]).value_or(std::string());
  if (!base::is_utf8(signature)) signature.clear();
  auto trimmed = updates::trim_unicode_space(signature);
  return updates::verify_update_signature_with_key(key_text, installer, trimmed).ok() ? 0 : 1;
}

int main_entry(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == kVerifySwitch)
    return verify_signature_mode(argc, argv, config::update_public_key());
  return run(argc, argv);
}

}  // namespace app
