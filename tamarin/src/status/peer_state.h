#pragma once
// The WebRTC stack's connection states as the link reads them.

#include "rtc/peer_connection.h"
#include "tamarin/link.h"

namespace tamarin::session {

// Each state of the stack to the link's state of the same name.
PeerState peer_state_of(rtc::PeerConnectionState state);

}  // namespace tamarin::session
