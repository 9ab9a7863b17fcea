// The frame ring's state machine, the pool's takes and pacing, the pool step
// of the frame handler and the rebuild for a new output size.

#include "tamarin/src/convert/framepool.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/gpu_fake.h"
#include "tamarin/media/adapters.h"
#include "tamarin/src/capture/frames.h"

namespace tamarin::media {
namespace {

using gpu::Call;
using gpu::FakeGpu;

// Exercises the frame pool on a fake GPU, from single takes and releases to long random sequences.
// The fixture builds a pool of the default four slots that converts 64x36 into 32x18. Its place()
// claims a slot and ends the query without converting anything, so the ring tests need no picture,
// while the pool step test goes through real conversions. Fault rules make chosen GPU calls fail
// or report unfinished work, and expect_consistent compares the ring's counters, states and lists
// with one another.
struct Pool : ::testing::Test {
  FakeGpu fake = FakeGpu::single(kVendorIntel);
  std::shared_ptr<gpu::Device> device = create_d3d_device(0, fake.system).value.device;
  FramePool pool;

  void SetUp() override {
    auto p = new_frame_pool(device, 64, 36, 32, 18);
    ASSERT_TRUE(p.ok()) << p.status.text();
    pool = std::move(p.value);
  }
  // A placed picture whose GPU work has been issued, as the handler leaves it.
  std::optional<uint32_t> place(int64_t t) {
    auto s = place_frame(pool, t);
    // take_pending polls this query, so it must have been ended as pool_step would have done after
    // the blit.
    if (s) pool.context->end(*pool.slot_queries[*s]);
    return s;
  }
  std::shared_ptr<gpu::Texture2D> picture(uint32_t w = 64, uint32_t h = 36) {
    return new_bgra_texture(*device, w, h).value;
  }
};

// Structure that must hold after every operation.
void expect_consistent(const FrameRing& r, const char* after) {
  EXPECT_TRUE(r.balanced()) << after << ": placed " << r.placed << " superseded " << r.superseded << " taken "
                            << r.taken << " given back " << r.given_back << " pending " << r.pending.has_value();
  size_t filled = 0, handed = 0;
  for (uint8_t s : r.states) {
    filled += s == kSlotFilled;
    handed += s == kSlotHanded;
  }
  // A filled slot without a pending entry could never be taken, and place_frame would never find
  // it free.
  EXPECT_EQ(filled, r.pending ? 1u : 0u) << after;
  if (r.pending) {
    EXPECT_EQ(r.states[r.pending->slot], kSlotFilled) << after;
  }
  // Equal counts catch a handed slot that has lost its entry; the loop below catches an entry
  // whose slot is in another state.
  EXPECT_EQ(handed, r.handed.size()) << after;
  for (const SlotTime& e : r.handed) EXPECT_EQ(r.states[e.slot], kSlotHanded) << after;
  EXPECT_LE(r.handed.size(), r.slots()) << after;
}

TEST(FrameRing, SlotCountsHaveAFloorOfTwo) {
  for (auto [asked, got] : {std::pair<size_t, size_t>{0, 2}, {1, 2}, {2, 2}, {4, 4}}) {
    FrameRing r = new_frame_ring(asked);
    EXPECT_EQ(r.slots(), got);
    // The capacity must be there from the start, so that takes do not reallocate the list.
    EXPECT_GE(r.handed.capacity(), got);
    EXPECT_FALSE(r.pending);
  }
}

TEST_F(Pool, NewerPicturesSupersedeTheWaitingOne) {
  // The same slot comes back each time because the waiting picture is overwritten in place. Three
  // placed are then two superseded and one pending.
  EXPECT_EQ(place(1), 0u);
  EXPECT_EQ(place(2), 0u);
  EXPECT_EQ(place(3), 0u);
  EXPECT_EQ(pool.ring.placed, 3u);
  EXPECT_EQ(pool.ring.superseded, 2u);
  EXPECT_EQ(pool.replaced, 2u);
  ASSERT_TRUE(pool.ring.pending);
  EXPECT_EQ(pool.ring.pending->time, 3);
  auto taken = take_pending(pool);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 3);
  EXPECT_EQ(taken->texture, pool.slot_textures[0]);
  expect_consistent(pool.ring, "take");
}

TEST_F(Pool, NoFreeSlotDropsThePicture) {
  // Two pictures are placed and taken without a release, so slots 0 and 1 stay handed and the next
  // free one is 2.
  for (int64_t t : {1, 2}) {
    place(t);
    ASSERT_TRUE(take_pending(pool));
  }
  EXPECT_EQ(place(3), 2u);
  EXPECT_EQ(place(4), 2u);  // supersedes slot 2
  EXPECT_EQ(pool.ring.superseded, 1u);
  ASSERT_TRUE(take_pending(pool));
  // Goes into slot 3, the last free one.
  place(5);
  ASSERT_TRUE(take_pending(pool));
  EXPECT_EQ(place(6), std::nullopt);  // all four handed
  EXPECT_EQ(pool.no_slot, 1u);
  expect_consistent(pool.ring, "no slot");
}

TEST_F(Pool, UnfinishedWorkHoldsTheTakeForSevenPollsThenGoesAhead) {
  gpu::Faults::Rule busy;
  busy.call = Call::GetData;
  // S_FALSE is a success code, so this goes through the unfinished branch of slot_work_done and
  // not the one for a failed poll.
  busy.code = platform::S_FALSE;
  fake.faults->add(busy);
  place(10);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(take_pending(pool)) << i;
  EXPECT_EQ(pool.not_ready_polls, 7u);
  // Seven takes with two polls each.
  EXPECT_EQ(fake.faults->count(Call::GetData), 14u);  // without and then with a flush
  // The eighth poll reaches kNotReadyPollLimit, so the picture is handed over unfinished. That is
  // why ready_takes stays 0, while the run is reset for the next picture.
  auto taken = take_pending(pool);
  ASSERT_TRUE(taken);
  EXPECT_EQ(pool.ready_takes, 0u);
  EXPECT_EQ(pool.not_ready_run, 0u);
}

TEST_F(Pool, AFailedPollReadsAsFinished) {
  fake.faults->fail(Call::GetData, gpu::DXGI_ERROR_DEVICE_REMOVED);
  place(10);
  ASSERT_TRUE(take_pending(pool));
  // A failed poll is counted as a ready take, since slot_work_done returns true for it.
  EXPECT_EQ(pool.ready_takes, 1u);
}

TEST_F(Pool, ReleasesByTimeByIndexAndAll) {
  place(1);
  take_pending(pool);
  place(2);
  take_pending(pool);
  place(3);                     // pending in slot 2
  release_slot(pool.ring, 99);  // no entry carries it
  EXPECT_EQ(pool.ring.handed.size(), 2u);
  release_slot(pool.ring, 1);
  EXPECT_EQ(pool.ring.states[0], kSlotFree);
  // Slot 1 is still handed here; the pending picture in slot 2 is not in the handed list and so
  // keeps its state.
  release_all_slots(pool.ring);
  EXPECT_TRUE(pool.ring.handed.empty());
  ASSERT_TRUE(pool.ring.pending);  // untouched
  auto taken = take_pending(pool);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->time, 3);
  // Slot 0 is free again and is used. Releasing it by index while its picture still waits is what
  // raises given_back.
  place(4);
  release_slot_index(pool.ring, pool.ring.pending->slot);
  EXPECT_EQ(pool.ring.given_back, 1u);
  expect_consistent(pool.ring, "releases");
  // Four slots have the indexes 0 to 3, so 4 is the first one outside.
  EXPECT_THROW(release_slot_index(pool.ring, 4), std::out_of_range);
  EXPECT_THROW(slot_work_done(pool, 9, 0), std::out_of_range);
}

