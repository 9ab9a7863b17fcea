/*
 * Runs a DTLS 1.2 handshake over datagrams the caller carries, checks the peer's certificate
 * against an announced fingerprint and exports the SRTP keys. Incoming datagrams pass through
 * receive into a memory BIO, drive_locked lets OpenSSL consume them, and what it writes leaves
 * through bio_write and the send callback. The session state sits in Impl under mutex_; methods
 * collect state events while locked and fire them after unlocking. Nothing is answered before
 * start, and poll_timeout has to be called repeatedly for lost handshake messages to be sent
 * again.
 */
#include "rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace rtc {
namespace {

constexpr long kDtlsMtu = 1200;

// Reports the oldest queued OpenSSL error and drops the rest. The queue belongs to the thread, and
// a leftover entry would make a later SSL_get_error report a failure that did not happen.
std::string openssl_error_text(std::string_view what) {
  std::string out(what);
  unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

// The write side of the SSL object: every record OpenSSL writes becomes one datagram.
struct WriteTarget {
  // Points at Impl::send and does not own it, so Impl has to outlive the SSL object that writes
  // through it.
  DtlsTransport::SendFn* send = nullptr;
};

// Claims the full length even when nothing was sent, so to OpenSSL a missing callback looks like a
// lost datagram. It runs inside OpenSSL calls made with mutex_ held, so the send callback must not
// call back into the same transport.
int bio_write(BIO* b, const char* data, int len) {
  auto* target = static_cast<WriteTarget*>(BIO_get_data(b));
  if (target && target->send && *target->send && len > 0)
    (*target->send)(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  return len;
}

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    // A flush has to report success, because OpenSSL treats a result of zero or less as a failed
    // handshake step.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDtlsMtu;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return 0;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to write to a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}
int bio_destroy(BIO*) { return 1; }

// The static local is built once, even when several threads make their first transport together,
// and is then shared by all of them.
BIO_METHOD* write_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dtls-datagrams");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

int accept_any_certificate(int, X509_STORE_CTX*) {
  // Self-signed by design: the certificate is checked against the fingerprint
  // of the peer's description once the handshake is done.
  return 1;
}

// Names are matched exactly, so "SHA-256" in capitals gives null. start turns such names away,
// which is why drive_locked can use the result unchecked.
const EVP_MD* digest_for(const std::string& algorithm) {
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

base::Result<std::shared_ptr<DtlsCertificate>> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> out(new DtlsCertificate());
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) return base::Error(openssl_error_text("could not make the DTLS key"));
  // The key, and below it the certificate, go to the object at once, so its destructor frees them
  // on every early error return.
  out->key_ = key;
  X509* x = X509_new();
  if (!x) return base::Error(openssl_error_text("could not make the DTLS certificate"));
  out->x509_ = x;
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits its eight bytes in DER, without an extra leading zero
  // to keep it positive.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // X.509 versions count from zero, so 2 means v3.
  X509_set_version(x, 2);
  // A start one day back lets a peer whose clock runs behind still find the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  unsigned char cn_bytes[8];
  RAND_bytes(cn_bytes, sizeof cn_bytes);
  std::string cn;
  // Only the low four bits of each random byte are used: 0xA7 gives "7", and eight bytes give an
  // eight-digit name.
  for (unsigned char c : cn_bytes) cn += "0123456789abcdef"[c & 15];
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same because the certificate signs itself. All fields must be set
  // before X509_sign, since a later change would invalidate the signature.
  X509_set_issuer_name(x, name);
  if (X509_sign(x, key, EVP_sha256()) == 0)
    return base::Error(openssl_error_text("could not sign the DTLS certificate"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(x, EVP_sha256(), md, &len) != 1)
    return base::Error(openssl_error_text("could not hash the DTLS certificate"));
  out->fingerprint_.assign(md, md + len);
  return out;
}

DtlsCertificate::~DtlsCertificate() {
  if (x509_) X509_free(static_cast<X509*>(x509_));
  if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

struct DtlsTransport::Impl {
  std::shared_ptr<DtlsCertificate> certificate;
  SendFn send;
  WriteTarget target;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // owned by ssl
  DtlsState state = DtlsState::idle;
  bool started = false;
  DtlsRole role = DtlsRole::server;
  std::string algorithm;
  std::vector<uint8_t> digest;
  // Datagrams that came before start, oldest first; start replays them once the role is known.
  std::deque<std::vector<uint8_t>> early;
  std::optional<DtlsSrtpKeys> keys;
  // The constructor has no return value, so it leaves its failure here for start to return. When
  // this is empty, ssl and ctx both exist.
  std::string setup_error;
};

// The list is colon-separated with the preferred profile first, so GCM is put ahead of the AES-CM
// profile when it is available.
std::string DtlsTransport::srtp_profile_list() {
  std::string list;
  if (srtp_gcm_supported()) list = std::string(srtp_profile_name(SrtpProfile::aead_aes_128_gcm)) + ":";
  return list + srtp_profile_name(SrtpProfile::aes128_cm_sha1_80);
}

DtlsTransport::DtlsTransport(std::shared_ptr<DtlsCertificate> certificate, SendFn send, StateFn on_state)
    : impl_(std::make_unique<Impl>()), on_state_(std::move(on_state)) {
  impl_->certificate = std::move(certificate);
  impl_->send = std::move(send);
  impl_->target.send = &impl_->send;
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) {
    impl_->setup_error = openssl_error_text("could not make the DTLS context");
    return;
  }
  impl_->ctx = ctx;
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  if (SSL_CTX_use_certificate(ctx, static_cast<X509*>(impl_->certificate->x509())) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, static_cast<EVP_PKEY*>(impl_->certificate->key())) != 1) {
    impl_->setup_error = openssl_error_text("could not use the DTLS certificate");
    return;
  }
  // Asking for verification makes a server request the client's certificate too, and a client
  // without one is refused; both roles need a certificate for the fingerprint check.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any_certificate);
  // Returns 0 on success.
  if (SSL_CTX_set_tlsext_use_srtp(ctx, srtp_profile_list().c_str()) != 0) {
    impl_->setup_error = openssl_error_text("could not offer DTLS-SRTP");
    return;
  }
  SSL_CTX_set_read_ahead(ctx, 1);
  impl_->ssl = SSL_new(ctx);
  if (!impl_->ssl) {
    impl_->setup_error = openssl_error_text("could not make the DTLS session");
    return;
  }
  // OpenSSL must not ask the BIO for an MTU, or the value set next would be replaced. That value
  // is 1200 - 28 = 1172 bytes.
  SSL_set_options(impl_->ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(impl_->ssl, kDtlsMtu - 28);
  impl_->rbio = BIO_new(BIO_s_mem());
  // An empty memory BIO normally reads as end of file. With -1 it reads as "try again", which
  // drive_locked sees as SSL_ERROR_WANT_READ and waits for the next datagram.
  BIO_set_mem_eof_return(impl_->rbio, -1);
  BIO* wbio = BIO_new(write_method());
  BIO_set_data(wbio, &impl_->target);
  // The SSL object takes ownership of both BIOs, so SSL_free in the destructor releases them as
  // well.
  SSL_set_bio(impl_->ssl, impl_->rbio, wbio);
}

DtlsTransport::~DtlsTransport() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_->ssl) SSL_free(impl_->ssl);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

DtlsState DtlsTransport::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->state;
}

std::optional<DtlsSrtpKeys> DtlsTransport::srtp_keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_->keys;
}

