#pragma once
// SRTP and SRTCP with libsrtp2: one session protects what this side sends, another
// unprotects what the peer sends. The outbound session allows the same packet to be
// protected again, so NACK answers with the same sequence number go out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.h"

namespace rtc {

// DTLS-SRTP protection profiles (RFC 5764 / RFC 7714 ids).
enum class SrtpProfile : uint16_t {
  aes128_cm_sha1_80 = 0x0001,
  aead_aes_128_gcm = 0x0007,
};
const char* srtp_profile_name(SrtpProfile p);  // OpenSSL's name ("SRTP_AES128_CM_SHA1_80")
size_t srtp_key_length(SrtpProfile p);
size_t srtp_salt_length(SrtpProfile p);
// True when this libsrtp2 can do AES-GCM.
bool srtp_gcm_supported();

// Room a protected packet needs past its plain length.
inline constexpr size_t kSrtpMaxTrailer = 160;

class SrtpSession {
 public:
  enum class Direction { outbound, inbound };
  // `key_salt` is the master key followed by the master salt.
  static base::Result<std::unique_ptr<SrtpSession>> create(SrtpProfile profile, std::span<const uint8_t> key_salt,
                                                           Direction direction);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  // Each works on `packet` in place: protecting grows it by the tag (and SRTCP index),
  // unprotecting shrinks it. On failure the packet is left as it was.
  base::Status protect_rtp(std::vector<uint8_t>& packet);
  base::Status protect_rtcp(std::vector<uint8_t>& packet);
  base::Status unprotect_rtp(std::vector<uint8_t>& packet);
  base::Status unprotect_rtcp(std::vector<uint8_t>& packet);
  // Protects the RTP packet of `length` bytes at the start of `room` in place;
  // `room` holds it and at least kSrtpMaxTrailer bytes more. Gives the protected
  // length; on failure the packet is left as it was.
  base::Result<size_t> protect_rtp_in_place(std::span<uint8_t> room, size_t length);

 private:
  SrtpSession() = default;
  base::Status run(std::vector<uint8_t>& packet, bool rtcp, bool protect);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::mutex mutex_;
};

}  // namespace rtc
