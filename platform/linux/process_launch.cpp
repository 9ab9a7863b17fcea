// Detached start on Linux: fork, a new session, fork again so the program is
// nobody's child, then exec. A close-on-exec pipe carries the exec failure back.

#include "platform/process_launch.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

HRESULT os_error_code(int err) {
  return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}

namespace {

Hr from_errno(int err) { return Hr(os_error_code(err), os_error_text(err)); }

// Reads exactly n bytes unless the other end closes first; the count read.
size_t read_full(int fd, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

class LinuxLauncher final : public ProcessLauncher {
 public:
  Outcome<uint32_t> start_detached(const std::string& program, const std::vector<std::string>& args) override {
    return start(-1, program, args);
  }

  Outcome<uint32_t> start_detached_in(int folder_fd, const std::string& name,
                                      const std::vector<std::string>& args) override {
    if (folder_fd < 0 || name.empty() || name.find('/') != std::string::npos) return {from_errno(EINVAL), 0};
    return start(folder_fd, name, args);
  }

 private:
  // With folder_fd >= 0 the program is a name in that folder, run through the descriptor.
  Outcome<uint32_t> start(int folder_fd, const std::string& program, const std::vector<std::string>& args) {
    // Everything the children need is prepared before fork: after it only
    // async-signal-safe calls are made.
    std::vector<std::string> owned;
    owned.push_back(program);
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return {from_errno(errno), 0};

    pid_t middle = fork();
    if (middle < 0) {
      int err = errno;
      close(report[0]);
      close(report[1]);
      return {from_errno(err), 0};
    }
    if (middle == 0) {
      close(report[0]);
      setsid();
      pid_t child = fork();
      if (child < 0) {
        int err = errno;
        int32_t msg[2] = {1, err};
        (void)!write(report[1], msg, sizeof msg);
        _exit(127);
      }
      if (child > 0) {
        // Tell the parent the program's pid, then leave it to init.
        int32_t msg[2] = {0, static_cast<int32_t>(child)};
        (void)!write(report[1], msg, sizeof msg);
        _exit(0);
      }
      int null_fd = open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2) close(null_fd);
      }
      // Kept open across the exec: a program that is a script is read by its
      // interpreter through the folder's descriptor.
      if (folder_fd >= 0) fcntl(folder_fd, F_SETFD, 0);
      if (folder_fd >= 0)
        syscall(SYS_execveat, folder_fd, argv[0], argv.data(), environ, 0);
      else
        execv(argv[0], argv.data());
      int32_t msg[2] = {1, errno};
      (void)!write(report[1], msg, sizeof msg);
      _exit(127);
    }

    close(report[1]);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // First message: the pid (from the middle process) or a fork failure; then,
    // once the program's exec has closed the pipe, nothing more or an exec failure.
    int32_t first[2] = {0, 0};
    int32_t second[2] = {0, 0};
    size_t n1 = read_full(report[0], first, sizeof first);
    size_t n2 = n1 == sizeof first && first[0] == 0 ? read_full(report[0], second, sizeof second) : 0;
    close(report[0]);
    if (n1 != sizeof first) return {Hr(E_FAIL, "the program could not be started"), 0};
    if (first[0] != 0) return {from_errno(first[1]), 0};
    if (n2 == sizeof second && second[0] != 0) return {from_errno(second[1]), 0};
    return {Hr::ok(), static_cast<uint32_t>(first[1])};
  }
};

}  // namespace

ProcessLauncher& system_launcher() {
  static LinuxLauncher launcher;
  return launcher;
}

}  // namespace platform