// Must be called without mutex_ held: the callback may then ask for state() or srtp_keys() without
// a deadlock.
void DtlsTransport::fire(std::vector<std::pair<DtlsState, std::string>>& events) {
  for (auto& [s, e] : events)
    if (on_state_) on_state_(s, e);
  events.clear();
}

void DtlsTransport::fail_locked(std::string error, std::vector<std::pair<DtlsState, std::string>>& events) {
  // The first final state stands, so an error after a failure or a close is neither recorded nor
  // reported.
  if (impl_->state == DtlsState::failed || impl_->state == DtlsState::closed) return;
  impl_->state = DtlsState::failed;
  events.emplace_back(DtlsState::failed, std::move(error));
}

base::Status DtlsTransport::start(DtlsRole role, std::string algorithm, std::vector<uint8_t> digest) {
  std::vector<std::pair<DtlsState, std::string>> events;
  base::Status result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_->setup_error.empty()) return base::Error(impl_->setup_error);
    // A repeated start succeeds without effect; the role and digest of the first call stay in
    // force.
    if (impl_->started) return {};
    if (!digest_for(algorithm)) return base::Error("the peer's fingerprint uses an unknown hash: " + algorithm);
    if (digest.empty()) return base::Error("the peer announced no certificate fingerprint");
    impl_->started = true;
    impl_->role = role;
    impl_->algorithm = std::move(algorithm);
    impl_->digest = std::move(digest);
    impl_->state = DtlsState::connecting;
    events.emplace_back(DtlsState::connecting, std::string());
    if (role == DtlsRole::client) {
      SSL_set_connect_state(impl_->ssl);
    } else {
      SSL_set_accept_state(impl_->ssl);
    }
    // As a client this sends the first handshake message; as a server it finds nothing to read yet
    // and returns.
    drive_locked(events);
    // A memory BIO joins successive writes into one byte stream, so each datagram is consumed
    // before the next is written. Once the state leaves connecting, the remaining ones are
    // dropped.
    while (!impl_->early.empty() && impl_->state == DtlsState::connecting) {
      auto rec = std::move(impl_->early.front());
      impl_->early.pop_front();
      BIO_write(impl_->rbio, rec.data(), static_cast<int>(rec.size()));
      drive_locked(events);
    }
    impl_->early.clear();
  }
  fire(events);
  return result;
}

