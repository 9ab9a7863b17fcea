/*
 * Checks the log ring through its sinks and its push function: the line limit, one entry per push
 * whatever the text holds, refusal after poisoning, and sharing between threads.
 */
#include "tamarin/log.h"

#include <gtest/gtest.h>

#include <thread>

namespace tamarin {
namespace {

TEST(LogRing, KeepsTheNewest4000Lines) {
  LogRing ring;
  LogSink sink = new_log_sink(ring);
  // One push more than the ring holds, so exactly the first line is evicted.
  for (int i = 1; i <= 4001; ++i) sink("line " + std::to_string(i));
  auto lines = ring.lines();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 4000u);
  EXPECT_EQ(lines->front(), "line 2");
  EXPECT_EQ(lines->back(), "line 4001");
}

TEST(LogRing, ALineWithBreaksIsOneEntry) {
  LogRing ring;
  push_log_line(ring, "---- block ----\n  a : 1\n  b : 2");
  push_log_line(ring, "");
  auto lines = ring.lines();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[1], "");
}

TEST(LogRing, PoisonedRingDropsLinesAndReadsAsNothing) {
  LogRing ring;
  push_log_line(ring, "before");
  ring.guarded().poison_for_test();
  new_log_sink(ring)("after");
  EXPECT_FALSE(ring.lines());
  EXPECT_FALSE(ring.clear());
  // The guard still reaches the deque after poisoning, which lets the test see that "after" was
  // never appended.
  auto g = ring.guarded().lock();
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ(g->front(), "before");
}

TEST(LogRing, SinksShareTheRingAcrossThreads) {
  LogRing ring;
  LogSink sink = new_log_sink(ring);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([sink, t] {
      for (int i = 0; i < 1500; ++i) sink(std::to_string(t) + ":" + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  // Four writers push 1500 lines each, 6000 in all, so the ring ends full; the order between
  // threads is left unchecked.
  EXPECT_EQ(ring.lines()->size(), 4000u);
}

TEST(LogSink, EmptySinkDropsLines) {
  LogSink none;
  EXPECT_FALSE(none);
  none("nobody hears this");
}

}  // namespace
}  // namespace tamarin
