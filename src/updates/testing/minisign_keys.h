/*
 * Builds key files and signature texts in the layout that the verifier reads. A TestKey draws a
 * random key pair and id, sign_parts makes both signatures as raw bytes, and text_of encodes them
 * as the four-line text. A test can change the parts between those two steps, while sign runs them
 * together.
 */
#pragma once
// Test helper: minisign keys and signatures made with libsodium at test time.
// Used by tests only.

#include <sodium.h>

#include <cstring>
#include <string>
#include <string_view>

namespace updates::testing {

inline std::string b64(std::string_view bytes) {
  // The length macro counts the closing NUL: 3 bytes need 5 characters of room, and the resize
  // below leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

enum class Kind { prehashed, legacy };

class TestKey {
 public:
  TestKey() {
    // libsodium must be set up before keys or random bytes are drawn, and b64 is normally called
    // with a key already made.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(key_id_, sizeof key_id_);
  }

  std::string key_id_hex() const {
    std::string s;
    // The id is printed from its last byte to its first, as a little-endian number: bytes 01 to 08
    // read "0807060504030201".
    for (int i = 7; i >= 0; --i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02X", key_id_[i]);
      s += b;
    }
    return s;
  }

  // The two-line public-key file.
  std::string public_key_file() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(key_id_), 8);
    raw.append(reinterpret_cast<const char*>(pk_), 32);
    return "untrusted comment: minisign public key " + key_id_hex() + "\n" + b64(raw) + "\n";
  }
  // What the build setting holds: base64 of the public-key file.
  std::string public_key_setting() const { return b64(public_key_file()); }

  // The 74 signature bytes (algorithm, key id, signature) and the global signature.
  struct Parts {
    std::string sig_line_bytes;
    std::string trusted_comment;
    std::string global;
  };

  Parts sign_parts(std::string_view data, Kind kind, std::string trusted_comment) const {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    const unsigned char* msg = reinterpret_cast<const unsigned char*>(data.data());
    size_t len = data.size();
    // This mirrors the verifier's choice: the same unkeyed 64-byte hash, or the data as it is. A
    // change on one side alone makes valid signatures fail.
    if (kind == Kind::prehashed) {
      crypto_generichash(digest, sizeof digest, msg, len, nullptr, 0);
      msg = digest;
      len = sizeof digest;
    }
    unsigned char sig[64];
    crypto_sign_detached(sig, nullptr, msg, len, sk_);
    Parts p;
    p.sig_line_bytes = kind == Kind::prehashed ? "ED" : "Ed";
    p.sig_line_bytes.append(reinterpret_cast<const char*>(key_id_), 8);
    p.sig_line_bytes.append(reinterpret_cast<const char*>(sig), 64);
    // The global signature is made over the first signature's raw bytes, without the algorithm and
    // key id, and then the comment.
    std::string global_msg(reinterpret_cast<const char*>(sig), 64);
    global_msg += trusted_comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                         sk_);
    p.trusted_comment = std::move(trusted_comment);
    p.global.assign(reinterpret_cast<const char*>(global), 64);
    return p;
  }

  // The parts are written as they stand, with no check of length or letters, so that damaged ones
  // reach the verifier.
  static std::string text_of(const Parts& p) {
    return "untrusted comment: signature from a test key\n" + b64(p.sig_line_bytes) +
           "\ntrusted comment: " + p.trusted_comment + "\n" + b64(p.global) + "\n";
  }

  std::string sign(std::string_view data, Kind kind = Kind::prehashed,
                   std::string trusted_comment = "timestamp:1700000000\tfile:installer.exe") const {
    return text_of(sign_parts(data, kind, std::move(trusted_comment)));
  }

 private:
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char key_id_[8];
};

}  // namespace updates::testing
