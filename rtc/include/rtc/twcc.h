#pragma once
// Transport-wide congestion-control feedback for incoming streams: notes the
// transport-wide sequence number (header extension, as negotiated) and arrival time of
// every incoming packet, and every `interval` (100 ms by default) sends one feedback
// packet per run of packets not yet reported.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "rtc/interceptor.h"

namespace rtc {

class TransportFeedbackGenerator final : public Interceptor {
 public:
  static constexpr std::chrono::milliseconds kDefaultInterval{100};
  TransportFeedbackGenerator(std::shared_ptr<const base::Clock> clock,
                             std::chrono::milliseconds interval = kDefaultInterval, uint32_t sender_ssrc = 0);

  void bind(InterceptorSink* sink) override { sink_.set(sink); }
  void bind_remote_stream(const StreamInfo& info) override;
  void unbind_remote_stream(uint32_t ssrc) override;
  void on_incoming_rtp(const RtpPacket& packet) override;
  void tick() override;
  void close() override { sink_.clear(); }

  // Builds the feedback packets for everything noted so far and forgets it.
  std::vector<TransportFeedback> take_feedback();

 private:
  std::shared_ptr<const base::Clock> clock_;
  std::chrono::milliseconds interval_;
  uint32_t sender_ssrc_;
  std::mutex mutex_;
  std::map<uint32_t, uint8_t> extension_ids_;  // remote SSRC -> negotiated id
  uint32_t media_ssrc_ = 0;
  bool started_ = false;
  int64_t highest_ = 0;                  // extended transport sequence number
  std::optional<int64_t> next_report_;   // first sequence not yet reported
  std::map<int64_t, int64_t> arrivals_;  // extended sequence -> arrival in microseconds
  uint8_t feedback_count_ = 0;
  std::optional<base::Instant> last_sent_;
  SinkHolder sink_;
};

}  // namespace rtc
