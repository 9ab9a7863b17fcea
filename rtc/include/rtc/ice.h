#pragma once
// ICE with libnice: one stream with one component (everything BUNDLEd and
// rtcp-muxed), host candidates only on the addresses it is given, UDP only, no
// STUN/TURN server, no UPnP. libnice runs on a GLib main context of this agent's
// own, served by a thread of its own; every callback comes from that thread.
//
// libnice's own consent freshness is off. Its checks are single requests, never
// sent again, and it gives up after 10 seconds without an answer, so a few per
// cent of loss ends a healthy connection within a minute; its keepalive requests
// also fill the STUN agent's table of open transactions on a lossy link until the
// keepalives stop. The peer connection judges the far end from the authenticated
// packets it sends instead (see peer_freshness.h) and stops this agent's sending
// once consent has expired. libnice still answers the far end's checks and sends a
// binding indication every 25 seconds.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "rtc/sdp.h"

namespace rtc {
struct IceAgentAccess;

enum class IceState { new_, gathering, checking, connected, disconnected, failed, closed };
const char* ice_state_name(IceState s);

struct IceCallbacks {
  std::function<void()> on_gathering_done;
  std::function<void(IceState)> on_state;
  // One datagram that is not STUN (libnice answers STUN itself).
  std::function<void(std::span<const uint8_t>)> on_data;
};

struct IceConfig {
  std::vector<std::string> local_addresses;  // numeric IPv4/IPv6 addresses
  bool controlling = true;
};

class IceAgent {
 public:
  static base::Result<std::unique_ptr<IceAgent>> create(IceConfig config, IceCallbacks callbacks);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }

  // Changes the ICE role; only before the checks start.
  void set_controlling(bool controlling);

  // Starts gathering; on_gathering_done fires once it is complete.
  base::Status gather();
  bool gathering_done() const { return gathering_done_.load(); }
  std::vector<sdp::Candidate> local_candidates() const;

  // The peer's credentials and candidates; starts the connectivity checks. Later
  // calls with the same credentials only add candidates.
  base::Status set_remote(const std::string& ufrag, const std::string& pwd,
                          const std::vector<sdp::Candidate>& candidates);

  // Sends one datagram on the selected pair; false when there is none yet, sending
  // has been stopped or the send failed.
  bool send(std::span<const uint8_t> datagram);

  // Sends the datagrams in order on the selected pair, as send() would one by one,
  // in as few system calls as the pair allows (none once sending has stopped): the
  // first goes through libnice, which checks that a pair is selected; on a
  // UDP pair of our own the rest follow in sendmmsg calls on the pair's socket (a
  // relayed pair leaves the framing to libnice, datagram by datagram). A full send
  // buffer is waited out for at most `wait`. Gives how many went, from the first on.
  size_t send_batch(std::span<const std::span<const uint8_t>> datagrams, std::chrono::milliseconds wait);

  // From now on nothing more is sent (the far end's consent has expired); libnice
  // still answers the far end's checks.
  void stop_sending() { sending_stopped_.store(true); }
  bool sending_stopped() const { return sending_stopped_.load(); }

  // "local -> remote" of the selected pair, or nothing.
  std::optional<std::string> selected_pair() const;
  IceState state() const { return state_.load(); }

  // Runs `fn` on the agent's GLib thread after `ms` milliseconds, repeatedly while it
  // returns true.
  void every(unsigned ms, std::function<bool()> fn);

  // Stops the agent and its thread; no callback runs after this returns.
  void close();

  struct Glue;
  friend struct IceAgentAccess;

 private:
  IceAgent() = default;
  void set_state(IceState s);

  IceCallbacks callbacks_;
  std::string ufrag_, pwd_;
  std::atomic<bool> gathering_done_{false};
  std::atomic<IceState> state_{IceState::new_};
  std::atomic<bool> closed_{false};
  std::atomic<bool> sending_stopped_{false};
  std::string remote_ufrag_;
  mutable std::mutex mutex_;
  mutable std::shared_mutex agent_mutex_;
  std::unique_ptr<Glue> glue_;
  base::ThreadHandle thread_;
};

}  // namespace rtc
