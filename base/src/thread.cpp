/*
 * Runs a function on a named POSIX thread and keeps the text of an exception that escapes it.
 * spawn fills a State that the handle and the thread share, so either may end first. thread_main
 * stores the failure and then marks the thread finished; join waits and returns that failure,
 * while destroying or overwriting a handle detaches the thread and lets it run on. The joinable
 * flag lets a thread be joined or detached once, and it has no lock, so calls that change one
 * handle must not overlap.
 */
#include "base/thread.h"

#include <pthread.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>

namespace base {

struct ThreadHandle::State {
  std::string name;
  std::function<void()> body;
  pthread_t tid{};
  bool joinable = false;
  std::atomic<bool> finished{false};
  std::mutex mutex;
  std::optional<std::string> failure;
};

namespace {
thread_local std::string t_name;

void* thread_main(void* arg) {
  // The thread holds its own share of the state until it ends.
  auto* holder = static_cast<std::shared_ptr<ThreadHandle::State>*>(arg);
  std::shared_ptr<ThreadHandle::State> st = std::move(*holder);
  delete holder;
  t_name = st->name;
  // Linux allows 15 characters and a terminator and refuses longer names; t_name keeps the full
  // one.
  pthread_setname_np(pthread_self(), st->name.substr(0, 15).c_str());
  std::optional<std::string> failure;
  try {
    st->body();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown panic";
  }
  // Destroys what the body captured on this thread, before it counts as finished, even if a handle
  // keeps the State alive.
  st->body = nullptr;
  {
    std::lock_guard<std::mutex> g(st->mutex);
    st->failure = std::move(failure);
  }
  // Pairs with the acquire load in is_finished, so a caller that sees true also sees the stored
  // failure.
  st->finished.store(true, std::memory_order_release);
  return nullptr;
}
}  // namespace

ThreadHandle::ThreadHandle(ThreadHandle&& o) noexcept : state_(std::move(o.state_)) {}
ThreadHandle& ThreadHandle::operator=(ThreadHandle&& o) noexcept {
  if (this != &o) {
    // The thread held so far must be let go first, or nobody could join or detach it afterwards.
    detach();
    state_ = std::move(o.state_);
  }
  return *this;
}
ThreadHandle::~ThreadHandle() { detach(); }

const std::string& ThreadHandle::name() const {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

bool ThreadHandle::is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }

std::optional<std::string> ThreadHandle::join() {
  if (!state_) return std::nullopt;
  if (state_->joinable) {
    // A thread cannot wait for itself; joinable stays set, so the destructor still detaches it.
    if (pthread_equal(state_->tid, pthread_self())) return std::nullopt;
    pthread_join(state_->tid, nullptr);
    state_->joinable = false;
  }
  return failure();
}

std::optional<std::string> ThreadHandle::failure() const {
  if (!state_) return std::nullopt;
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->failure;
}

void ThreadHandle::detach() {
  if (state_ && state_->joinable) {
    pthread_detach(state_->tid);
    state_->joinable = false;
  }
}

Result<ThreadHandle> spawn(std::string name, size_t stack_bytes, std::function<void()> body) {
  auto st = std::make_shared<ThreadHandle::State>();
  st->name = std::move(name);
  st->body = std::move(body);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_bytes > 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
      pthread_attr_destroy(&attr);
      return Error(std::strerror(rc));
    }
  }
  auto* holder = new std::shared_ptr<ThreadHandle::State>(st);
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread started to take the holder over, so it is freed here.
    delete holder;
    return Error(std::strerror(rc));
  }
  // The new thread may already be running, which is fine because thread_main reads neither tid nor
  // joinable.
  st->tid = tid;
  st->joinable = true;
  ThreadHandle h;
  h.state_ = std::move(st);
  return h;
}

const std::string& current_thread_name() { return t_name; }

}  // namespace base
