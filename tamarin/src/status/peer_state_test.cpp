// The stack's connection states reach the link under their own names.

#include "tamarin/src/status/peer_state.h"

#include <gtest/gtest.h>

namespace tamarin::session {
namespace {

// Goes through the seven states as a table, so a state mapped to its neighbour's name fails on its
// own row.
TEST(PeerStateOf, EveryStackStateMapsToTheLinkStateOfTheSameName) {
  using S = rtc::PeerConnectionState;
  const struct {
    S stack;
    PeerState link;
  } cases[] = {
      {S::unspecified, PeerState::unspecified},
      {S::new_, PeerState::new_},
      {S::connecting, PeerState::connecting},
      {S::connected, PeerState::connected},
      {S::disconnected, PeerState::disconnected},
      {S::failed, PeerState::failed},
      {S::closed, PeerState::closed},
  };
  // The cast prints the state as a number, which tells a failing row apart.
  for (const auto& c : cases) EXPECT_EQ(peer_state_of(c.stack), c.link) << int(c.stack);
}

TEST(PeerStateOf, AValueOutsideTheStackStatesIsUnspecified) {
  // No case matches 200, so the switch is left and the final return answers.
  EXPECT_EQ(peer_state_of(static_cast<rtc::PeerConnectionState>(200)), PeerState::unspecified);
}

}  // namespace
}  // namespace tamarin::session