void DtlsTransport::receive(std::span<const uint8_t> datagram) {
  if (datagram.empty()) return;
  std::vector<std::pair<DtlsState, std::string>> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_->ssl) return;
    if (!impl_->started) {
      // Datagrams beyond the limit are dropped like lost ones, which bounds the memory a peer can
      // take up before start.
      if (impl_->early.size() < kMaxEarlyRecords) impl_->early.emplace_back(datagram.begin(), datagram.end());
      return;
    }
    if (impl_->state == DtlsState::failed || impl_->state == DtlsState::closed) return;
    BIO_write(impl_->rbio, datagram.data(), static_cast<int>(datagram.size()));
    drive_locked(events);
  }
  fire(events);
}

void DtlsTransport::poll_timeout() {
  std::vector<std::pair<DtlsState, std::string>> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_->started || impl_->state != DtlsState::connecting) return;
    // OpenSSL resends the last flight if its timer has run out and returns 0 if it has not; only a
    // negative result ends the handshake.
    if (DTLSv1_handle_timeout(impl_->ssl) < 0) fail_locked(openssl_error_text("the DTLS handshake timed out"), events);
  }
  fire(events);
}

// The caller must hold mutex_ and fire the events after releasing it. One call either advances the
// handshake or, if already connected, reads what has arrived.
void DtlsTransport::drive_locked(std::vector<std::pair<DtlsState, std::string>>& events) {
  SSL* ssl = impl_->ssl;
  if (impl_->state == DtlsState::connecting) {
    int r = SSL_do_handshake(ssl);
    if (r != 1) {
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      fail_locked(openssl_error_text("the DTLS handshake failed"), events);
      return;
    }
    // Done: the certificate must be the one the peer's description named.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (!peer) {
      fail_locked("the peer sent no DTLS certificate", events);
      return;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    int ok = X509_digest(peer, digest_for(impl_->algorithm), md, &len);
    X509_free(peer);
    // The length is compared first, so memcmp stays within both buffers. No keys are exported
    // before this check has passed.
    if (ok != 1 || len != impl_->digest.size() || std::memcmp(md, impl_->digest.data(), len) != 0) {
      SSL_shutdown(ssl);
      fail_locked("the peer's DTLS certificate does not match the fingerprint in its description", events);
      return;
    }
    const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl);
    if (!profile) {
      fail_locked("the peer agreed on no SRTP protection profile", events);
      return;
    }
    SrtpProfile p;
    // The enum values are compared directly with OpenSSL's profile ids, so they have to be the
    // registered DTLS-SRTP numbers.
    if (profile->id == static_cast<unsigned long>(SrtpProfile::aead_aes_128_gcm)) {
      p = SrtpProfile::aead_aes_128_gcm;
    } else if (profile->id == static_cast<unsigned long>(SrtpProfile::aes128_cm_sha1_80)) {
      p = SrtpProfile::aes128_cm_sha1_80;
    } else {
      fail_locked(std::string("the peer chose an SRTP profile this side does not speak: ") + profile->name, events);
      return;
    }
    size_t kl = srtp_key_length(p), sl = srtp_salt_length(p);
    // For AES-128-GCM, with a 16-byte key and a 12-byte salt, this is 2 * 28 = 56 bytes: client
    // key from 0, server key from 16, client salt from 32, server salt from 44.
    std::vector<uint8_t> material(2 * (kl + sl));
    static const char kLabel[] = "EXTRACTOR-dtls_srtp";
    // The label is passed without its terminating zero, which would otherwise enter the derivation
    // and give keys the peer does not have.
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) !=
        1) {
      fail_locked(openssl_error_text("could not export the SRTP keys"), events);
      return;
    }
    // client key, server key, client salt, server salt
    std::vector<uint8_t> client(material.begin(), material.begin() + kl);
    std::vector<uint8_t> server(material.begin() + kl, material.begin() + 2 * kl);
    client.insert(client.end(), material.begin() + 2 * kl, material.begin() + 2 * kl + sl);
    server.insert(server.end(), material.begin() + 2 * kl + sl, material.end());
    DtlsSrtpKeys keys;
    keys.profile = p;
    bool we_are_client = impl_->role == DtlsRole::client;
    // Both ends export the same bytes, so the role decides which half is local; one side's local
    // key is the other's remote key.
    keys.local = we_are_client ? client : server;
    keys.remote = we_are_client ? server : client;
    impl_->keys = std::move(keys);
    impl_->state = DtlsState::connected;
    events.emplace_back(DtlsState::connected, std::string());
    return;
  }
  if (impl_->state == DtlsState::connected) {
    // Application data is not used; this reads alerts and close_notify.
    unsigned char buf[2048];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) continue;
      int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
      // This is the peer's close_notify, an orderly end, so the state becomes closed and not
      // failed.
      if (err == SSL_ERROR_ZERO_RETURN) {
        impl_->state = DtlsState::closed;
        events.emplace_back(DtlsState::closed, std::string());
      } else {
        fail_locked(openssl_error_text("the DTLS session failed"), events);
      }
      break;
    }
    ERR_clear_error();
  }
}

// Sends close_notify only from the connected state. A failed transport still moves to closed and
// reports it, while a second call reports nothing.
void DtlsTransport::close() {
  std::vector<std::pair<DtlsState, std::string>> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!impl_->ssl) return;
    if (impl_->state == DtlsState::connected) SSL_shutdown(impl_->ssl);
    if (impl_->state != DtlsState::closed) {
      impl_->state = DtlsState::closed;
      events.emplace_back(DtlsState::closed, std::string());
    }
  }
  fire(events);
}

}  // namespace rtc
