#include "rtc/runtime.h"

#include <algorithm>
#include <mutex>

namespace rtc {
namespace {
thread_local Runtime* tl_runtime = nullptr;
}

std::shared_ptr<Runtime> Runtime::current() {
  if (!tl_runtime) return nullptr;
  return tl_runtime->weak_from_this().lock();
}

base::Result<std::shared_ptr<Runtime>> Runtime::create(unsigned workers, std::string name) {
  if (workers == 0) return base::Error("a runtime needs at least one worker thread");
  // Released on one of its own workers, a runtime cannot join that worker: a short
  // thread of its own then destroys it.
  std::shared_ptr<Runtime> rt(new Runtime(), [](Runtime* r) {
    if (!r->on_worker_thread()) {
      delete r;
      return;
    }
    auto reaper = base::spawn("rtc-rt-reaper", 0, [r] { delete r; });
    if (reaper.ok()) {
      reaper->detach();
    } else {
      r->shutdown();  // no thread to be had: stop it and leave it be
    }
  });
  rt->work_.emplace(asio::make_work_guard(*rt->io_));
  // The ids are filled in before any worker can ask for them.
  rt->ids_.resize(workers);
  std::vector<std::shared_ptr<std::promise<std::thread::id>>> started;
  for (unsigned i = 0; i < workers; ++i) {
    auto ready = std::make_shared<std::promise<std::thread::id>>();
    auto ready_future = ready->get_future();
    Runtime* self = rt.get();
    auto handle = base::spawn(name + "-" + std::to_string(i), 0, [self, ready] {
      tl_runtime = self;
      ready->set_value(std::this_thread::get_id());
      for (;;) {
        try {
          self->io_->run();
          return;
        } catch (...) {
          // A handler's exception: keep the worker serving the others.
        }
      }
    });
    if (!handle.ok()) {
      rt->shutdown();
      return base::Error("could not start the runtime's worker threads: " + handle.error().message);
    }
    rt->ids_[i] = ready_future.get();
    rt->threads_.push_back(std::move(handle).value());
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

bool Runtime::on_worker_thread() const {
  auto me = std::this_thread::get_id();
  return std::find(ids_.begin(), ids_.end(), me) != ids_.end();
}

void Runtime::post(std::function<void()> fn) {
  asio::post(*io_, [f = std::move(fn)] {
    try {
      f();
    } catch (...) {
    }
  });
}

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(*io_, std::move(task), [](std::exception_ptr) {});
}

namespace detail {

void run_on_caller(asio::awaitable<void> task, const std::atomic<bool>& stopped) {
  // One context per calling thread, kept for the thread's life; a run inside a run
  // (a task that itself runs one here) gets a context of its own.
  thread_local std::unique_ptr<asio::io_context> own;
  thread_local bool running = false;
  std::unique_ptr<asio::io_context> ctx;
  const bool outer = !running;
  if (outer && own) ctx = std::move(own);
  if (!ctx) ctx = std::make_unique<asio::io_context>(1);
  running = true;
  asio::co_spawn(*ctx, std::move(task), asio::detached);
  ctx->restart();
  bool done = false;
  auto run = [&](std::chrono::milliseconds limit) {
    try {
      ctx->run_for(limit);
    } catch (...) {
      // The task catches its own exceptions; nothing else runs on this context.
    }
    done = ctx->stopped();  // out of work: the task has finished
  };
  while (!done && !stopped.load()) run(std::chrono::milliseconds(50));
  if (!done) run(std::chrono::milliseconds(200));
  if (outer) running = false;
  if (done) {
    if (outer) own = std::move(ctx);
    return;
  }
  // The task still waits on the stopped runtime, which holds its continuation.
  // When the runtime is destroyed it hands the task's frames back to this context
  // to be destroyed, and those frames hold objects of the runtime's (timers) whose
  // services are gone by then. So the context is kept aside for the life of the
  // process and never run or destroyed: not even at exit, where destroying it
  // would destroy those frames after their services.
  static std::mutex mutex;
  static auto* abandoned = new std::vector<asio::io_context*>;
  std::lock_guard lock(mutex);
  abandoned->push_back(ctx.release());
}

}  // namespace detail

void Runtime::shutdown() {
  if (stopped_.exchange(true)) return;
  work_.reset();
  io_->stop();
  bool inside = on_worker_thread();
  for (auto& t : threads_) {
    if (inside) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace rtc
