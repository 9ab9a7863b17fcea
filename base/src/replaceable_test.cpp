// Replaceable: reads, replacements, a first value made once, and overrides
// that put back what was there before.

#include "base/replaceable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(Replaceable, OverridesNestAndEachPutsBackTheOneBefore) {
  Replaceable<std::string> slot(std::string("real"));
  {
    // The slot already holds "real", so this override has to remember it, and the inner one has to
    // remember "outer" rather than "real".
    Replaceable<std::string>::Override outer(slot, "outer");
    EXPECT_EQ(slot.get(), "outer");
    {
      Replaceable<std::string>::Override inner(slot, "inner");
      EXPECT_EQ(slot.get(), "inner");
    }
    EXPECT_EQ(slot.get(), "outer");
    // A plain replacement inside a scope is undone with it.
    EXPECT_EQ(slot.replace("stray"), "outer");
  }
  // "stray" is gone because the outer override puts back the value it found when it was built, not
  // the one present when it ends.
  EXPECT_EQ(slot.get(), "real");
}

TEST(Replaceable, AReaderKeepsItsCopyWhenTheValueIsReplaced) {
  Replaceable<std::shared_ptr<int>> slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = std::make_shared<int>(1);
  std::weak_ptr<int> watch = first;
  // Moving the pointer in leaves the test without a share of its own; otherwise the weak pointer
  // below could not expire.
  EXPECT_EQ(slot.replace(std::move(first)), nullptr);
  std::shared_ptr<int> held = slot.get();
  // The returned old pointer is a temporary that dies with this statement, so held becomes the
  // last owner of the 1.
  EXPECT_EQ(slot.replace(std::make_shared<int>(2)), held);
  EXPECT_EQ(*held, 1);
  EXPECT_EQ(*slot.get(), 2);
  held.reset();
  EXPECT_TRUE(watch.expired()) << "the slot keeps no copy of a value it let go";
}

TEST(Replaceable, AnEmptyValueIsMadeOnceAndKeptUntilReplaced) {
  Replaceable<std::function<int()>> slot;
  std::atomic<int> made{0};
  auto make = [&] {
    made += 1;
    return std::function<int()>([] { return 7; });
  };
  std::vector<std::thread> readers;
  // Eight threads ask at once while the slot may still be empty; the count of 1 below shows that
  // make ran for one of them.
  for (int i = 0; i < 8; ++i) readers.emplace_back([&] { EXPECT_EQ(slot.get_or_make(make)(), 7); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(made.load(), 1);
  (void)slot.replace([] { return 9; });
  EXPECT_EQ(slot.get_or_make(make)(), 9);
  EXPECT_EQ(made.load(), 1);
}

TEST(Replaceable, ReadersRaceReplacementsSafely) {
  Replaceable<std::shared_ptr<std::string>> slot(std::make_shared<std::string>("start"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = slot.get();
        // A failed assertion returns from this lambda only, ending one reader.
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->empty());
      }
    });
  for (int i = 0; i < 2'000; ++i) {
    // Each pass installs a new string and puts "start" back at the closing brace, so readers face
    // 4,000 changes.
    Replaceable<std::shared_ptr<std::string>>::Override o(slot, std::make_shared<std::string>(std::to_string(i)));
  }
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(*slot.get(), "start");
}

}  // namespace
}  // namespace base
