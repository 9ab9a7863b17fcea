/*
 * Passes each call on to a list of interceptors, in the order the registry gives their factories,
 * and drives their periodic work from an asio timer. The list and the closed flag sit in a shared
 * State that the timer loop refers to only weakly, so a pending tick does not keep a destroyed
 * chain's interceptors alive.
 */
#include "rtc/interceptor.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace rtc {

bool StreamInfo::has_feedback(const std::string& type, const std::string& parameter) const {
  // Both parts must match exactly: asking for "nack" with an empty parameter does not find "nack
  // pli".
  for (const auto& f : feedback)
    if (f.type == type && f.parameter == parameter) return true;
  return false;
}

uint8_t StreamInfo::extension_id(const std::string& uri) const {
  for (const auto& e : header_extensions)
    if (e.uri == uri) return e.id;
  // 0 means the extension was not negotiated; RTP reserves that id for padding, so it cannot clash
  // with a real one.
  return 0;
}

InterceptorChain::InterceptorChain(const InterceptorRegistry& registry) {
  for (const auto& make : registry.factories()) {
    // A factory may return null, and then adds nothing to the chain.
    if (auto i = make()) state_->list.push_back(std::move(i));
  }
}

namespace {

// Ticks until tick_once says stop (the chain was closed or destroyed). A runtime that
// shuts down drops the pending wait and with it the loop.
void tick_loop(std::shared_ptr<asio::steady_timer> timer, std::function<bool()> tick_once) {
  timer->expires_after(kInterceptorTickInterval);
  // The handler holds the timer, which keeps it alive between ticks. The next wait starts only
  // after tick_once returns, so ticks of one loop never overlap and a slow one delays the next.
  timer->async_wait([timer, tick_once](const std::error_code& ec) {
    if (ec) return;
    if (!tick_once()) return;
    tick_loop(timer, tick_once);
  });
}

}  // namespace

void InterceptorChain::bind(InterceptorSink* sink) {
  for (auto& i : state_->list) i->bind(sink);
}

// Each call starts a timer loop of its own. The sink is bound first, so no interceptor ticks
// without one.
void InterceptorChain::bind(InterceptorSink* sink, asio::any_io_executor executor) {
  bind(sink);
  auto timer = std::make_shared<asio::steady_timer>(executor);
  std::weak_ptr<State> weak = state_;
  auto tick_once = [weak]() {
    // The locked pointer keeps the interceptors alive until this tick ends, even if the chain is
    // destroyed meanwhile.
    auto state = weak.lock();
    if (!state || state->closed.load()) return false;
    for (auto& i : state->list) i->tick();
    return true;
  };
  tick_loop(std::move(timer), std::move(tick_once));
}
void InterceptorChain::bind_local_stream(const StreamInfo& info) {
  for (auto& i : state_->list) i->bind_local_stream(info);
}
void InterceptorChain::unbind_local_stream(uint32_t ssrc) {
  for (auto& i : state_->list) i->unbind_local_stream(ssrc);
}
void InterceptorChain::bind_remote_stream(const StreamInfo& info) {
  for (auto& i : state_->list) i->bind_remote_stream(info);
}
void InterceptorChain::unbind_remote_stream(uint32_t ssrc) {
  for (auto& i : state_->list) i->unbind_remote_stream(ssrc);
}
void InterceptorChain::on_outgoing_rtp(const RtpHeaderView& header, std::span<const uint8_t> wire) {
  for (auto& i : state_->list) i->on_outgoing_rtp(header, wire);
}
void InterceptorChain::on_capture_time(uint32_t ssrc, uint32_t rtp_timestamp, base::Instant captured) {
  for (auto& i : state_->list) i->on_capture_time(ssrc, rtp_timestamp, captured);
}
void InterceptorChain::on_incoming_rtp(const RtpPacket& packet) {
  for (auto& i : state_->list) i->on_incoming_rtp(packet);
}
void InterceptorChain::on_incoming_rtcp(std::span<const RtcpPacket> packets) {
  for (auto& i : state_->list) i->on_incoming_rtcp(packets);
}
void InterceptorChain::tick() {
  for (auto& i : state_->list) i->tick();
}
void InterceptorChain::close() {
  if (state_->closed.exchange(true)) return;
  for (auto& i : state_->list) i->close();
}

}  // namespace rtc
