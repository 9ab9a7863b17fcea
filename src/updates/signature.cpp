/*
 * Decides whether an installer's bytes carry a valid minisign signature. The key text and the
 * signature text both pass through read_minisign_text, are cut into lines, and have their base64
 * lines decoded and held to exact sizes before the fields are copied out. The key ids are then
 * compared, the first signature is checked over the installer or its hash, and the second over the
 * first signature plus the trusted comment. A failure at any step ends in one of three error
 * texts.
 */
#include "updates/signature.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/text.h"
#include "config/build_settings.h"

namespace updates {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr size_t kKeyBytes = 42;        // algorithm 2, key id 8, Ed25519 key 32
constexpr size_t kSignatureBytes = 74;  // algorithm 2, key id 8, Ed25519 signature 64
constexpr size_t kGlobalBytes = 64;

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or 0 length.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // U+3000 is E3 80 80: the lead byte gives length 3 and leaves the value 3, and two shifts by six
  // bits make 0x3000.
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Standard base64 with padding, nothing ignored.
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Four characters give at most three bytes, and the extra 3 covers a length that is not a
  // multiple of four: the 100 characters of a 74-byte signature line get room for 78.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // With an end pointer passed in, libsodium returns success for good base64 followed by other
  // characters, so "YWJj*" is refused only here.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Lines split at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into text, so callers keep the string they split alive while they use the
  // lines.
  std::vector<std::string_view> lines;
  for (auto line : base::split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

struct PublicKey {
  unsigned char key_id[8];
  unsigned char key[32];
};

std::optional<PublicKey> read_public_key(std::string_view key_text) {
  auto text = read_minisign_text(key_text);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  if (lines.size() < 2) return std::nullopt;
  auto bytes = from_base64(lines[1]);
  // The first line is a free comment and is not looked at. The exact size of 42 keeps the fixed
  // offsets below in range.
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  if ((*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) return std::nullopt;
  PublicKey k;
  std::memcpy(k.key_id, bytes->data() + 2, 8);
  std::memcpy(k.key, bytes->data() + 10, 32);
  return k;
}

struct Signature {
  bool prehashed = false;
  unsigned char key_id[8];
  unsigned char sig[64];
  std::string trusted_comment;
  unsigned char global[64];
};

std::optional<Signature> read_signature(std::string_view signature_text) {
  auto text = read_minisign_text(signature_text);
  if (!text) return std::nullopt;
  auto lines = lines_of(*text);
  if (lines.size() < 4) return std::nullopt;
  auto sig = from_base64(lines[1]);
  if (!sig || sig->size() != kSignatureBytes) return std::nullopt;
  // substr cuts the count to the line's length, so a short line compares unequal instead of
  // throwing.
  if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) return std::nullopt;
  auto global = from_base64(lines[3]);
  if (!global || global->size() != kGlobalBytes) return std::nullopt;
  Signature s;
  if ((*sig)[0] != 'E') return std::nullopt;
  if ((*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[1] != 'd') {
    return std::nullopt;
  }
  std::memcpy(s.key_id, sig->data() + 2, 8);
  std::memcpy(s.sig, sig->data() + 10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(s.global, global->data(), 64);
  return s;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    size_t n = decode_utf8(s, start, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    char32_t cp = 0;
    size_t n = decode_utf8(s, b, cp);
    // A sequence that does not end exactly at end is malformed and stays: in "a\x80" the step back
    // lands on 'a', whose length 1 falls short of the end.
    if (n == 0 || b + n != end || !is_unicode_space(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::optional<std::string> read_minisign_text(std::string_view text) {
  std::string_view t = trim_unicode_space(text);
  if (t.find("untrusted comment:") != std::string_view::npos) return std::string(t);
  auto bytes = from_base64(t);
  if (!bytes) return std::nullopt;
  std::string decoded(bytes->begin(), bytes->end());
  if (!base::is_utf8(decoded)) return std::nullopt;
  // The label is not required in decoded text: "YWJj" gives "abc", which the line counts in the
  // two readers refuse later.
  return decoded;
}

base::Result<std::string> verified_trusted_comment(std::string_view public_key_text, std::string_view installer,
                                                   std::string_view signature_text) {
  if (!sodium_ready()) return base::Error(std::string(kKeyUnreadable));
  auto key = read_public_key(public_key_text);
  if (!key) return base::Error(std::string(kKeyUnreadable));
  auto sig = read_signature(signature_text);
  if (!sig) return base::Error(std::string(kSignatureUnreadable));
  const base::Error mismatch{std::string(kSignatureMismatch)};

  if (sodium_memcmp(sig->key_id, key->key_id, 8) != 0) return mismatch;

  const auto* data = reinterpret_cast<const unsigned char*>(installer.data());
  unsigned char digest[crypto_generichash_BYTES_MAX];
  const unsigned char* message = data;
  unsigned long long message_len = installer.size();
  // An "ED" signature is made over the 64-byte BLAKE2b hash, an "Ed" one over the installer
  // itself, so the message must follow the signature's own label.
  if (sig->prehashed) {
    crypto_generichash(digest, sizeof digest, data, installer.size(), nullptr, 0);
    message = digest;
    message_len = sizeof digest;
  }
  if (crypto_sign_verify_detached(sig->sig, message, message_len, key->key) != 0) return mismatch;

  // The second signature covers the 64 raw bytes of the first followed by the comment without its
  // prefix, which ties the comment to this installer: for the comment "c" it covers 65 bytes.
  std::string global_message(reinterpret_cast<const char*>(sig->sig), 64);
  global_message += sig->trusted_comment;
  if (crypto_sign_verify_detached(sig->global, reinterpret_cast<const unsigned char*>(global_message.data()),
                                  global_message.size(), key->key) != 0)
    return mismatch;
  return sig->trusted_comment;
}

base::Status verify_update_signature_with_key(std::string_view public_key_text, std::string_view installer,
                                              std::string_view signature_text) {
  auto comment = verified_trusted_comment(public_key_text, installer, signature_text);
  if (!comment) return comment.error();
  return {};
}

base::Status verify_update_signature(std::string_view installer, std::string_view signature_text) {
  return verify_update_signature_with_key(config::update_public_key(), installer, signature_text);
}

}  // namespace updates
