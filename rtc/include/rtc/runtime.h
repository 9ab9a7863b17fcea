#pragma once
// The asynchronous runtime that carries the WebRTC stack: one Asio I/O context run
// by a fixed number of worker threads (two for a stream session), with timers,
// spawned tasks (plain callables or coroutines) and a blocking wait that other
// threads use to run a step to completion. A blocking wait from one of the workers
// would starve the runtime, so it is refused with an error instead.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/thread.h"

namespace rtc {

inline constexpr const char* kBlockOnWorkerError = "a blocking wait was asked for on one of the runtime's own threads";
inline constexpr const char* kRuntimeStoppedError = "the runtime has been shut down";

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<base::Result<T>> : std::true_type {};

// What a blocking wait on a task returning T gives back: T itself when it is a
// Result already, Result<T> otherwise (Status for void).
template <class T>
struct block_result {
  using type = base::Result<T>;
};
template <class T>
struct block_result<base::Result<T>> {
  using type = base::Result<T>;
};
template <>
struct block_result<void> {
  using type = base::Status;
};
}  // namespace detail

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Starts `workers` threads named "<name>-N" running the context.
  static base::Result<std::shared_ptr<Runtime>> create(unsigned workers = 2, std::string name = "rtc-rt");
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::io_context::executor_type executor() { return io_->get_executor(); }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // The runtime whose worker is the calling thread, or null.
  static std::shared_ptr<Runtime> current();

  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;
  bool stopped() const { return stopped_.load(); }

  // Runs `fn` on a worker later. Exceptions from it are caught and dropped (a task's
  // exception never reaches a worker's loop).
  void post(std::function<void()> fn);
  void spawn(std::function<void()> fn) { post(std::move(fn)); }
  void spawn(asio::awaitable<void> task);

  // Runs a callable on a worker and waits for it. F returns T, base::Result<T> or void.
  template <class F>
  auto block_on(F&& fn) -> typename detail::block_result<std::invoke_result_t<F>>::type;

  // Runs a coroutine to completion on the runtime and waits for it.
  template <class T>
  auto block_on(asio::awaitable<T> task) -> typename detail::block_result<T>::type;

  // Runs a coroutine to completion as an operation of this runtime, driven from the
  // calling thread: its steps run on the caller (its own executor is the caller's),
  // what it waits for may complete on the workers, and the caller waits until it is
  // done. The result comes back as block_on gives it, and it is refused where
  // block_on is refused (on a worker, after shutdown). For short steps that rarely
  // wait it costs no hop: no worker is woken and the caller is not put to sleep.
  template <class T>
  auto run_here(asio::awaitable<T> task) -> typename detail::block_result<T>::type;

  // Stops the context and joins the workers (from a worker: stops and detaches).
  // Tasks not yet run are dropped. Called by the destructor (which, when the last
  // reference goes on a worker, runs on a thread of its own).
  void shutdown();

 private:
  Runtime() = default;
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<base::ThreadHandle> threads_;
  std::vector<std::thread::id> ids_;
  std::atomic<bool> stopped_{false};
};

namespace detail {
// Waits for a task's result; a runtime shut down meanwhile drops its queued tasks,
// so the wait gives up with an error once the runtime has stopped.
template <class R>
R wait_for_task(std::future<R>& future, const std::atomic<bool>& stopped) {
  try {
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (stopped.load() && future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready)
        return base::Error(kRuntimeStoppedError);
    }
    return future.get();
  } catch (const std::future_error&) {
    return base::Error(kRuntimeStoppedError);
  }
}
}  // namespace detail

template <class F>
auto Runtime::block_on(F&& fn) -> typename detail::block_result<std::invoke_result_t<F>>::type {
  using T = std::invoke_result_t<F>;
  using R = typename detail::block_result<T>::type;
  if (on_worker_thread()) return base::Error(kBlockOnWorkerError);
  if (stopped()) return base::Error(kRuntimeStoppedError);
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  asio::post(*io_, [promise, f = std::forward<F>(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        f();
        promise->set_value(base::Status());
      } else {
        promise->set_value(R(f()));
      }
    } catch (const std::exception& e) {
      promise->set_value(base::Error(std::string("a runtime task failed: ") + e.what()));
    } catch (...) {
      promise->set_value(base::Error("a runtime task failed: unknown panic"));
    }
  });
  // A task dropped at shutdown breaks the promise: report it as an error.
  return detail::wait_for_task(future, stopped_);
}

namespace detail {
inline std::string task_failure(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("a runtime task failed: ") + ex.what();
  } catch (...) {
    return "a runtime task failed: unknown panic";
  }
}

// Runs `task` and hands its outcome, as an R, to `deliver`: its value, or the
// error its exception makes.
template <class T, class R, class Deliver>
asio::awaitable<void> finish_into(asio::awaitable<T> task, Deliver deliver) {
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      deliver(R(base::Status()));
    } else {
      deliver(R(co_await std::move(task)));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) deliver(R(base::Error(task_failure(failure))));
}
}  // namespace detail

namespace detail {
// Runs the context of the calling thread until `task` is done or, once `stopped`
// is set, until it is clear the task waits for something the stopped runtime will
// never deliver (see run_here).
void run_on_caller(asio::awaitable<void> task, const std::atomic<bool>& stopped);
}  // namespace detail

template <class T>
auto Runtime::run_here(asio::awaitable<T> task) -> typename detail::block_result<T>::type {
  using R = typename detail::block_result<T>::type;
  if (on_worker_thread()) return base::Error(kBlockOnWorkerError);
  if (stopped()) return base::Error(kRuntimeStoppedError);
  std::optional<R> result;
  auto* slot = &result;
  detail::run_on_caller(detail::finish_into<T, R>(std::move(task), [slot](R r) { slot->emplace(std::move(r)); }),
                        stopped_);
  if (!result) return base::Error(kRuntimeStoppedError);
  return std::move(*result);
}

template <class T>
auto Runtime::block_on(asio::awaitable<T> task) -> typename detail::block_result<T>::type {
  using R = typename detail::block_result<T>::type;
  if (on_worker_thread()) return base::Error(kBlockOnWorkerError);
  if (stopped()) return base::Error(kRuntimeStoppedError);
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  asio::co_spawn(*io_, detail::finish_into<T, R>(std::move(task), [promise](R r) { promise->set_value(std::move(r)); }),
                 asio::detached);
  return detail::wait_for_task(future, stopped_);
}

}  // namespace rtc
