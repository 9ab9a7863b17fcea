#pragma once
// A fixed list of local addresses, for tests: no test offers the machine's own
// addresses as candidates.

#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform::net {

// A fixed list, for tests.
class FakeAddressSource : public AddressSource {
 public:
  explicit FakeAddressSource(std::vector<std::string> addresses);
  Outcome<std::vector<LocalAddress>> local_addresses() override;
  // Makes every later call fail with this status.
  void fail_with(Hr status) { failure_ = std::move(status); }

 private:
  std::vector<LocalAddress> addresses_;
  Hr failure_;
};

// A fake answering 127.0.0.1 only.
std::shared_ptr<FakeAddressSource> loopback_addresses();

}  // namespace platform::net