TEST_F(Pool, EvictionKeepsTheNewestTwoHandedSlots) {
  for (int64_t t : {1, 2, 3, 4}) {
    place(t);
    take_pending(pool);
  }
  // With times 1 to 4 handed over, the loop frees 1 and 2 and stops when two entries remain.
  evict_handed(pool);
  EXPECT_EQ(pool.ring.evicted, 2u);
  ASSERT_EQ(pool.ring.handed.size(), 2u);
  EXPECT_EQ(pool.ring.handed[0].time, 3);
  EXPECT_EQ(pool.ring.handed[1].time, 4);
  expect_consistent(pool.ring, "evict");
}

// Seeded random sequences of every ring operation: the accounting and the
// slot states stay consistent, and nothing allocates once built.
TEST_F(Pool, RandomOperationSequencesKeepTheInvariant) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    // Each seed starts from a new pool, so a failing seed can be replayed without the ones before
    // it.
    SetUp();
    std::mt19937 rng(seed);
    int64_t t = 0;
    std::vector<int64_t> recent;
    // A vector keeps its storage address until it reallocates, so an unchanged address at the end
    // shows that the hand-out list did not grow.
    const auto* storage = pool.ring.handed.data();
    for (int step = 0; step < 400; ++step) {
      const char* what = "";
      switch (rng() % 9) {
        case 0:
        case 1:
        case 2:
          what = "place";
          // Times only go up within a seed, so no two hand-out entries share one and a release by
          // time has at most one match.
          place(++t);
          recent.push_back(t);
          break;
        case 3:
          what = "take";
          take_pending(pool);
          break;
        case 4:
          what = "evict";
          evict_handed(pool);
          break;
        case 5:
          what = "release by time";
          // The list also holds times that were superseded or released long ago, so the case of no
          // matching entry is covered too.
          if (!recent.empty()) release_slot(pool.ring, recent[rng() % recent.size()]);
          break;
        case 6:
          what = "release by index";
          release_slot_index(pool.ring, rng() % pool.ring.slots());
          break;
        case 7:
          what = rng() % 4 == 0 ? "release all" : "take";
          if (rng() % 4 == 0)
            release_all_slots(pool.ring);
          else
            take_pending(pool);
          break;
        case 8:
          what = "rebuild";
          if (rng() % 8 == 0) {
            // Switches between 32x18 and 64x36, so the size differs on each call and the early
            // return for an equal size is not taken.
            ASSERT_TRUE(rebuild_frame_pool(pool, pool.output_width == 32 ? 64 : 32, pool.output_height == 18 ? 36 : 18)
                            .is_ok());
            // A rebuild replaces the ring and with it the list's storage, so the address to
            // compare with must be read again.
            storage = pool.ring.handed.data();
          }
          break;
      }
      expect_consistent(pool.ring, what);
      // Stops at the first broken step, since later ones would only repeat the failure, and names
      // the seed and step needed to reach it.
      if (::testing::Test::HasFailure()) {
        ADD_FAILURE() << "seed " << seed << " step " << step;
        return;
      }
    }
    EXPECT_EQ(pool.ring.handed.data(), storage) << "the hand-out list moved, seed " << seed;
  }
}

