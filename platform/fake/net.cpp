/*
 * Serves a fixed list of addresses, or the set failure in its place, to code that asks for the
 * machine's local addresses.
 */
#include "platform/fake/net.h"

namespace platform::net {

FakeAddressSource::FakeAddressSource(std::vector<std::string> addresses) {
  for (auto& a : addresses) {
    // Read before the next line moves the string away; a colon marks IPv6 text such as ::1.
    bool v6 = a.find(':') != std::string::npos;
    addresses_.push_back(LocalAddress{"fake0", std::move(a), v6});
  }
}

Outcome<std::vector<LocalAddress>> FakeAddressSource::local_addresses() {
  Outcome<std::vector<LocalAddress>> out;
  out.status = failure_;
  if (out.status.is_ok()) out.value = addresses_;
  return out;
}

std::shared_ptr<FakeAddressSource> loopback_addresses() {
  return std::make_shared<FakeAddressSource>(std::vector<std::string>{"127.0.0.1"});
}

}  // namespace platform::net
