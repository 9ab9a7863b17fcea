/*
 * Translates the WebRTC stack's connection state into the link's own enum, one case for each
 * state, so that the link code need not know the stack's type.
 */
#include "tamarin/src/status/peer_state.h"

namespace tamarin::session {

PeerState peer_state_of(rtc::PeerConnectionState state) {
  switch (state) {
    case rtc::PeerConnectionState::unspecified:
      return PeerState::unspecified;
    case rtc::PeerConnectionState::new_:
      return PeerState::new_;
    case rtc::PeerConnectionState::connecting:
      return PeerState::connecting;
    case rtc::PeerConnectionState::connected:
      return PeerState::connected;
    case rtc::PeerConnectionState::disconnected:
      return PeerState::disconnected;
    case rtc::PeerConnectionState::failed:
      return PeerState::failed;
    case rtc::PeerConnectionState::closed:
      return PeerState::closed;
  }
  // Reached when the value matches no case, such as a cast integer.
  return PeerState::unspecified;
}

}  // namespace tamarin::session