TEST(Pacing, DueTimesTable) {
  struct Case {
    const char* name;
    int64_t interval;
    std::vector<int64_t> times;
    std::vector<bool> pass;
    std::optional<int64_t> due_after;
  };
  // A quarter of 166666 is 41666, which puts the earliest passing time at 166666 - 41666 = 125000.
  // Three intervals late is 666664; less 333332 this leaves exactly two intervals, which is not
  // more than two, so the due time advances by a single step. One unit later it restarts from the
  // picture, at 833331.
  const Case cases[] = {
      {"first frame sets the due time", 166'666, {0}, {true}, 166'666},
      {"a quarter early is too early", 166'666, {0, 124'999}, {true, false}, 166'666},
      {"just inside the quarter passes", 166'666, {0, 125'000}, {true, true}, 333'332},
      {"exactly three intervals late advances by one", 166'666, {0, 166'666 + 3 * 166'666}, {true, true}, 333'332},
      {"more than three late starts over",
       166'666,
       {0, 166'666 + 3 * 166'666 + 1},
       {true, true},
       166'666 + 3 * 166'666 + 1 + 166'666},
      {"no interval passes everything", 0, {0, 1, 2}, {true, true, true}, std::nullopt},
  };
  for (const Case& c : cases) {
    FramePool pool;
    pool.interval = c.interval;
    for (size_t i = 0; i < c.times.size(); ++i)
      EXPECT_EQ(pace_frame(pool, c.times[i]), c.pass[i]) << c.name << " #" << i;
    EXPECT_EQ(pool.due, c.due_after) << c.name;
  }
  FramePool p;
  set_pool_fps(p, 60);
  // 10,000,000 / 60 is 166666.67, and the integer division drops the fraction.
  EXPECT_EQ(p.interval, 166'666);
  set_pool_fps(p, 0);
  EXPECT_EQ(p.interval, 0);
}

TEST_F(Pool, PoolStepConvertsCountsAndRebuildsTheConverterOnce) {
  auto f = picture(64, 36);
  // The pool has no pacing interval, so capture times just one unit apart all pass.
  EXPECT_EQ(pool_step(pool, f, 1, 64, 36), PoolStep::Converted);
  auto big = picture(128, 72);
  // Counted before the larger picture arrives: the first 128x72 picture builds one processor and
  // the second must reuse it.
  auto built = fake.faults->count(Call::CreateVideoProcessor);
  EXPECT_EQ(pool_step(pool, big, 2, 128, 72), PoolStep::Converted);
  EXPECT_EQ(pool_step(pool, big, 3, 128, 72), PoolStep::Converted);
  EXPECT_EQ(fake.faults->count(Call::CreateVideoProcessor), built + 1);
  EXPECT_EQ(pool.converted, 3u);
  EXPECT_EQ(pool.frames_arrived, 3u);
  // Empties the pending place, so that the failed conversion below claims a free slot and has to
  // give it back.
  EXPECT_TRUE(take_pending(pool));

  fake.faults->fail(Call::VideoProcessorBlt);
  EXPECT_EQ(pool_step(pool, big, 4, 128, 72), PoolStep::ConvertFailed);
  EXPECT_EQ(pool.convert_errors, 1u);
  EXPECT_FALSE(pool.ring.pending);
  fake.faults->clear();

  fake.faults->fail(Call::CreateVideoProcessor);
  // Going back to 64x36 needs a new converter, and its processor cannot be created. The step ends
  // before a slot is claimed, which leaves the ring's counts alone.
  EXPECT_EQ(pool_step(pool, f, 5, 64, 36), PoolStep::ResizeFailed);
  EXPECT_FALSE(counts_as_accepted(PoolStep::ResizeFailed));
  EXPECT_TRUE(counts_as_accepted(PoolStep::NoSlot));
  expect_consistent(pool.ring, "pool step");
}

TEST_F(Pool, RebuildStartsTheRingOverAndKeepsItsCounts) {
  place(1);
  take_pending(pool);
  // Leaves one picture handed and one pending, so the rebuild meets both kinds; placed 2 is then
  // taken 1 plus given back 1.
  place(2);
  ASSERT_TRUE(rebuild_frame_pool(pool, 64, 36).is_ok());
  EXPECT_EQ(pool.output_width, 64u);
  EXPECT_EQ(pool.slot_textures[0]->desc().width, 64u);
  EXPECT_EQ(pool.converter.output_width, 64u);
  EXPECT_FALSE(pool.ring.pending);
  for (uint8_t s : pool.ring.states) EXPECT_EQ(s, kSlotFree);
  EXPECT_EQ(pool.ring.placed, 2u);
  EXPECT_EQ(pool.ring.given_back, 1u);
  expect_consistent(pool.ring, "rebuild");
  release_slot(pool.ring, 1);  // the slot the encoder held is forgotten
  EXPECT_TRUE(pool.ring.handed.empty());
}

TEST_F(Pool, AFailedRebuildLeavesEverythingAsItWas) {
  place(1);
  auto old_texture = pool.slot_textures[0];
  auto old_processor = pool.converter.processor;
  for (int skip : {0, 3, 6}) {  // the converter's, a texture's or a query's creation fails
    gpu::Faults::Rule r;
    r.call = skip == 0 ? Call::CreateVideoProcessor : skip == 3 ? Call::CreateTexture2D : Call::CreateQuery;
    // Textures and queries fail after two successful calls, which puts the failure in the middle
    // of make_slots with some new objects already made.
    r.skip = skip == 0 ? 0 : 2;
    r.times = 1;
    fake.faults->add(r);
    EXPECT_FALSE(rebuild_frame_pool(pool, 64, 36).is_ok()) << skip;
    fake.faults->clear();
    EXPECT_EQ(pool.output_width, 32u) << skip;
    EXPECT_EQ(pool.converter.output_width, 32u) << skip;
    // Compares the pointers, so an equal but newly made processor would not pass.
    EXPECT_EQ(pool.converter.processor, old_processor) << skip;
    EXPECT_EQ(pool.slot_textures[0], old_texture) << skip;
    EXPECT_TRUE(pool.ring.pending) << skip;
  }
  // An actual rebuild would drop the pending picture, so its survival shows that the call returned
  // early.
  EXPECT_TRUE(rebuild_frame_pool(pool, 32, 18).is_ok());  // the same size: nothing to do
  EXPECT_TRUE(pool.ring.pending);
}

}  // namespace
}  // namespace tamarin::media
