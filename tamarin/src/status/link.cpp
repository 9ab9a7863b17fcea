/*
 * Moves a link through its phases as the peer connection reports its state, under the link's lock.
 * A failure or close while waiting or connected makes it lost, which is final and carries a
 * reason; after mark_link_closing() a close ends in closed instead.
 */
#include "tamarin/link.h"

namespace tamarin {

std::optional<std::string> link_lost_reason(const LinkRecord& record) {
  if (record.state == LinkPhase::lost) return record.reason;
  return std::nullopt;
}

void on_link_state(LinkState& link, const std::function<void(std::string)>& log, PeerState s) {
  if (s != PeerState::connected && s != PeerState::disconnected && s != PeerState::failed && s != PeerState::closed)
    return;
  const char* line = nullptr;
  {
    auto g = link.lock();
    LinkRecord& r = *g;
    if (r.state == LinkPhase::waiting || r.state == LinkPhase::connected) {
      switch (s) {
        case PeerState::connected:
          r.state = LinkPhase::connected;
          line = "  link    : connected";
          break;
        case PeerState::disconnected:
          // The phase stays as it was, so a later connected report is still taken and logged.
          line = "  link    : dropped, waiting to see if it comes back";
          break;
        case PeerState::failed:
          r.state = LinkPhase::lost;
          r.reason = kLinkFailed;
          break;
        default:
          r.state = LinkPhase::lost;
          r.reason = kLinkClosed;
          break;
      }
    } else if (r.state == LinkPhase::closing && s == PeerState::closed) {
      r.state = LinkPhase::closed;
    }
  }
  // Logged after the lock is released, so a log callback that reads the link does not block on it.
  if (line && log) log(line);
}

void mark_link_closing(LinkState& link) {
  auto g = link.lock();
  if (g->state == LinkPhase::waiting || g->state == LinkPhase::connected) g->state = LinkPhase::closing;
}

}  // namespace tamarin
