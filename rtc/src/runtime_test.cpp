/*
 * Runs callables and coroutines on a runtime in its different ways and checks where they run and
 * how their results come back. block_on and run_here wait for a result, while post and spawn
 * return at once, so those tests wait on a promise. Shutdown is tried before a wait, during one,
 * and through the last reference being dropped on a worker.
 */
#include "rtc/runtime.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <set>

namespace {

using rtc::Runtime;

asio::awaitable<int> add_later(int a, int b) {
  // The timer makes the coroutine really suspend, so its result arrives through a later resumption
  // and not from the first run.
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
  co_return a + b;
}

asio::awaitable<base::Result<std::string>> fails() { co_return base::Error("it went wrong"); }

asio::awaitable<void> throws() {
  throw std::runtime_error("boom");
  // Never reached, but it makes the function a coroutine: without it the exception would leave the
  // call itself, before there was a task to run.
  co_return;
}

TEST(Runtime, BlockOnCallablesAndCoroutines) {
  auto rt = Runtime::create(2);
  ASSERT_TRUE(rt.ok());
  auto& r = *rt;
  EXPECT_EQ(r->workers(), 2u);

  auto v = r->block_on([] { return 7; });
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);

  // A callable that returns a Result gets its own error back, not a Result wrapped in another.
  auto passthrough = r->block_on([]() -> base::Result<int> { return base::Error("refused"); });
  ASSERT_FALSE(passthrough.ok());
  EXPECT_EQ(passthrough.error().message, "refused");

  bool ran = false;
  auto done = r->block_on([&] { ran = true; });
  EXPECT_TRUE(done.ok());
  EXPECT_TRUE(ran);

  auto sum = r->block_on(add_later(2, 3));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 5);

  auto f = r->block_on(fails());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "it went wrong");

  auto t = r->block_on(throws());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "a runtime task failed: boom");

  // An exception from a plain callable is reported just like one from a coroutine.
  auto thrown = r->block_on([]() -> int { throw std::runtime_error("bad"); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message, "a runtime task failed: bad");
}

TEST(Runtime, BlockingWaitFromAWorkerIsRefused) {
  auto r = Runtime::create(2).value();
  // The inner wait is refused and its error becomes the outer result. Waiting there would hold the
  // very worker that the work may need.
  auto inner = r->block_on([&] {
    EXPECT_TRUE(r->on_worker_thread());
    EXPECT_EQ(Runtime::current(), r);
    return r->block_on([] { return 1; });
  });
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message, rtc::kBlockOnWorkerError);
  // The calling thread is not a worker, so it has no current runtime.
  EXPECT_FALSE(r->on_worker_thread());
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(Runtime, TasksRunOnBothWorkers) {
  auto r = Runtime::create(2).value();
  std::mutex m;
  std::set<std::thread::id> ids;
  // Counts the tasks still to start; the one that brings it to 0 releases the test thread, after
  // both have recorded their thread.
  std::atomic<int> left{2};
  std::promise<void> all;
  for (int i = 0; i < 2; ++i) {
    r->spawn([&] {
      {
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      }
      // Hold this worker until the other task has started too.
      if (--left == 0) all.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Joins the workers, so the set can be read without the mutex and no task still uses the locals.
  r->shutdown();
  EXPECT_EQ(ids.size(), 2u);
}

TEST(Runtime, AfterShutdownWaitsFailAtOnce) {
  auto r = Runtime::create(1).value();
  r->shutdown();
  auto v = r->block_on([] { return 1; });
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, rtc::kRuntimeStoppedError);
  // A runtime without workers could never run anything, so create() refuses it.
  EXPECT_FALSE(Runtime::create(0).ok());
}

TEST(Runtime, LastReferenceDroppedOnAWorker) {
  auto r = Runtime::create(2).value();
  std::promise<void> done;
  // A shared box around the runtime pointer: both sides hold the box, and emptying it on the
  // worker drops the runtime reference inside.
  auto holder = std::make_shared<std::shared_ptr<Runtime>>(r);
  // Leaves the box as the only owner, so that the reset in the task is the last release.
  r.reset();
  (*holder)->post([holder, &done] {
    holder->reset();  // the runtime goes away on its own worker
    done.set_value();
  });
  holder.reset();
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The reaper joins the workers; give it a moment before the process moves on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

asio::awaitable<std::thread::id> where_am_i() { co_return std::this_thread::get_id(); }

// Waits on a timer of the runtime's own context: it fires on a worker, and the
// coroutine resumes where it was driven from.
asio::awaitable<std::pair<std::thread::id, std::thread::id>> wait_on_runtime(Runtime* r) {
  auto before = std::this_thread::get_id();
  asio::steady_timer t(r->executor(), std::chrono::milliseconds(5));
  co_await t.async_wait(asio::use_awaitable);
  co_return std::make_pair(before, std::this_thread::get_id());
}

TEST(Runtime, RunHereDrivesTheTaskOnTheCallingThread) {
  // Two workers, so a task that hopped to either of them would show up as a different thread id.
  auto r = Runtime::create(2).value();
  auto here = r->run_here(where_am_i());
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(*here, std::this_thread::get_id()) << "no hop to a worker";

  // Results, errors and exceptions come back as block_on gives them.
  auto sum = r->run_here(add_later(2, 3));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, 5);
  auto f = r->run_here(fails());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message, "it went wrong");
  auto t = r->run_here(throws());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message, "a runtime task failed: boom");

  auto waited = r->run_here(wait_on_runtime(r.get()));
  ASSERT_TRUE(waited.ok());
  EXPECT_EQ(waited->first, std::this_thread::get_id());
  // The timer belongs to the runtime, yet the coroutine must come back to the calling thread after
  // it.
  EXPECT_EQ(waited->second, std::this_thread::get_id());

  // Refused where block_on is: on a worker, and once the runtime is shut down.
  auto inner = r->block_on([&] { return r->run_here(where_am_i()); });
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().message, rtc::kBlockOnWorkerError);
  r->shutdown();
  auto late = r->run_here(where_am_i());
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, rtc::kRuntimeStoppedError);
}

TEST(Runtime, RunHereEndsWhenTheRuntimeGoesAwayUnderIt) {
  // The shutdown has to come from another thread, since this one is held in run_here.
  // detail::run_on_caller looks at its stop flag between slices of 50 ms and then allows the task
  // a last 200 ms.
  auto r = Runtime::create(1).value();
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->shutdown();
  });
  // The timer would fire in an hour; the shutdown drops it, and the wait ends.
  auto never = r->run_here([](Runtime* rt) -> asio::awaitable<int> {
    asio::steady_timer t(rt->executor(), std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  }(r.get()));
  stopper.join();
  EXPECT_FALSE(never.ok());
}

TEST(Runtime, SpawnedCoroutineAndTimer) {
  auto r = Runtime::create(2).value();
  std::promise<int> got;
  // The promise is passed as a parameter because parameters are copied into the coroutine's frame;
  // a capture would die with the temporary lambda while the task still runs.
  r->spawn([](std::promise<int>* p) -> asio::awaitable<void> {
    int v = co_await add_later(20, 22);
    p->set_value(v);
  }(&got));
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
}

}  // namespace
