// Executable information rules and the log filter.
#include <gtest/gtest.h>

#include "kivo_hook_bridge/diagnostics.h"
#include "kivo_hook_bridge/log.h"

namespace {

namespace d = kivo_hook_bridge::diagnostics;
namespace log = kivo_hook_bridge::log;

TEST(ExecutableInfo, TimesAndUnknowns) {
  EXPECT_EQ(d::executable_info_from("/x/kivo-hook-bridge", 0),
            (d::ExecutableInfo{"/x/kivo-hook-bridge", "1970-01-01T00:00:00Z", "0"}));
  EXPECT_EQ(d::executable_info_from("/x", 1767323045).modified_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(d::executable_info_from("/x", 253402207200).modified_at, "9999-12-30T22:00:00Z");
  EXPECT_EQ(d::executable_info_from("/x", 253402207201), (d::ExecutableInfo{"/x", "unknown", "253402207201"}));
  EXPECT_EQ(d::executable_info_from("/x", std::nullopt), (d::ExecutableInfo{"/x", "unknown", "unknown"}));
  EXPECT_EQ(d::executable_info_from(std::nullopt, 5), d::ExecutableInfo{});
  EXPECT_EQ(d::executable_info_from("/a\xff", 5).path, "/a\xEF\xBF\xBD");
}

TEST(LogFilter, TargetsAndDefault) {
  const auto perf = log::Filter::parse("kivo_hook_bridge_perf=debug");
  EXPECT_TRUE(perf.enabled(log::kPerf, log::Level::kDebug));
  EXPECT_FALSE(perf.enabled(log::kApp, log::Level::kDebug));
  EXPECT_TRUE(perf.enabled(log::kApp, log::Level::kError));

  const auto nested = log::Filter::parse("warn, kivo_hook_bridge=debug ,kivo_hook_bridge::response=off");
  EXPECT_TRUE(nested.enabled(log::kApp, log::Level::kDebug));
  EXPECT_FALSE(nested.enabled(log::kResponse, log::Level::kError));
  EXPECT_FALSE(nested.enabled(log::kPerf, log::Level::kInfo));  // "kivo_hook_bridge" does not cover "_perf"
  EXPECT_TRUE(nested.enabled(log::kPerf, log::Level::kWarn));

  EXPECT_FALSE(log::Filter::parse("").enabled(log::kApp, log::Level::kWarn));
}

}  // namespace
