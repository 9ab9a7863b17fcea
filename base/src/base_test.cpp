// Result, Guarded, threads, clocks and text helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/text.h"
#include "base/thread.h"

namespace base {
namespace {

Result<int> half(int v) {
  if (v % 2) return Error("odd: " + std::to_string(v));
  return v / 2;
}
// quarter(8) goes 8, 4, 2. quarter(6) gets 3 from the first half(), and the second one then fails
// with "odd: 3".
Result<int> quarter(int v) {
  BT_TRY(int h, half(v));
  return half(h);
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  EXPECT_EQ(quarter(6).error().message, "odd: 3");
  // with_context() only joins the two texts, so the colon and space have to come from the
  // argument.
  EXPECT_EQ(half(3).error().with_context("could not halve: ").message, "could not halve: odd: 3");
}

TEST(Guarded, UnwindingPoisonsAndTheHookDoesToo) {
  Guarded<int> g(1);
  EXPECT_FALSE(g.lock().poisoned());
  try {
    // This guard has to be a local of the try block: the throw destroys it while the exception is
    // in flight, which sets the poison mark and then frees the mutex for the lock below.
    auto l = g.lock();
    *l = 2;
    throw std::runtime_error("boom");
  } catch (const std::exception&) {
  }
  auto l = g.lock();
  EXPECT_TRUE(l.poisoned());
  // Poisoning does not roll anything back; the write made before the throw is still there.
  EXPECT_EQ(*l, 2);

  Guarded<int> h(0);
  EXPECT_TRUE(h.with([](int& v) { return v; }).has_value());
  h.poison_for_test();
  EXPECT_TRUE(h.lock().poisoned());
  // On a poisoned value with() returns nothing and does not call the function.
  EXPECT_FALSE(h.with([](int& v) { return v; }).has_value());
}

TEST(Thread, KeepsFullNameCutsOsNameAndCatchesEverything) {
  std::string seen, os;
  // The body writes to `seen` and `os` by reference, so they may be read only after join().
  auto t = spawn("brighttarn-stream-with-a-long-name", 8 << 20, [&] {
    seen = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->join().has_value());
  EXPECT_TRUE(t->is_finished());
  EXPECT_EQ(seen, "brighttarn-stream-with-a-long-name");
  EXPECT_EQ(os, "brighttarn-stre");

  auto bad = spawn("thrower", 0, [] { throw std::runtime_error("index out of range"); });
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->join().value_or(""), "index out of range");
  // An int has no what(), so the fixed text stands in for it.
  auto odd = spawn("odd", 0, [] { throw 42; });
  EXPECT_EQ(odd->join().value_or(""), "unknown panic");
  // A second join returns the same outcome.
  EXPECT_EQ(odd->join().value_or(""), "unknown panic");
}

TEST(Thread, IsFinishedTurnsTrueWithoutJoin) {
  std::atomic<bool> go{false};
  auto t = spawn("waiter", 0, [&] {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  // Cannot race: the body loops until `go` is set, which happens on the next line.
  EXPECT_FALSE(t->is_finished());
  go = true;
  // Polls for at least five seconds before giving up, so a slow machine does not fail the test.
  for (int i = 0; i < 5000 && !t->is_finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(t->is_finished());
  t->join();
}

TEST(Clock, ManualClockMovesAllThreeTogether) {
  // Starts at 1000 ms, so 1500 ms later the wall clock reads 2500; the same 1.5 s is 1,500,000,000
  // ns, or 15,000,000 units of 100 ns. sleep_for() returns at once here.
  ManualClock c(1'000);
  auto t0 = c.now();
  c.sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(c.unix_ms(), 2'500);
  EXPECT_EQ(c.now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(c.perf_100ns(), 15'000'000);
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000);
}

TEST(Text, SanitizeLineCutsOnCharactersAndReplacesControls) {
  EXPECT_EQ(sanitize_line("a\nb\tc\x7f", 100), "a b c ");
  EXPECT_EQ(sanitize_line("x\xC2\x85y", 100), "x y");           // C1 NEL
  // Two characters of two bytes each: the limit of 3 would split the second, so only the first is
  // kept.
  EXPECT_EQ(sanitize_line("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");  // never half a character
  EXPECT_EQ(sanitize_line("a\xFF", 100), "a\xEF\xBF\xBD");      // invalid byte
  EXPECT_EQ(sanitize_line(std::string(600, 'z'), 512).size(), 512u);
  EXPECT_TRUE(is_utf8("h\xC3\xA9llo"));
  EXPECT_FALSE(is_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_utf8("\xC0\xAF"));      // overlong
  EXPECT_EQ(trim(" \r\n x y \t"), "x y");
  EXPECT_EQ(format("%s=%d", "n", 5), "n=5");
}

}  // namespace
}  // namespace base
