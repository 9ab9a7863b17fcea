// The system calls of the V4L2 capture reader, and the seam tests replace them at.

#include "platform/linux/v4l2_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "base/replaceable.h"

namespace platform::mf::v4l2 {

// Forwards each call to the system function of the same name and keeps one process-wide
// replacement for tests. io() picks between the two on each call, so a pointer already handed out
// is not affected by a later switch.
int Io::open(const char* path, int flags) { return ::open(path, flags); }
int Io::close(int fd) { return ::close(fd); }
int Io::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
void* Io::mmap(size_t length, int fd, off_t offset) {
  // Shared, so that what the driver writes into the buffer shows through this mapping.
  return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
}
int Io::munmap(void* address, size_t length) { return ::munmap(address, length); }
int Io::poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

namespace {
base::Replaceable<std::shared_ptr<Io>> g_io;
}  // namespace

std::shared_ptr<Io> io() {
  static const std::shared_ptr<Io> system_calls = std::make_shared<Io>();
  // Read once, so the test and the return see the same object.
  auto replaced = g_io.get();
  return replaced ? replaced : system_calls;
}

void set_io_for_test(std::shared_ptr<Io> replacement) { (void)g_io.replace(std::move(replacement)); }

}  // namespace platform::mf::v4l2
