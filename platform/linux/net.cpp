/*
 * Walks the kernel's interface list on each call and returns, as numeric text, the IPv4 and IPv6
 * addresses of interfaces that are up, leaving out loopback and IPv6 link-local ones.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <cerrno>
#include <cstring>

#include "platform/net.h"

namespace platform::net {
namespace {

class SystemAddressSource : public AddressSource {
 public:
  Outcome<std::vector<LocalAddress>> local_addresses() override {
    Outcome<std::vector<LocalAddress>> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
      // Saved first, because building the message below may change errno.
      int err = errno;
      // The errno value fills the low 16 bits of a failure code: EMFILE (24) becomes 0x80070018.
      out.status = Hr(static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFF)),
                      std::string("could not list the network interfaces: ") + std::strerror(err));
      return out;
    }
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
      // getifaddrs gives a null address for an interface that has none.
      if (it->ifa_addr == nullptr) continue;
      if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      LocalAddress a;
      a.adapter = it->ifa_name ? it->ifa_name : "";
      if (it->ifa_addr->sa_family == AF_INET) {
        auto* sin = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
        // A link-local address (fe80::/10) needs an interface scope to be used, and inet_ntop does
        // not print one.
        if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
        if (!inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) continue;
        a.ipv6 = true;
      } else {
        // Link-layer entries (AF_PACKET) end here, as they carry no IP address.
        continue;
      }
      a.address = text;
      out.value.push_back(std::move(a));
    }
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::shared_ptr<AddressSource> system_addresses() { return std::make_shared<SystemAddressSource>(); }

}  // namespace platform::net
