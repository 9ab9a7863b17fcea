#pragma once
// The peer connection's fate, carried from the WebRTC stack's threads to the stream thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/guarded.h"

namespace tamarin {

enum class LinkPhase : uint8_t { waiting = 0, connected = 1, closing = 2, closed = 3, lost = 4 };

// The peer connection's states, named as the WebRTC stack names them
// (session::peer_state_of maps the stack's own).
enum class PeerState : uint8_t {
  unspecified = 0,
  new_ = 1,
  connecting = 2,
  connected = 3,
  disconnected = 4,
  failed = 5,
  closed = 6
};

inline constexpr const char* kLinkFailed = "the connection to BrightTarn failed";
inline constexpr const char* kLinkClosed = "the connection to BrightTarn closed";

struct LinkRecord {
  std::optional<std::string> reason;
  LinkPhase state = LinkPhase::waiting;
};

using LinkState = base::Guarded<LinkRecord>;

// The reason when the link was lost, else nothing.
std::optional<std::string> link_lost_reason(const LinkRecord& record);

// Applies one reported change of the peer connection. The report line (if any) is
// written after the lock is released.
void on_link_state(LinkState& link, const std::function<void(std::string)>& log, PeerState s);

// Marks the session's own close: waiting or connected becomes closing.
void mark_link_closing(LinkState& link);

}  // namespace tamarin
