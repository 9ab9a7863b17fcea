#pragma once
// DTLS 1.2 with OpenSSL over memory BIOs, for DTLS-SRTP: a self-signed ECDSA P-256
// certificate per connection, either role, the peer's certificate checked against
// the fingerprint its description announced, and the SRTP keys exported once the
// handshake is done. Records that arrive before the role is known (a peer's
// ClientHello that overtakes its answer) are kept and replayed at start().

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/srtp.h"

namespace rtc {

class DtlsCertificate {
 public:
  // A fresh key pair and a self-signed certificate valid for 30 days.
  static base::Result<std::shared_ptr<DtlsCertificate>> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  // SHA-256 of the DER certificate.
  const std::vector<uint8_t>& fingerprint_sha256() const { return fingerprint_; }
  void* x509() const { return x509_; }
  void* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  void* x509_ = nullptr;  // X509*
  void* key_ = nullptr;   // EVP_PKEY*
  std::vector<uint8_t> fingerprint_;
};

enum class DtlsRole { client, server };
enum class DtlsState { idle, connecting, connected, failed, closed };

struct DtlsSrtpKeys {
  SrtpProfile profile = SrtpProfile::aes128_cm_sha1_80;
  std::vector<uint8_t> local;   // key + salt this side protects with
  std::vector<uint8_t> remote;  // key + salt of the peer
};

class DtlsTransport {
 public:
  using SendFn = std::function<void(std::span<const uint8_t>)>;
  // Called outside the transport's lock; `error` is set for failed.
  using StateFn = std::function<void(DtlsState, const std::string& error)>;

  // `send` carries one datagram to the peer.
  DtlsTransport(std::shared_ptr<DtlsCertificate> certificate, SendFn send, StateFn on_state);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Starts the handshake in `role`; the peer's certificate must hash to `digest`
  // under `algorithm` ("sha-256", "sha-1", "sha-384", "sha-512"). Replays records
  // that came earlier. A second call does nothing.
  base::Status start(DtlsRole role, std::string algorithm, std::vector<uint8_t> digest);
  // A datagram from the peer whose first byte is in the DTLS range.
  void receive(std::span<const uint8_t> datagram);
  // Retransmits when the handshake timer expired; call every few tens of ms.
  void poll_timeout();
  // Sends close_notify when connected; later records are ignored.
  void close();

  DtlsState state() const;
  // Set once connected.
  std::optional<DtlsSrtpKeys> srtp_keys() const;
  // The SRTP profiles offered (client) or accepted (server), in preference order.
  static std::string srtp_profile_list();

  // Records kept while not started (at most this many).
  static constexpr size_t kMaxEarlyRecords = 16;

 private:
  struct Impl;
  void drive_locked(std::vector<std::pair<DtlsState, std::string>>& events);
  void fail_locked(std::string error, std::vector<std::pair<DtlsState, std::string>>& events);
  void fire(std::vector<std::pair<DtlsState, std::string>>& events);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  StateFn on_state_;
};

}  // namespace rtc
