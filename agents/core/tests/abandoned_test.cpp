#include "kivo_tovik_core/hooks/abandoned.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/allocation_counter.h"

namespace kivo_tovik_core::hooks::socket {
namespace {

using std::chrono::seconds;
using TimePoint = AbandonedApprovals::TimePoint;

std::vector<Uuid> ids(std::size_t n) {
  std::vector<Uuid> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(Uuid::new_v4());
  return out;
}

TEST(AbandonedApprovalsTest, RememberingAllocatesOnlyTheRingOnce) {
  const std::vector<Uuid> many = ids(10'000);
  AbandonedApprovals abandoned(4096, std::chrono::minutes(10));
  const TimePoint now{};
  abandoned.remember(many[0], now);
  const std::size_t before = base::testing::allocation_count();
  for (std::size_t i = 1; i < many.size(); ++i) abandoned.remember(many[i], now + seconds(i % 60));
  EXPECT_EQ(base::testing::allocation_count(), before);
  EXPECT_EQ(abandoned.size(), 4096U);
}

TEST(AbandonedApprovalsTest, ForgetsTheOldestBeyondItsCapacityAndEachAfterItsMemory) {
  const std::vector<Uuid> id = ids(5);
  AbandonedApprovals abandoned(3, seconds(10));
  const TimePoint start{};
  for (std::size_t i = 0; i < 4; ++i) abandoned.remember(id[i], start + seconds(i));
  EXPECT_FALSE(abandoned.contains(id[0], start + seconds(4)));  // beyond the capacity
  EXPECT_TRUE(abandoned.contains(id[1], start + seconds(4)));
  EXPECT_TRUE(abandoned.contains(id[3], start + seconds(4)));
  EXPECT_FALSE(abandoned.contains(id[4], start + seconds(4)));  // never remembered
  EXPECT_FALSE(abandoned.contains(id[1], start + seconds(11)));  // ten seconds old
  EXPECT_TRUE(abandoned.contains(id[2], start + seconds(11)));
  EXPECT_EQ(abandoned.size(), 2U);
  abandoned.remember(id[4], start + seconds(30));  // the rest have gone by then
  EXPECT_EQ(abandoned.size(), 1U);
  EXPECT_TRUE(abandoned.contains(id[4], start + seconds(30)));
}

}  // namespace
}  // namespace kivo_tovik_core::hooks::socket
