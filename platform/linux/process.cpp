/*
 * Reports memory, descriptors, times and threads of the running process, and answers whether
 * another process is alive or descends from a given one. Nearly all of it is read from /proc at
 * the moment of the call and nothing is cached, so two calls may differ. The process object builds
 * on two small readers, one for "key: number kB" lines and one for folder listings, and passes
 * their failures on as HRESULTs. The two free functions share a parser of /proc/<pid>/stat, where
 * a process that has gone is an ordinary answer and not an error.
 */
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/process.h"

namespace platform {
namespace {

// Puts the errno in the low 16 bits of a failure code: ENOENT, which is 2, becomes 0x80070002.
HRESULT from_errno(int e) { return static_cast<HRESULT>(0x80070000u | (static_cast<uint32_t>(e) & 0xFFFFu)); }

// "Key:   1234 kB" lines of a /proc file, in bytes.
bool read_kb_fields(const char* file, std::initializer_list<std::pair<const char*, uint64_t*>> wanted) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  size_t found = 0;
  while (std::getline(in, line)) {
    for (const auto& [key, out] : wanted) {
      size_t n = std::strlen(key);
      // The colon test demands the whole key: "Swap" must not match "SwapPss:", where the
      // character after the four letters is a "P".
      if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':') {
        std::istringstream rest(line.substr(n + 1));
        uint64_t kb = 0;
        // Values are added to the target, so several keys may share one and it must start at zero.
        // "VmRSS:   1234 kB" adds 1234 * 1024 = 1263616.
        if (rest >> kb) {
          *out += kb * 1024;
          ++found;
        }
      }
    }
  }
  // One matching line is enough for success; targets whose key did not appear keep their value.
  return found > 0;
}

// Counts the entries of a folder, "." and ".." left out.
Outcome<std::vector<std::string>> list_folder(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) {
    // Saved first, because building the message may change errno.
    int e = errno;
    return {Hr(from_errno(e), std::string(path) + ": " + std::strerror(e)), {}};
  }
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  return {Hr::ok(), std::move(names)};
}

class LinuxProcess final : public Process {
 public:
  uint32_t current_process_id() override { return static_cast<uint32_t>(::getpid()); }

  Outcome<MemoryCounters> memory_counters() override {
    MemoryCounters m;
    if (!read_kb_fields("/proc/self/status", {{"VmRSS", &m.working_set}, {"VmHWM", &m.peak_working_set}}))
      return {Hr(E_FAIL, "could not read /proc/self/status"), {}};
    // Private pages: resident ones from the rollup, plus swapped-out anonymous pages.
    if (!read_kb_fields(
            "/proc/self/smaps_rollup",
            {{"Private_Clean", &m.private_usage}, {"Private_Dirty", &m.private_usage}, {"Swap", &m.private_usage}}))
      read_kb_fields("/proc/self/status", {{"RssAnon", &m.private_usage}, {"VmSwap", &m.private_usage}});
    // The private figure is optional: the call succeeds even when neither source gave one.
    return {Hr::ok(), m};
  }

  Outcome<uint32_t> handle_count() override {
    auto fds = list_folder("/proc/self/fd");
    if (!fds.ok()) return {fds.status, 0};
    // The listing itself held one descriptor open while it ran.
    uint32_t n = static_cast<uint32_t>(fds.value.size());
    // Eight entries give 7, and the test for zero keeps the unsigned subtraction from wrapping.
    return {Hr::ok(), n > 0 ? n - 1 : 0};
  }

  Outcome<ProcessTimes> process_times() override {
    struct rusage ru {};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) {
      int e = errno;
      return {Hr(from_errno(e), std::strerror(e)), {}};
    }
    // Counts in units of 100 ns: 1 s and 500000 us give 10000000 + 5000000 = 15000000.
    auto to_100ns = [](const struct timeval& tv) {
      return static_cast<uint64_t>(tv.tv_sec) * 10'000'000u + static_cast<uint64_t>(tv.tv_usec) * 10u;
    };
    return {Hr::ok(), ProcessTimes{to_100ns(ru.ru_utime), to_100ns(ru.ru_stime)}};
  }

  Outcome<std::vector<uint32_t>> thread_snapshot() override {
    auto tasks = list_folder("/proc/self/task");
    if (!tasks.ok()) return {tasks.status, {}};
    // There is one entry per thread, but each holds the process id and not a thread id: three
    // threads of process 900 give 900, 900, 900.
    return {Hr::ok(), std::vector<uint32_t>(tasks.value.size(), current_process_id())};
  }
};

// The state letter and the parent of a process from /proc/<pid>/stat.
struct StatFields {
  char state = '?';
  uint32_t ppid = 0;
};
std::optional<StatFields> read_stat(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!in || !std::getline(in, text)) return std::nullopt;
  // "pid (comm) S ppid ...": the command may hold spaces and parentheses.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Starting after the last parenthesis, "42 (a) b) S 7" leaves " S 7", hence state S and parent
  // 7.
  std::istringstream rest(text.substr(close + 1));
  StatFields f;
  long long ppid = 0;
  if (!(rest >> f.state >> ppid)) return std::nullopt;
  f.ppid = ppid > 0 ? static_cast<uint32_t>(ppid) : 0;
  return f;
}

}  // namespace

bool process_is_running(uint32_t pid) {
  if (pid == 0) return false;
  auto f = read_stat(pid);
  // A zombie still has its /proc entry but has ended, so it does not count as running.
  return f && f->state != 'Z' && f->state != 'X';
}

bool process_in_tree(uint32_t pid, uint32_t ancestor) {
  if (pid == 0 || ancestor == 0) return false;
  // Parents are walked upwards; the bound stops a loop of recycled ids.
  for (int depth = 0; depth < 256 && pid > 1; ++depth) {
    // Compared before reading, so a process belongs to its own tree.
    if (pid == ancestor) return true;
    auto f = read_stat(pid);
    // A process on the way up that has ended breaks the chain, and the answer is no.
    if (!f) return false;
    pid = f->ppid;
  }
  // The loop stops at pid 1 without comparing it; this line makes an ancestor of 1 match.
  return pid == ancestor;
}

std::shared_ptr<Process> system_process() {
  static const std::shared_ptr<Process> p = std::make_shared<LinuxProcess>();
  return p;
}

}  // namespace platform
