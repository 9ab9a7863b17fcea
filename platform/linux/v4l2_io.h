#pragma once
// The system calls the V4L2 capture reader makes, behind one seam so tests can
// stand a scripted driver in for a camera. Failures answer -1 (MAP_FAILED for
// mmap) with errno set, as the calls themselves do.

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

namespace platform::mf::v4l2 {

class Io {
 public:
  virtual ~Io() = default;
  virtual int open(const char* path, int flags);
  virtual int close(int fd);
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual void* mmap(size_t length, int fd, off_t offset);
  virtual int munmap(void* address, size_t length);
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms);
};

// The calls in force: the system's unless a test put others in place. An open
// node keeps the calls it was opened with.
std::shared_ptr<Io> io();
void set_io_for_test(std::shared_ptr<Io> replacement);  // null: the system's again

}  // namespace platform::mf::v4l2
