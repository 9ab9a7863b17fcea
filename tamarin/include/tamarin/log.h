#pragma once
// Report lines: the engine writes them through a LogSink; the shell's sink
// keeps the most recent ones in a LogRing.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/guarded.h"

namespace tamarin {

// The most recent report lines, oldest first, at most kMaxLines. Copies share
// the one ring.
class LogRing {
 public:
  static constexpr size_t kMaxLines = 4000;

  LogRing();

  // Appends one line (it may itself hold line breaks) as one entry, dropping the
  // oldest first when the ring is full. A poisoned ring drops the line.
  void push(std::string line) const;
  // The lines, oldest first; nothing when the ring's lock is poisoned.
  std::optional<std::vector<std::string>> lines() const;
  // Empties the ring; false (and nothing changed) when its lock is poisoned.
  bool clear() const;

  base::Guarded<std::deque<std::string>>& guarded() const { return *ring_; }

 private:
  std::shared_ptr<base::Guarded<std::deque<std::string>>> ring_;
};

// A shared callback that takes one report line. Callable from any thread;
// never fails. An empty sink drops every line.
class LogSink {
 public:
  using Fn = std::function<void(std::string)>;

  LogSink() = default;
  explicit LogSink(Fn fn) : fn_(std::make_shared<const Fn>(std::move(fn))) {}

  void operator()(std::string line) const {
    if (fn_ && *fn_) (*fn_)(std::move(line));
  }
  explicit operator bool() const { return fn_ && *fn_; }

 private:
  std::shared_ptr<const Fn> fn_;
};

// Appends a line to the ring (see LogRing::push).
void push_log_line(const LogRing& ring, std::string line);
// The shell's sink: every call appends the line to this ring.
LogSink new_log_sink(const LogRing& ring);

}  // namespace tamarin
