/*
 * Exercises DtlsCertificate and DtlsTransport with two transports in one process, joined by
 * in-memory queues. Pair's send callbacks only append to the other side's queue, and pump delivers
 * the contents, so a test decides when datagrams arrive. State changes are recorded in the order
 * they are fired.
 */
#include "rtc/dtls.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

using rtc::DtlsCertificate;
using rtc::DtlsRole;
using rtc::DtlsState;
using rtc::DtlsTransport;

// Two transports whose datagrams go through queues the test pumps.
struct Pair {
  // Members are built in declaration order, so the certificates, queues and event lists must stand
  // before the transports that use them.
  std::shared_ptr<DtlsCertificate> cert_a = DtlsCertificate::generate().value();
  std::shared_ptr<DtlsCertificate> cert_b = DtlsCertificate::generate().value();
  std::deque<std::vector<uint8_t>> to_a, to_b;
  std::vector<std::pair<DtlsState, std::string>> events_a, events_b;
  DtlsTransport a{cert_a, [this](std::span<const uint8_t> d) { to_b.emplace_back(d.begin(), d.end()); },
                  [this](DtlsState s, const std::string& e) { events_a.emplace_back(s, e); }};
  DtlsTransport b{cert_b, [this](std::span<const uint8_t> d) { to_a.emplace_back(d.begin(), d.end()); },
                  [this](DtlsState s, const std::string& e) { events_b.emplace_back(s, e); }};

  // Each round takes both queues away before delivering, so replies land in fresh queues and wait
  // for the next round. It ends when both are empty, and the round limit stops an exchange that
  // never settles.
  void pump(int rounds = 50) {
    for (int i = 0; i < rounds && (!to_a.empty() || !to_b.empty()); ++i) {
      auto qa = std::move(to_a);
      auto qb = std::move(to_b);
      // A moved-from deque has unspecified contents, so it is emptied explicitly.
      to_a.clear();
      to_b.clear();
      for (auto& d : qa) a.receive(d);
      for (auto& d : qb) b.receive(d);
    }
  }
};

TEST(DtlsCertificate, FingerprintIsSha256OfAFreshCertificate) {
  auto one = DtlsCertificate::generate();
  auto two = DtlsCertificate::generate();
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_EQ((*one)->fingerprint_sha256().size(), 32u);
  // Every certificate has a new key and serial, so two digests must differ.
  EXPECT_NE((*one)->fingerprint_sha256(), (*two)->fingerprint_sha256());
}

TEST(Dtls, HandshakeInEitherRoleGivesMatchingSrtpKeys) {
  for (auto client_is_a : {true, false}) {
    Pair p;
    ASSERT_TRUE(
        p.a.start(client_is_a ? DtlsRole::client : DtlsRole::server, "sha-256", p.cert_b->fingerprint_sha256()).ok());
    ASSERT_TRUE(
        p.b.start(client_is_a ? DtlsRole::server : DtlsRole::client, "sha-256", p.cert_a->fingerprint_sha256()).ok());
    p.pump();
    ASSERT_EQ(p.a.state(), DtlsState::connected);
    ASSERT_EQ(p.b.state(), DtlsState::connected);
    auto ka = p.a.srtp_keys();
    auto kb = p.b.srtp_keys();
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(ka->profile, kb->profile);
    // The keys must cross over: what one side protects with, the other unprotects with.
    EXPECT_EQ(ka->local, kb->remote);
    EXPECT_EQ(ka->remote, kb->local);
    EXPECT_NE(ka->local, ka->remote);
    EXPECT_EQ(ka->local.size(), rtc::srtp_key_length(ka->profile) + rtc::srtp_salt_length(ka->profile));
    if (rtc::srtp_gcm_supported()) {
      EXPECT_EQ(ka->profile, rtc::SrtpProfile::aead_aes_128_gcm);
    }
  }
}

