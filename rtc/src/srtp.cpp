/*
 * Wraps libsrtp sessions that protect or unprotect RTP and RTCP packets. create() starts the
 * library, checks the keying material and builds a session for one direction; the four vector
 * methods then go through run(), while protect_rtp_in_place works in the caller's own buffer.
 * Packet calls share the libsrtp session under one mutex, and on failure the vector forms hand the
 * packet back at its old length.
 */
#include "rtc/srtp.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>
#include <string>

namespace rtc {
static_assert(kSrtpMaxTrailer >= SRTP_MAX_TRAILER_LEN + 4, "SRTCP writes its index past the tag");
namespace {

std::string srtp_error_text(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_auth_fail:
      return "authentication failed";
    case srtp_err_status_replay_fail:
      return "a replayed packet";
    case srtp_err_status_replay_old:
      return "a packet too old for the replay window";
    case srtp_err_status_bad_param:
      return "bad parameter";
    case srtp_err_status_no_ctx:
      return "no context for the SSRC";
    case srtp_err_status_cipher_fail:
      return "cipher failure";
    case srtp_err_status_parse_err:
      return "the packet could not be parsed";
    default:
      return "libsrtp error " + std::to_string(static_cast<int>(s));
  }
}

// The function static runs srtp_init once, even with several threads calling, and keeps its
// status: if that start fails, every later create() is refused too.
srtp_err_status_t init_once() {
  static srtp_err_status_t status = srtp_init();
  return status;
}

srtp_profile_t to_libsrtp(SrtpProfile p) {
  return p == SrtpProfile::aead_aes_128_gcm ? srtp_profile_aead_aes_128_gcm : srtp_profile_aes128_cm_sha1_80;
}

}  // namespace

struct SrtpSession::Impl {
  srtp_t session = nullptr;
};

const char* srtp_profile_name(SrtpProfile p) {
  return p == SrtpProfile::aead_aes_128_gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}
size_t srtp_key_length(SrtpProfile) { return 16; }
size_t srtp_salt_length(SrtpProfile p) { return p == SrtpProfile::aead_aes_128_gcm ? 12 : 14; }

bool srtp_gcm_supported() {
  // Support is found by trying a real session. The key bytes don't matter, just their length of 16
  // + 12 = 28; the answer is kept for later calls.
  static const bool supported = [] {
    std::vector<uint8_t> key(
        srtp_key_length(SrtpProfile::aead_aes_128_gcm) + srtp_salt_length(SrtpProfile::aead_aes_128_gcm), 7);
    return SrtpSession::create(SrtpProfile::aead_aes_128_gcm, key, SrtpSession::Direction::outbound).ok();
  }();
  return supported;
}

base::Result<std::unique_ptr<SrtpSession>> SrtpSession::create(SrtpProfile profile, std::span<const uint8_t> key_salt,
                                                               Direction direction) {
  if (auto s = init_once(); s != srtp_err_status_ok)
    return base::Error("srtp: the library would not start: " + srtp_error_text(s));
  // policy.key below is a bare pointer with no length, so this check is what keeps libsrtp from
  // reading past the end: 30 bytes for AES-CM, 28 for GCM.
  if (key_salt.size() != srtp_key_length(profile) + srtp_salt_length(profile))
    return base::Error("srtp: the keying material has the wrong length");
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  if (srtp_crypto_policy_set_from_profile_for_rtp(&policy.rtp, to_libsrtp(profile)) != srtp_err_status_ok ||
      srtp_crypto_policy_set_from_profile_for_rtcp(&policy.rtcp, to_libsrtp(profile)) != srtp_err_status_ok)
    return base::Error(std::string("srtp: the profile is not supported: ") + srtp_profile_name(profile));
  policy.ssrc.type = direction == Direction::outbound ? ssrc_any_outbound : ssrc_any_inbound;
  // libsrtp wants a non-const key pointer, so it gets a copy, which has to live until srtp_create
  // returns.
  std::vector<uint8_t> key(key_salt.begin(), key_salt.end());
  policy.key = key.data();
  policy.window_size = 1024;
  // Lets the same sequence number be protected again, as a retransmission needs; without it
  // libsrtp refuses the repeat as a replay.
  policy.allow_repeat_tx = 1;
  policy.next = nullptr;
  std::unique_ptr<SrtpSession> out(new SrtpSession());
  out->impl_ = std::make_unique<Impl>();
  auto s = srtp_create(&out->impl_->session, &policy);
  if (s != srtp_err_status_ok) return base::Error("srtp: could not create a session: " + srtp_error_text(s));
  return out;
}

SrtpSession::~SrtpSession() {
  if (impl_ && impl_->session) srtp_dealloc(impl_->session);
}

// The least sizes are the RTP fixed header, 12 bytes, and the RTCP header with its SSRC, 8.
base::Status SrtpSession::run(std::vector<uint8_t>& packet, bool rtcp, bool protect) {
  if (packet.size() < (rtcp ? 8u : 12u)) return base::Error("srtp: the packet is too short");
  size_t plain = packet.size();
  // AES-GCM decrypts in place before it checks the tag: keep the original so a
  // refused packet is handed back as it came.
  std::vector<uint8_t> original;
  if (!protect) original = packet;
  // libsrtp writes the trailer behind the payload, so the room must exist first. `len` takes the
  // plain length in and brings the new one out, to which the packet is cut at the end.
  if (protect) packet.resize(plain + kSrtpMaxTrailer);
  int len = static_cast<int>(plain);
  srtp_err_status_t s;
  {
    // Even unprotecting changes the session, its replay window and rollover counter, so each call
    // needs the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (protect) {
      s = rtcp ? srtp_protect_rtcp(impl_->session, packet.data(), &len)
               : srtp_protect(impl_->session, packet.data(), &len);
    } else {
      s = rtcp ? srtp_unprotect_rtcp(impl_->session, packet.data(), &len)
               : srtp_unprotect(impl_->session, packet.data(), &len);
    }
  }
  if (s != srtp_err_status_ok) {
    if (protect) {
      packet.resize(plain);
    } else {
      packet = std::move(original);
    }
    return base::Error(
        std::string(protect ? "srtp: could not protect a packet: " : "srtp: could not unprotect a packet: ") +
        srtp_error_text(s));
  }
  packet.resize(static_cast<size_t>(len));
  return {};
}

// Length and room are checked before libsrtp touches the buffer, so those refusals leave it alone.
// The result is the protected length, trailer included.
base::Result<size_t> SrtpSession::protect_rtp_in_place(std::span<uint8_t> room, size_t length) {
  if (length < 12) return base::Error("srtp: the packet is too short");
  if (room.size() < length + kSrtpMaxTrailer) return base::Error("srtp: no room for the trailer behind the packet");
  int len = static_cast<int>(length);
  srtp_err_status_t s;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s = srtp_protect(impl_->session, room.data(), &len);
  }
  if (s != srtp_err_status_ok)
    return base::Error(std::string("srtp: could not protect a packet: ") + srtp_error_text(s));
  return static_cast<size_t>(len);
}

base::Status SrtpSession::protect_rtp(std::vector<uint8_t>& p) { return run(p, false, true); }
base::Status SrtpSession::protect_rtcp(std::vector<uint8_t>& p) { return run(p, true, true); }
base::Status SrtpSession::unprotect_rtp(std::vector<uint8_t>& p) { return run(p, false, false); }
base::Status SrtpSession::unprotect_rtcp(std::vector<uint8_t>& p) { return run(p, true, false); }

}  // namespace rtc
