/*
 * Runs external programs for tests and collects their exit status and output, alongside small
 * helpers for paths, files and machine facts. A Child forks in its constructor and can send its
 * output to files in its own TempDir. wait then polls running, which reaps the process and stores
 * its status; from then on the pid is neither signalled nor waited for again. run wraps that
 * sequence in one call, while Xvfb keeps its Child alive for as long as the display is needed.
 */
#include "testsupport/support.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

fs::path source_dir() {
  const char* s = std::getenv("BT_SOURCE_DIR");
  return s ? fs::path(s) : fs::current_path();
}
fs::path binary_dir() {
  const char* s = std::getenv("BT_BINARY_DIR");
  return s ? fs::path(s) : fs::current_path();
}

TempDir::TempDir() {
  // mkdtemp overwrites the XXXXXX in place, so it needs a writable string; afterwards tmpl holds
  // the real directory name.
  std::string tmpl = (fs::temp_directory_path() / "bt-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
TempDir::~TempDir() {
  // With an error_code, remove_all reports file system errors there instead of throwing out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Child::Child(std::vector<std::string> argv, Options options) {
  // Output goes to files, not pipes, so a child that writes a lot can't stall on a full pipe while
  // wait only polls.
  if (options.capture_output) {
    dir_ = std::make_unique<TempDir>();
    out_ = dir_->path() / "stdout";
    err_ = dir_->path() / "stderr";
  }
  // Erasing comes before setting, so a name in both unset_env and env ends up set. All strings are
  // built before fork: in the child of a multithreaded process another thread may have held the
  // heap lock, and allocating could hang.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& k : options.unset_env) env.erase(k);
  for (auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  // These arrays point into argv and envs, which must not change until exec. Both need a closing
  // null pointer.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    setpgid(0, 0);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (options.capture_output) {
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
    }
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    // The program is looked up in this process's PATH, not the one in cenv. As in a shell, 127
    // means exec failed and 126 means the step before it did. _exit skips the exit handlers and
    // stdio buffers copied from the parent.
    execvpe(cargv[0], cargv.data(), cenv.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first. If the child has
  // already called exec, this call fails, but by then the child has done it.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill_group(SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

// Exit code 3 is stored as 3, and death by SIGKILL, signal 9, as 128 + 9 = 137.
bool Child::running() {
  if (status_ || pid_ <= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// running is checked before the deadline, so a zero limit still reports a child that has exited.
// On a timeout the child is left alive; the caller decides whether to kill it.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// The negative pid addresses the whole group, including processes the child started. After
// reaping, the number may belong to another process, hence the status check.
void Child::kill_group(int sig) {
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

std::string Child::stdout_text() const { return out_.empty() ? "" : read_file(out_); }
std::string Child::stderr_text() const { return err_.empty() ? "" : read_file(err_); }

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit, Child::Options options) {
  Child c(std::move(argv), std::move(options));
  RunResult r;
  auto st = c.wait(limit);
  if (!st) {
    c.kill_group(SIGKILL);
    c.wait(std::chrono::seconds(5));
    r.status = -1;
  } else {
    r.status = *st;
  }
  r.out = c.stdout_text();
  r.err = c.stderr_text();
  return r;
}

Xvfb::Xvfb(std::string screen) {
  int fds[2];
  if (pipe(fds) != 0) return;
  // The child writes the display number it picked to the pipe.
  int flags = fcntl(fds[1], F_GETFD);
  fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
  Child::Options opts;
  child_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                                            "0", screen, "-nolisten", "tcp", "-noreset"},
                                   opts);
  // While this copy of the write end stays open, read can't report end of file when Xvfb exits.
  close(fds[1]);
  std::string num;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A non-blocking read lets the loop check the deadline and the child's state between bytes.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (std::chrono::steady_clock::now() < end) {
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      num.push_back(c);
    } else if (n == 0) {
      break;
    } else {
      if (!child_->running()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  close(fds[0]);
  if (!num.empty()) display_ = ":" + num;
}

Xvfb::~Xvfb() {
  if (child_) child_->kill_group(SIGTERM);
}

bool have_program(const std::string& name) {
  return run({"sh", "-c", "command -v " + name + " >/dev/null"}, std::chrono::seconds(5)).status == 0;
}

// Counts the CPUs this process may run on, which can be fewer than the machine has.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return 1;
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  return in >> one ? one : 0;
}

std::string Machine::text() const {
  std::ostringstream out;
  out << cpus << " CPUs at a load of " << load << (sanitized ? " under AddressSanitizer" : "");
  return out.str();
}

Machine machine() { return Machine{usable_cpus(), load_average(), sanitized()}; }

}  // namespace testsupport
