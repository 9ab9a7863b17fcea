#pragma once
// Many datagrams out of one non-blocking datagram socket in as few system calls as
// the kernel allows (sendmmsg), in order, waiting out a full send buffer for a
// bounded time.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc {

struct DatagramBatchResult {
  size_t sent = 0;   // datagrams the kernel took, counted from the first
  int error = 0;     // why datagram `sent` was not sent (an errno value); 0 when all went
  size_t calls = 0;  // sendmmsg calls made
  size_t waits = 0;  // times a full send buffer was waited for
};

// Sends `datagrams` on `fd` in order, to `to` (or to the socket's connected peer when
// `to` is null), as many per call as the kernel takes. When the send buffer is full
// (EAGAIN) the call waits until the socket can take more and goes on, but not past
// `deadline`: the datagram that found the buffer full then, and every one after it,
// is not sent. Any other error stops the send at the datagram that met it.
DatagramBatchResult send_datagram_batch(int fd, const sockaddr* to, socklen_t to_len,
                                        std::span<const std::span<const uint8_t>> datagrams,
                                        std::chrono::steady_clock::time_point deadline);

// Waits until `fd` can take a datagram, at most until `deadline`; false when it
// still cannot (or poll failed).
bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace rtc
