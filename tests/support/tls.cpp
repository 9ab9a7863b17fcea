/*
 * Creates the certificates and keys for TLS tests and writes them as PEM files. The TestCa
 * constructor does all the work: it makes two unrelated authorities, has each sign one server
 * certificate, and saves both server certificates with their keys. Only the first authority's own
 * certificate is saved. OpenSSL objects are passed between the helpers as raw pointers, which the
 * constructor frees at the end.
 */
#include "testsupport/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace testsupport {

namespace {

EVP_PKEY* make_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("could not make a test key");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("could not make a certificate extension");
  // X509_add_ext stores a copy, so ext is still ours to free. The -1 appends it after the existing
  // extensions.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  // The version field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Offsets are seconds from now. Starting an hour back tolerates a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself and is signed with its own key, which makes it
  // a self-signed root.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : cert;
  if (ca) {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, iss, NID_basic_constraints, "critical,CA:FALSE");
    // Clients match the host against these entries, and an address needs the IP form; a DNS entry
    // wouldn't match it.
    add_ext(cert, iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_ext(cert, iss, NID_ext_key_usage, "serverAuth");
  }
  // Signing has to come last because the signature covers every field and extension set above.
  X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

void write_cert(const fs::path& p, X509* cert) {
  FILE* f = std::fopen(p.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
}
void write_key(const fs::path& p, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  // The null cipher writes the key unencrypted, so loading it needs no passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

TestCa::TestCa() {
  ca_ = dir_ / "ca.pem";
  cert_ = dir_ / "server.pem";
  key_ = dir_ / "server.key";
  stranger_cert_ = dir_ / "stranger.pem";
  stranger_key_ = dir_ / "stranger.key";

  EVP_PKEY* ca_key = make_key();
  X509* ca = make_cert(ca_key, "BrightTarn test CA", nullptr, nullptr, true, 1);
  EVP_PKEY* server_key = make_key();
  X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, false, 2);
  write_cert(ca_, ca);
  write_cert(cert_, server);
  write_key(key_, server_key);

  // The stranger has the same names as the server certificate, so a client that trusts only ca.pem
  // has just the unknown issuer as grounds to refuse it.
  EVP_PKEY* other_ca_key = make_key();
  X509* other_ca = make_cert(other_ca_key, "Someone else's CA", nullptr, nullptr, true, 3);
  EVP_PKEY* stranger_key = make_key();
  X509* stranger = make_cert(stranger_key, "127.0.0.1", other_ca, other_ca_key, false, 4);
  write_cert(stranger_cert_, stranger);
  write_key(stranger_key_, stranger_key);

  for (X509* c : {ca, server, other_ca, stranger}) X509_free(c);
  // Each certificate holds its own reference to its public key, so keys and certificates can be
  // freed in either order.
  for (EVP_PKEY* k : {ca_key, server_key, other_ca_key, stranger_key}) EVP_PKEY_free(k);
}

}  // namespace testsupport
