#pragma once
// A certificate authority made for one test, and a server certificate it signs for
// 127.0.0.1 and localhost, written as PEM files in a temporary folder.

#include <filesystem>
#include <string>

#include "testsupport/support.h"

namespace testsupport {

class TestCa {
 public:
  TestCa();
  // The CA certificate (what a client is told to trust).
  const fs::path& ca_file() const { return ca_; }
  // The server's certificate and key, for 127.0.0.1 / localhost.
  const fs::path& cert_file() const { return cert_; }
  const fs::path& key_file() const { return key_; }
  // A second, unrelated server certificate (signed by another CA) for TLS-failure tests.
  const fs::path& stranger_cert_file() const { return stranger_cert_; }
  const fs::path& stranger_key_file() const { return stranger_key_; }

 private:
  TempDir dir_;
  fs::path ca_, cert_, key_, stranger_cert_, stranger_key_;
};

}  // namespace testsupport
