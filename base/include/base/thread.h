#pragma once
// Named threads with a chosen stack size. The body's exceptions are caught at the
// top of the thread and kept with the handle; an exception never escapes a thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace base {

class ThreadHandle {
 public:
  ThreadHandle() = default;
  ThreadHandle(ThreadHandle&&) noexcept;
  ThreadHandle& operator=(ThreadHandle&&) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  // A handle still joinable at destruction is detached: the thread runs on.
  ~ThreadHandle();

  bool valid() const { return state_ != nullptr; }
  const std::string& name() const;
  // True once the body has returned or thrown.
  bool is_finished() const;
  // Waits for the body to end. Returns the failure text when the body threw
  // (the exception's what(), or "unknown panic"), nothing when it returned.
  // Joining twice, or joining from the thread itself, does nothing.
  std::optional<std::string> join();
  // The failure text, once finished.
  std::optional<std::string> failure() const;
  void detach();

  struct State;

 private:
  friend Result<ThreadHandle> spawn(std::string name, size_t stack_bytes, std::function<void()> body);
  std::shared_ptr<State> state_;
};

// Starts `body` on a new thread named `name` (the OS name is cut to 15 bytes, the
// full name is kept) with a stack of `stack_bytes` (0: the system default).
Result<ThreadHandle> spawn(std::string name, size_t stack_bytes, std::function<void()> body);

// The full name given to spawn() for the calling thread, or "" for other threads.
const std::string& current_thread_name();

}  // namespace base
