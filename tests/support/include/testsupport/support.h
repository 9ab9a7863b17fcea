#pragma once
// Things tests need again and again: a temporary folder that removes itself, a
// child process that is killed with the test, and an X server of the test's own.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// The source tree and the build tree (from the environment CTest sets).
fs::path source_dir();
fs::path binary_dir();

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);

// A child process. Its output goes to files the test can read; it is killed
// (its whole process group) when the object goes.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
    std::vector<std::string> unset_env;
    std::optional<fs::path> cwd;
    bool capture_output = true;
  };
  Child(std::vector<std::string> argv, Options options);
  explicit Child(std::vector<std::string> argv) : Child(std::move(argv), Options{}) {}
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Waits up to `limit`; the exit status (or 128+signal), nothing on time-out.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void kill_group(int sig = 9);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  fs::path out_, err_;
  std::unique_ptr<TempDir> dir_;
};

// Runs a command to its end with a time limit; the exit status and stdout.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(60),
              Child::Options options = {});

// An Xvfb server on a free display (-displayfd), stopped with the object.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "1280x800x24");
  ~Xvfb();
  // ":N"; empty when the server could not be started.
  const std::string& display() const { return display_; }
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<Child> child_;
  std::string display_;
};

// Waits until pred() is true or the limit passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// True when an executable is on PATH.
bool have_program(const std::string& name);
// The CPUs this process may run on (its affinity, as under taskset or a container).
int usable_cpus();
// The machine's load average over the last minute (0 when it cannot be read).
double load_average();
// True in a build under AddressSanitizer, whose slower code moves every timing figure: a
// test may give its own peers more time for it, but judges its claim all the same.
constexpr bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

// The machine a test ran on, printed beside its figures so that a reader of a failure
// knows how busy it was. What a test judges never depends on it.
struct Machine {
  int cpus = 1;
  double load = 0;  // the load average over the last minute, or the highest seen
  bool sanitized = false;
  // "4 CPUs at a load of 5.2" (and " under AddressSanitizer").
  std::string text() const;
};
// The machine as it is now.
Machine machine();

}  // namespace testsupport