TEST(Dtls, FingerprintMismatchFailsTheConnection) {
  Pair p;
  auto wrong = p.cert_b->fingerprint_sha256();
  // One flipped bit keeps the digest at 32 bytes, so the comparison of contents has to catch it
  // and not the length check.
  wrong[5] ^= 0x40;
  ASSERT_TRUE(p.a.start(DtlsRole::server, "sha-256", wrong).ok());
  ASSERT_TRUE(p.b.start(DtlsRole::client, "sha-256", p.cert_a->fingerprint_sha256()).ok());
  p.pump();
  EXPECT_EQ(p.a.state(), DtlsState::failed);
  EXPECT_FALSE(p.a.srtp_keys().has_value());
  ASSERT_FALSE(p.events_a.empty());
  EXPECT_EQ(p.events_a.back().first, DtlsState::failed);
  EXPECT_EQ(p.events_a.back().second, "the peer's DTLS certificate does not match the fingerprint in its description");
}

// Here the client holds the wrong digest, which shows that the check does not depend on the role.
TEST(Dtls, MismatchSeenByTheClientToo) {
  Pair p;
  auto wrong = p.cert_a->fingerprint_sha256();
  wrong[0] ^= 1;
  ASSERT_TRUE(p.a.start(DtlsRole::server, "sha-256", p.cert_b->fingerprint_sha256()).ok());
  ASSERT_TRUE(p.b.start(DtlsRole::client, "sha-256", wrong).ok());
  p.pump();
  EXPECT_EQ(p.b.state(), DtlsState::failed);
  EXPECT_FALSE(p.b.srtp_keys().has_value());
}

TEST(Dtls, ClientHelloBeforeStartIsKeptAndAnswered) {
  Pair p;
  // The peer is the client and speaks first; this side does not know its role yet.
  ASSERT_TRUE(p.b.start(DtlsRole::client, "sha-256", p.cert_a->fingerprint_sha256()).ok());
  // A client sends its first message from within start, before anything is pumped.
  ASSERT_FALSE(p.to_a.empty());
  for (auto& d : p.to_a) p.a.receive(d);
  p.to_a.clear();
  EXPECT_TRUE(p.to_b.empty());  // nothing answered before start
  EXPECT_EQ(p.a.state(), DtlsState::idle);
  // start replays the kept message, so the handshake completes without the client having to resend
  // it.
  ASSERT_TRUE(p.a.start(DtlsRole::server, "sha-256", p.cert_b->fingerprint_sha256()).ok());
  p.pump();
  EXPECT_EQ(p.a.state(), DtlsState::connected);
  EXPECT_EQ(p.b.state(), DtlsState::connected);
}

TEST(Dtls, RefusesUnknownHashAndEmptyDigest) {
  Pair p;
  EXPECT_FALSE(p.a.start(DtlsRole::client, "md5", p.cert_b->fingerprint_sha256()).ok());
  EXPECT_FALSE(p.a.start(DtlsRole::client, "sha-256", {}).ok());
  // A refused start changes no state, so a later call with valid arguments could still go ahead.
  EXPECT_EQ(p.a.state(), DtlsState::idle);
}

TEST(Dtls, CloseNotifyClosesThePeer) {
  Pair p;
  ASSERT_TRUE(p.a.start(DtlsRole::client, "sha-256", p.cert_b->fingerprint_sha256()).ok());
  ASSERT_TRUE(p.b.start(DtlsRole::server, "sha-256", p.cert_a->fingerprint_sha256()).ok());
  p.pump();
  ASSERT_EQ(p.b.state(), DtlsState::connected);
  p.a.close();
  // Carries the close_notify queued by the line above to the other side, which closes on reading
  // it.
  p.pump();
  EXPECT_EQ(p.a.state(), DtlsState::closed);
  EXPECT_EQ(p.b.state(), DtlsState::closed);
}

TEST(Dtls, GarbageRecordsFailTheHandshakeOrAreIgnored) {
  Pair p;
  ASSERT_TRUE(p.a.start(DtlsRole::server, "sha-256", p.cert_b->fingerprint_sha256()).ok());
  // 0x16 is the handshake record type, so the first byte looks plausible, but the same value in
  // the version field is no DTLS version.
  std::vector<uint8_t> junk(100, 0x16);
  p.a.receive(junk);
  // Ignoring the record and failing are both accepted; only a connection would be wrong.
  EXPECT_NE(p.a.state(), DtlsState::connected);
}

}  // namespace
