// What arrives from the peer before and after the handshake: DTLS records fed
// to a transport waiting as the server, and SRTP/SRTCP packets unprotected by
// an inbound session (also a protect → unprotect round trip of the input).
//
// Input: byte 0 picks the path; for DTLS the rest is datagrams, each behind a
// 2-byte big-endian length.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "rtc/dtls.h"
#include "rtc/srtp.h"

namespace {

const std::vector<uint8_t>& key_salt() {
  static const std::vector<uint8_t> k = [] {
    std::vector<uint8_t> v(30);
    for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + 1);
    return v;
  }();
  return k;
}

void dtls(std::span<const uint8_t> rest) {
  static const auto cert = rtc::DtlsCertificate::generate();
  if (!cert.ok()) return;
  size_t sent = 0;
  rtc::DtlsTransport t(
      *cert, [&](std::span<const uint8_t>) { ++sent; }, [](rtc::DtlsState, const std::string&) {});
  // Records before the role is known are kept, then replayed at start.
  size_t i = 0, n = 0;
  bool started = false;
  while (i + 2 <= rest.size() && n < 64) {
    const size_t len = std::min<size_t>(size_t(rest[i]) << 8 | rest[i + 1], rest.size() - i - 2);
    t.receive(rest.subspan(i + 2, len));
    i += 2 + len;
    if (++n == 2 && !started) {
      started = true;
      (void)t.start(rtc::DtlsRole::server, "sha-256", std::vector<uint8_t>(32, 0xAB));
    }
  }
  if (!started) (void)t.start(rtc::DtlsRole::server, "sha-256", std::vector<uint8_t>(32, 0xAB));
  t.poll_timeout();
  t.close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  const auto profile = (data[0] & 0x10) ? rtc::SrtpProfile::aead_aes_128_gcm : rtc::SrtpProfile::aes128_cm_sha1_80;
  if (profile == rtc::SrtpProfile::aead_aes_128_gcm && !rtc::srtp_gcm_supported()) return 0;
  const std::span<const uint8_t> ks(key_salt().data(), rtc::srtp_key_length(profile) + rtc::srtp_salt_length(profile));
  switch (data[0] & 0x3) {
    case 0:
    case 1: {
      auto in = rtc::SrtpSession::create(profile, ks, rtc::SrtpSession::Direction::inbound);
      if (!in.ok()) return 0;
      std::vector<uint8_t> packet(rest.begin(), rest.end());
      const auto before = packet;
      auto s = (data[0] & 1) ? (*in)->unprotect_rtcp(packet) : (*in)->unprotect_rtp(packet);
      if (!s.ok()) FUZZ_CHECK(packet == before);
      break;
    }
    case 2: {
      auto out = rtc::SrtpSession::create(profile, ks, rtc::SrtpSession::Direction::outbound);
      auto in = rtc::SrtpSession::create(profile, ks, rtc::SrtpSession::Direction::inbound);
      if (!out.ok() || !in.ok()) return 0;
      std::vector<uint8_t> packet(rest.begin(), rest.end());
      const auto plain = packet;
      const bool rtcp = data[0] & 0x4;
      if (!(rtcp ? (*out)->protect_rtcp(packet) : (*out)->protect_rtp(packet)).ok()) return 0;
      FUZZ_CHECK((rtcp ? (*in)->unprotect_rtcp(packet) : (*in)->unprotect_rtp(packet)).ok());
      FUZZ_CHECK(packet == plain);
      break;
    }
    default:
      dtls(rest);
      break;
  }
  return 0;
}
