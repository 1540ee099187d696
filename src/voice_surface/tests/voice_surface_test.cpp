// Generations, reservations with roll-back, guarded execution and the wire form.
#include "app_lib/voice_surface/voice_surface.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/log/testing/capture_sink.h"

namespace app_lib::voice_surface {
namespace {

using R = VoiceSurfaceRevision;

// CTest runs every case in its own process, where the counter starts at 1; run in one
// process with other cases, the numbers stay consecutive.
TEST(VoiceSurface, GenerationsCountUpAcrossCreatingOperations) {
  const auto first = begin_voice_surface();
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 1) {
    EXPECT_EQ(first, R{1});
  }
  EXPECT_NE(first, R{0});
  {
    auto reservation = reserve_voice_surface();
    EXPECT_EQ(reservation.revision(), R{first.value + 1});
    EXPECT_TRUE(std::move(reservation).commit());
  }
  EXPECT_EQ(begin_voice_surface_if([](R) { return true; }), R{first.value + 2});
  EXPECT_EQ(begin_voice_surface_if([](R) { return false; }), std::nullopt);
  EXPECT_EQ(current_voice_surface(), R{first.value + 2});
  EXPECT_EQ(begin_voice_surface(), R{first.value + 4});  // the refused number is never reused
}

TEST(VoiceSurface, UncommittedReservationRollsBackOnlyWhileCurrent) {
  base::log::set_level(base::log::Level::debug);
  base::log::testing::CaptureSink sink;
  const auto before = current_voice_surface();
  std::optional<R> reserved;
  {
    auto a = reserve_voice_surface();
    reserved = a.revision();
    EXPECT_EQ(current_voice_surface(), a.revision());
  }
  EXPECT_EQ(current_voice_surface(), before);  // empty in a fresh process
  std::optional<R> newer;
  {
    auto a = reserve_voice_surface();
    newer = begin_voice_surface();
  }
  EXPECT_EQ(current_voice_surface(), newer);
  {
    auto a = reserve_voice_surface();
    const auto b = begin_voice_surface();
    EXPECT_FALSE(std::move(a).commit());
    EXPECT_EQ(current_voice_surface(), b);
  }
  EXPECT_EQ(current_voice_surface(), R{newer->value + 2});
  sink.remove();
  int rollbacks = 0;
  for (const auto& line : sink.lines()) {
    if (line.message.starts_with("[VoiceSurface] Rolled back")) {
      ++rollbacks;
      EXPECT_EQ(line.message, "[VoiceSurface] Rolled back uncommitted generation=" + reserved->as_wire());
    }
  }
  EXPECT_EQ(rollbacks, 1);
}

TEST(VoiceSurface, GuardedExecutionRunsOnlyForTheCurrentGeneration) {
  const auto old = begin_voice_surface();
  const auto now = begin_voice_surface();
  int runs = 0;
  EXPECT_EQ(with_current_voice_surface(old, [&] { return ++runs; }), std::nullopt);
  EXPECT_EQ(with_current_voice_surface(now, [&] { return ++runs; }), 1);
  EXPECT_FALSE(with_current_voice_surface(old, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

TEST(VoiceSurface, WireForm) {
  EXPECT_EQ(R{42}.as_wire(), "42");
  EXPECT_EQ(R{UINT64_MAX}.as_wire(), "18446744073709551615");
  for (const char* ok : {" 42 ", "+42", "0042", "42"}) {
    EXPECT_EQ(R::from_wire(ok), R{42}) << ok;
  }
  EXPECT_EQ(R::from_wire("18446744073709551615"), R{UINT64_MAX});
  for (const char* bad : {"", "   ", "+", "-", "-1", "+-1", "++1", "0", "+0", "4 2", "42a", "0x2a",
                          "18446744073709551616"}) {
    EXPECT_EQ(R::from_wire(bad), base::Result<R>(std::unexpected("Invalid Voice surface generation"))) << bad;
  }
}

}  // namespace
}  // namespace app_lib::voice_surface
