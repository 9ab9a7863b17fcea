#pragma once
// Installer signatures in the minisign format, checked against the pinned update key.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace updates {

inline constexpr std::string_view kKeyUnreadable = "the pinned update key could not be read";
inline constexpr std::string_view kSignatureUnreadable = "the update signature could not be read";
inline constexpr std::string_view kSignatureMismatch = "the installer's signature does not match";

// White space in the Unicode sense removed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view s);

// The minisign text in `text`: trimmed; used as it is when it contains
// "untrusted comment:", otherwise decoded from standard padded base64 and
// required to be UTF-8. Nothing when that fails.
std::optional<std::string> read_minisign_text(std::string_view text);

// Checks installer bytes against a signature text (minisign text, or base64 of
// it) with the pinned update key. Fails with one of the three texts above.
base::Status verify_update_signature(std::string_view installer, std::string_view signature_text);

// The same with the key given as text (base64 of a public-key file, or the file's text).
base::Status verify_update_signature_with_key(std::string_view public_key_text, std::string_view installer,
                                              std::string_view signature_text);

// The same, giving the signature's trusted comment once both signatures hold
// (only then does the comment say anything).
base::Result<std::string> verified_trusted_comment(std::string_view public_key_text, std::string_view installer,
                                                   std::string_view signature_text);

}  // namespace updates
