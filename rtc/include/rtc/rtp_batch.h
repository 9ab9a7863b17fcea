#pragma once
// A unit's RTP packets in wire form, ready to be protected and sent in place and to
// go out in one batched send. Each packet has a slot of its own with room for the
// SRTP trailer behind it. Slots are kept across clear(), so a batch that has held
// the largest unit once allocates nothing when it is filled again.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace rtc {

class RtpBatch {
 public:
  // `max_packet`: the largest plain packet a slot takes (the packetizer's MTU).
  explicit RtpBatch(size_t max_packet = 1200);

  size_t size() const { return packets_.size(); }
  bool empty() const { return packets_.empty(); }
  size_t max_packet() const { return max_packet_; }
  // Bytes a slot has in all: the largest plain packet and the SRTP trailer's room.
  size_t slot_size() const { return stride_; }

  // A new packet at the end: `header`, then `head` + `body` as its payload, each
  // copied once, into the slot. Fails (and adds nothing) when they do not fit in
  // max_packet(). Spans handed out earlier may move when the batch grows.
  base::Status append(std::span<const uint8_t> header, std::span<const uint8_t> head, std::span<const uint8_t> body);

  // The packet's bytes as they stand (plain until a write protects them in place).
  std::span<uint8_t> packet(size_t i) { return {slot(i), packets_[i].length}; }
  std::span<const uint8_t> packet(size_t i) const { return {slot(i), packets_[i].length}; }
  // The whole slot of packet i, for protecting it in place.
  std::span<uint8_t> room(size_t i) { return {slot(i), stride_}; }
  void set_length(size_t i, size_t length);
  // Payload bytes of packet i as it was appended (`head` + `body`).
  size_t payload_size(size_t i) const { return packets_[i].payload; }

  // Drops the packets from `n` on, keeping the slots.
  void truncate(size_t n);
  void clear() { truncate(0); }

 private:
  struct Entry {
    size_t length = 0;
    size_t payload = 0;
  };
  uint8_t* slot(size_t i) { return storage_.data() + i * stride_; }
  const uint8_t* slot(size_t i) const { return storage_.data() + i * stride_; }

  size_t max_packet_;
  size_t stride_;
  std::vector<uint8_t> storage_;
  std::vector<Entry> packets_;
};

// What a batched write did: packets [0, written) went out (or were dropped where a
// write drops them silently). When `status` is a failure, packet `written` is the
// one that failed and the packets after it were not written.
struct RtpBatchWrite {
  size_t written = 0;
  base::Status status;
};

}  // namespace rtc
