/*
 * Checks the running machine's address list against the exclusion rules, and checks that the fake
 * source lists one loopback address until it is told to fail.
 */
#include "platform/fake/net.h"
#include "platform/net.h"

#include <gtest/gtest.h>

namespace {

TEST(Net, SystemAddressesLeaveOutLoopback) {
  auto out = platform::net::system_addresses()->local_addresses();
  ASSERT_TRUE(out.ok()) << out.status.text();
  // An empty list passes too, so the test also holds on a machine without a network.
  for (const auto& a : out.value) {
    EXPECT_NE(a.address.rfind("127.", 0), 0u) << a.address;
    EXPECT_NE(a.address, "::1");
    EXPECT_NE(a.address.rfind("fe80", 0), 0u) << a.address;
  }
}

TEST(Net, FakeListAndFailure) {
  auto fake = platform::net::loopback_addresses();
  auto out = fake->local_addresses();
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.value.size(), 1u);
  EXPECT_EQ(out.value[0].address, "127.0.0.1");
  EXPECT_FALSE(out.value[0].ipv6);
  fake->fail_with(platform::Hr(platform::E_FAIL, "no adapters"));
  auto failed = fake->local_addresses();
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(failed.value.empty());
  EXPECT_EQ(failed.status.text(), "no adapters (0x80004005)");
}

}  // namespace
