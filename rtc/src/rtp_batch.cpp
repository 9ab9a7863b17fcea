/*
 * Packs RTP packets into one contiguous buffer of equal slots, each a multiple of 64 bytes and
 * with room behind the packet for the SRTP trailer.
 */
#include "rtc/rtp_batch.h"

#include <cstring>

#include "rtc/srtp.h"

namespace rtc {

// Rounds the slot size up: a sum of 1210 gives (1210 + 63) / 64 * 64 = 1216.
RtpBatch::RtpBatch(size_t max_packet)
    : max_packet_(max_packet), stride_((max_packet + kSrtpMaxTrailer + 63) / 64 * 64) {}

base::Status RtpBatch::append(std::span<const uint8_t> header, std::span<const uint8_t> head,
                              std::span<const uint8_t> body) {
  const size_t length = header.size() + head.size() + body.size();
  if (length > max_packet_)
    return base::Error("rtp: a packet of " + std::to_string(length) + " bytes does not fit the batch");
  const size_t i = packets_.size();
  // Growing may move the storage, so pointers into earlier slots do not survive an append.
  if (storage_.size() < (i + 1) * stride_) storage_.resize((i + 1) * stride_);
  packets_.push_back(Entry{length, head.size() + body.size()});
  uint8_t* p = slot(i);
  if (!header.empty()) std::memcpy(p, header.data(), header.size());
  p += header.size();
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  p += head.size();
  if (!body.empty()) std::memcpy(p, body.data(), body.size());
  return {};
}

// Clamped so that a packet never reaches into the next slot.
void RtpBatch::set_length(size_t i, size_t length) { packets_[i].length = length <= stride_ ? length : stride_; }

void RtpBatch::truncate(size_t n) {
  if (n < packets_.size()) packets_.resize(n);
}

}  // namespace rtc
