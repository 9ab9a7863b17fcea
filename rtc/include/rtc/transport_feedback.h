#pragma once
// The sending side of transport-wide congestion-control feedback: every RTP packet
// the connection writes gets the next number of one counter for the whole
// transport (in the negotiated header extension), its send time is noted as it
// reaches the socket, and the far end's feedback is read back into what happened
// to each packet: when it arrived on the far end's clock, or that it was lost.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "rtc/rtcp.h"

namespace rtc {

// What the far end's feedback says of one packet this side sent.
struct PacketFeedback {
  uint16_t transport_sequence = 0;
  uint32_t ssrc = 0;
  uint16_t rtp_sequence = 0;
  size_t size = 0;       // plain bytes on the wire
  base::Instant sent{};  // when it was written to the socket
  // When it arrived, microseconds on the far end's clock (its reference time and
  // the deltas after it); nothing when the feedback names it lost.
  std::optional<int64_t> arrival_us;
  bool operator==(const PacketFeedback&) const = default;
};

class TransportSequencer {
 public:
  // How many of the latest numbers are remembered (about 8 s of a 10 Mbit/s stream).
  static constexpr size_t kHistory = 8192;

  // The number for the next packet, noted with what the packet is.
  uint16_t next(uint32_t ssrc, uint16_t rtp_sequence, size_t size);
  // The packet with `sequence` reached the socket at `at`.
  void sent(uint16_t sequence, base::Instant at);
  // What one feedback packet says of packets this side sent and knows the send
  // time of, in the feedback's order. Each packet is told once; numbers never
  // given out or forgotten since, and statuses for them, are passed over.
  std::vector<PacketFeedback> read(const TransportFeedback& feedback);

 private:
  struct Entry {
    int64_t number = -1;  // the extended number this slot holds, -1: none
    uint32_t ssrc = 0;
    uint16_t rtp_sequence = 0;
    size_t size = 0;
    std::optional<base::Instant> sent;
    bool told = false;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_ = std::vector<Entry>(kHistory);
  int64_t next_ = 0;                  // extended number of the next packet
  std::optional<int64_t> reference_;  // the last feedback's reference time, unwrapped (64 ms units)
};

}  // namespace rtc
