#pragma once
// Local network addresses: the machine's own unicast addresses that a connection
// may offer as host candidates. The Linux backend asks getifaddrs and leaves out
// loopback, interfaces that are down and IPv6 link-local addresses; the test double
// answers with a fixed list (or a failure) so tests stay on 127.0.0.1.

#include <memory>
#include <string>
#include <vector>

#include "platform/status.h"

namespace platform::net {

struct LocalAddress {
  std::string adapter;  // interface name ("eth0")
  std::string address;  // numeric form ("192.0.2.7", "2001:db8::7")
  bool ipv6 = false;
  bool operator==(const LocalAddress&) const = default;
};

class AddressSource {
 public:
  virtual ~AddressSource() = default;
  // The usable unicast addresses, in the order the system lists them.
  virtual Outcome<std::vector<LocalAddress>> local_addresses() = 0;
};

// The machine's addresses (getifaddrs).
std::shared_ptr<AddressSource> system_addresses();

// A fixed list, for tests.
class FakeAddressSource : public AddressSource {
 public:
  explicit FakeAddressSource(std::vector<std::string> addresses);
  Outcome<std::vector<LocalAddress>> local_addresses() override;
  // Makes every later call fail with this status.
  void fail_with(Status status) { failure_ = std::move(status); }

 private:
  std::vector<LocalAddress> addresses_;
  Status failure_;
};

// A fake answering 127.0.0.1 only.
std::shared_ptr<FakeAddressSource> loopback_addresses();

}  // namespace platform::net
