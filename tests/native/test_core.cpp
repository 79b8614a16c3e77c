// The pure C++ core: the schedule arithmetic and the multistep weights.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/multistep.h"
#include "core/schedules.h"

namespace core = ostrel::core;
using Entries = std::vector<uint8_t>;

TEST(PeriodicSchedule, PatternsOfTheWorkedExamples) {
  struct Case {
    int64_t n, start, interval;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {10, 2, 2, {1, 1, 1, 0, 1, 0, 1, 0, 1, 1}},
      {6, 2, 2, {1, 1, 1, 0, 1, 0}},  // exactly 6 steps: the last step is not forced
      {7, 2, 2, {1, 1, 1, 0, 1, 0, 1}},
      {8, 2, 3, {1, 1, 1, 0, 0, 1, 0, 1}},
      {12, 3, 4, {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {5, 0, 1, {1, 1, 1, 1, 1}},
      {3, 5, 2, {1, 1, 1, 1, 1}},  // a start past the run: `start` entries
      {0, 2, 2, {1, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::periodic_schedule(c.n, c.start, c.interval), c.expected)
        << "n=" << c.n << " start=" << c.start << " interval=" << c.interval;
  }
}

TEST(AutoSchedule, CachesTheFirstStepsOfTheOrderAndTruncatesTheComputeCount) {
  // 4 schedule entries at speed 0.5: 2 compute, so the first 2 steps of the order are cached.
  EXPECT_EQ(core::auto_schedule({3, 1, 2}, 0.5), (Entries{1, 0, 1, 0}));
  // 50 x 0.58 is 28.999999999999996 in doubles: 28 compute, 22 cached.
  std::vector<int64_t> order(49);
  std::iota(order.begin(), order.end(), 1);
  const Entries schedule = core::auto_schedule(order, 0.58);
  EXPECT_EQ(std::accumulate(schedule.begin(), schedule.end(), 0), 28);
  // Speed 1 caches nothing; a tiny speed caches every listed step.
  EXPECT_EQ(core::auto_schedule({3, 1, 2}, 1.0), (Entries{1, 1, 1, 1}));
  EXPECT_EQ(core::auto_schedule({3, 1, 2}, 0.01), (Entries{1, 0, 0, 0}));
}

TEST(ScaleSchedule, AccumulatorsCarryTheirOwnRemainders) {
  // 15 entries to 10: the third entry appends nothing, as its accumulator is 0.9999999999999999.
  const Entries fifteen = {1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1};
  EXPECT_EQ(core::scale_schedule(fifteen, 10), (Entries{1, 1, 0, 1, 0, 0, 0, 0, 1, 1}));
  // Identity at ratio 1.
  EXPECT_EQ(core::scale_schedule(fifteen, 15), fifteen);
}

TEST(ScaleSchedule, ShortfallOfTwoAppendsZeroThenOne) {
  // 100 alternating entries to 10 steps: both accumulators end at 0.9999999999999998, so only
  // 8 entries come from them and the shortfall of 2 is topped up with 0, then 1.
  Entries hundred(100, 0);
  for (int i = 0; i < 100; i += 2) hundred[i] = 1;
  EXPECT_EQ(core::scale_schedule(hundred, 10), (Entries{1, 0, 1, 0, 1, 0, 1, 0, 0, 1}));
}

TEST(ScaleSchedule, NoStepsGivesAnEmptyResult) {
  EXPECT_TRUE(core::scale_schedule(Entries{1, 0, 1}, 0).empty());
}

TEST(MultistepWeights, RowsAreTheNearestDoublesAndSumToOne) {
  EXPECT_EQ((*core::adams_bashforth_weights(3))[0], 1.9166666666666667);
  EXPECT_EQ((*core::adams_bashforth_weights(3))[1], -1.3333333333333333);
  EXPECT_EQ((*core::adams_bashforth_weights(5))[0], 2.640277777777778);
  EXPECT_EQ((*core::adams_bashforth_weights(6))[5], -0.3298611111111111);
  EXPECT_EQ((*core::bdf_weights(3))[0], 1.6363636363636365);
  EXPECT_EQ((*core::bdf_weights(5))[0], 2.18978102189781);
  EXPECT_EQ((*core::bdf_weights(6))[5], -0.06802721088435375);
  for (long order = 1; order <= 6; ++order) {
    for (const auto* row : {core::adams_bashforth_weights(order), core::bdf_weights(order)}) {
      ASSERT_NE(row, nullptr);
      ASSERT_EQ(row->size(), static_cast<size_t>(order));
      EXPECT_NEAR(std::accumulate(row->begin(), row->end(), 0.0), 1.0, 1e-12);
    }
  }
}

TEST(MultistepWeights, OrdersOutsideTheTableHaveNoRow) {
  for (long order : {0L, 7L, -1L}) {
    EXPECT_EQ(core::adams_bashforth_weights(order), nullptr);
    EXPECT_EQ(core::bdf_weights(order), nullptr);
  }
}
