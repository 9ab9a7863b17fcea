/*
 * Carries a track's packets to its peer connection and hands incoming RTCP to whoever reads it. A
 * track reaches the connection through two weak links, track to sender and sender to connection,
 * and a write with either link gone does nothing. RTCP batches and read handlers meet under the
 * sender's mutex: a batch goes to the oldest waiting handler or is queued, and a handler takes the
 * oldest batch or waits. Handlers are posted to the runtime after the mutex is released, and
 * stop() ends the waiting ones with an error.
 */
#include "rtc/peer_connection.h"

#include <future>
#include <mutex>

#include "base/text.h"
#include "rtc/src/peer_connection_impl.h"
#include "rtc/srtp.h"

namespace rtc {

using pc_detail::t_packet;

// ---------------------------------------------------------------------------
// Tracks, senders, transceivers

StaticRtpTrack::StaticRtpTrack(CodecCapability codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {}

MediaKind StaticRtpTrack::kind() const {
  return base::starts_with_ci(codec_.mime_type, "video/") ? MediaKind::video : MediaKind::audio;
}

// Without a sender or a connection the packet is dropped and the write still succeeds, so a source
// may write before or after the track is in use.
base::Status StaticRtpTrack::write_rtp(std::span<const uint8_t> packet) {
  std::shared_ptr<RtpSender> sender;
  {
    // Held only to copy the pointer, so the send itself runs without the track's mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    sender = sender_.lock();
  }
  if (!sender) return {};
  auto pc = sender->pc_.lock();
  if (!pc) return {};
  return pc->send_rtp(*sender, packet);
}

RtpBatchWrite StaticRtpTrack::write_rtp(RtpBatch& batch) {
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender = sender_.lock();
  }
  auto pc = sender ? sender->pc_.lock() : nullptr;
  // Answers with the full batch size, just as the single-packet write answers success.
  if (!pc) return RtpBatchWrite{batch.size(), {}};
  return pc->send_rtp_batch(*sender, batch);
}

void StaticRtpTrack::note_capture(uint32_t rtp_timestamp, base::Instant captured) {
  std::shared_ptr<RtpSender> sender;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sender = sender_.lock();
  }
  auto pc = sender ? sender->pc_.lock() : nullptr;
  if (pc) pc->note_capture(*sender, rtp_timestamp, captured);
}

base::Status StaticRtpTrack::write_rtp(const RtpPacket& packet) {
  // Sized past the packet first, then cut to the bytes written: shrinking keeps the capacity,
  // which leaves room for the SRTP trailer without another allocation.
  t_packet.resize(packet.size() + kSrtpMaxTrailer);
  BT_TRY(auto n, packet.serialize_into(t_packet));
  t_packet.resize(n);
  return write_rtp(std::span<const uint8_t>(t_packet));
}

RtpSender::RtpSender(std::weak_ptr<PeerConnection> pc, std::shared_ptr<Runtime> runtime, MediaKind kind,
                     std::shared_ptr<StaticRtpTrack> track, uint32_t ssrc, CodecParameters codec)
    : pc_(std::move(pc)),
      runtime_(std::move(runtime)),
      kind_(kind),
      track_(std::move(track)),
      ssrc_(ssrc),
      codec_(std::move(codec)) {
  payload_type_.store(codec_.payload_type);
}

RtpSendParameters RtpSender::get_parameters() const {
  RtpSendParameters p;
  p.encodings.push_back(RtpEncodingParameters{ssrc_, payload_type_.load()});
  std::lock_guard<std::mutex> lock(mutex_);
  p.codecs.push_back(codec_);
  return p;
}

void RtpSender::async_read_rtcp(ReadHandler handler) { (void)start_read(std::move(handler)); }

// Returns an id that cancel_read() accepts while the handler waits, or 0 when the handler was
// completed at once and there is nothing to cancel.
uint64_t RtpSender::start_read(ReadHandler handler) {
  std::optional<base::Result<RtcpBatch>> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_.empty()) {
      ready.emplace(std::move(queue_.front()));
      queue_.pop_front();
    } else if (stopped_) {
      ready.emplace(base::Error(kSenderStoppedError));
    } else {
      uint64_t id = next_read_++;
      waiting_.emplace_back(id, std::move(handler));
      return id;
    }
  }
  complete(std::move(handler), std::move(*ready));
  return 0;
}

// Posts the handler instead of calling it, so it never runs inside deliver() or stop(). With the
// runtime gone or stopped the handler is dropped uncalled.
void RtpSender::complete(ReadHandler handler, base::Result<RtcpBatch> result) {
  auto rt = runtime_.lock();
  if (!rt || rt->stopped()) return;
  asio::post(rt->io(), [h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
}

// False means that a completion has already taken the handler out, so a read is either cancelled
// or completed, not both.
bool RtpSender::cancel_read(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == id) {
      waiting_.erase(it);
      return true;
    }
  }
  return false;
}

asio::awaitable<base::Result<RtcpBatch>> RtpSender::read_rtcp() {
  co_return co_await async_read_rtcp(asio::use_awaitable);
}

base::Result<RtcpBatch> RtpSender::read_rtcp_for(std::chrono::milliseconds limit) {
  // Shared with the handler, which may still run after this call has given up and returned.
  auto promise = std::make_shared<std::promise<base::Result<RtcpBatch>>>();
  auto future = promise->get_future();
  uint64_t id = start_read(ReadHandler([promise](base::Result<RtcpBatch> r) { promise->set_value(std::move(r)); }));
  if (future.wait_for(limit) != std::future_status::ready) {
    // Withdrawn before anything was handed to it: nothing is lost.
    if (id != 0 && cancel_read(id)) return base::Error("no RTCP arrived in time");
    // Completed meanwhile: its result is on the way (unless the runtime stopped).
    if (future.wait_for(std::chrono::seconds(1)) != std::future_status::ready)
      return base::Error("the runtime did not run the read");
  }
  return future.get();
}

void RtpSender::deliver(RtcpBatch batch) {
  ReadHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    if (waiting_.empty()) {
      // With no reader the queue keeps the newest batches and gives up the oldest one when full.
      if (queue_.size() >= kMaxQueuedBatches) queue_.pop_front();
      queue_.push_back(std::move(batch));
      return;
    }
    handler = std::move(waiting_.front().second);
    waiting_.pop_front();
  }
  complete(std::move(handler), base::Result<RtcpBatch>(std::move(batch)));
}

void RtpSender::stop() {
  std::deque<std::pair<uint64_t, ReadHandler>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    started_.store(false);
    queue_.clear();
    // Taken out under the lock and completed after it, so each waiting handler is ended by just
    // one caller.
    waiting.swap(waiting_);
  }
  for (auto& w : waiting) complete(std::move(w.second), base::Error(kSenderStoppedError));
}

std::optional<std::string> RtpTransceiver::mid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mid_;
}

}  // namespace rtc
