#pragma once
// Local network addresses: the machine's own unicast addresses that a connection
// may offer as host candidates. The Linux backend asks getifaddrs and leaves out
// loopback, interfaces that are down and IPv6 link-local addresses; the test double
// (platform/fake/net.h) answers with a fixed list (or a failure) so tests stay on
// 127.0.0.1.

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

}  // namespace platform::net
