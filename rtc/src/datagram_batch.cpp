#include "rtc/src/datagram_batch.h"

#include <poll.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace rtc {
namespace {

// The message headers of this thread's last batch: their room is kept, so a warm
// sender allocates nothing.
thread_local std::vector<mmsghdr> t_messages;
thread_local std::vector<iovec> t_vectors;

// At most this many messages go to one call (the kernel's own limit, UIO_MAXIOV).
constexpr size_t kMostPerCall = 1024;

}  // namespace

bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) left = std::chrono::steady_clock::duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd, POLLOUT, 0};
    int r = ppoll(&p, 1, &ts, nullptr);
    if (r > 0) return (p.revents & POLLOUT) != 0;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

DatagramBatchResult send_datagram_batch(int fd, const sockaddr* to, socklen_t to_len,
                                        std::span<const std::span<const uint8_t>> datagrams,
                                        std::chrono::steady_clock::time_point deadline) {
  DatagramBatchResult r;
  const size_t n = datagrams.size();
  if (t_messages.size() < n) {
    t_messages.resize(n);
    t_vectors.resize(n);
  }
  for (size_t i = 0; i < n; ++i) {
    t_vectors[i].iov_base = const_cast<uint8_t*>(datagrams[i].data());
    t_vectors[i].iov_len = datagrams[i].size();
    msghdr& h = t_messages[i].msg_hdr;
    h = msghdr{};
    h.msg_name = const_cast<sockaddr*>(to);
    h.msg_namelen = to ? to_len : 0;
    h.msg_iov = &t_vectors[i];
    h.msg_iovlen = 1;
    t_messages[i].msg_len = 0;
  }
  while (r.sent < n) {
    const size_t want = std::min(n - r.sent, kMostPerCall);
    ++r.calls;
    int k = sendmmsg(fd, &t_messages[r.sent], static_cast<unsigned>(want), MSG_DONTWAIT);
    if (k > 0) {
      // A short count means the next message met an error; the next call reports it.
      r.sent += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (std::chrono::steady_clock::now() < deadline) {
        ++r.waits;
        if (wait_writable(fd, deadline)) continue;
      }
      r.error = EAGAIN;
      return r;
    }
    r.error = k < 0 ? errno : EIO;
    return r;
  }
  return r;
}

}  // namespace rtc
