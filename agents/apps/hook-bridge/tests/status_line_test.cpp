// Claude status-line capture: window reading, the quota text, the cache file and the
// cache option.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kivo_hook_bridge/status_line.h"

namespace {

namespace sl = kivo_hook_bridge::statusline;
using base::json::Value;

std::string text_of(std::string_view json) {
  auto value = base::json::parse(json);
  EXPECT_TRUE(value.has_value());
  const auto snapshot = sl::snapshot_from_statusline_value(value.value_or(Value()), 100);
  return snapshot ? sl::format_statusline_output(*snapshot) : std::string("none");
}

TEST(StatusLine, WindowsAndText) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"rate_limits":{"five_hour":{"used_percentage":42.4,"resets_at":1760000000}}})", "Tovik quota: 5h 58% left"},
      {R"({"rate_limits":{"seven_day":{"used_percentage":40},"five_hour":{"used_percentage":20}}})",
       "Tovik quota: 5h 80% left | 7d 60% left"},
      {R"({"rate_limits":{"five_hour":{"used_percentage":130}}})", "Tovik quota: 5h 0% left"},
      {R"({"rate_limits":{"five_hour":{"used_percentage":-5}}})", "Tovik quota: 5h 100% left"},
      {R"({"rate_limits":{"five_hour":{"used_percentage":42.5}}})", "Tovik quota: 5h 58% left"},
      {R"({"rate_limits":{"five_hour":{"used_percentage":41.5}}})", "Tovik quota: 5h 58% left"},
      {R"({"rate_limits":{"five_hour":{"used_percentage":"42"}}})", "none"},
      {R"({"rate_limits":{"five_hour":{"used_percentage":"42","used_percent":7}}})", "Tovik quota: 5h 93% left"},
      {R"({"rate_limits":null,"rateLimits":{"fiveHour":{"usedPercent":10}}})", "none"},
      {R"({"rateLimits":{"fiveHour":{"usedPercent":10}}})", "Tovik quota: 5h 90% left"},
      {R"({"rate_limits":{"five_hour":null,"session":{"used_percent":1}}})", "none"},
      {R"({"other":1})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(c.json), c.text) << c.json;
}

TEST(StatusLine, WindowFields) {
  const auto value = base::json::parse(
      R"({"rate_limits":{"five_hour":{"used_percentage":42.4,"resets_at":1760000000.5,"resetsAt":"x","reset_at":1760000001}}})");
  const auto snapshot = sl::snapshot_from_statusline_value(*value, 1234);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->updated_at_unix_seconds, 1234);
  ASSERT_EQ(snapshot->windows.size(), 1u);
  const auto& w = snapshot->windows[0];
  EXPECT_EQ(w.title, "5h limit");
  EXPECT_DOUBLE_EQ(*w.used_percent, 42.4);
  EXPECT_DOUBLE_EQ(*w.remaining_percent, 57.6);
  EXPECT_EQ(w.resets_at_unix_seconds, 1760000001);
}

class CacheFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/kvbs-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(CacheFile, WrittenWholeWithParentsAndNoLeftovers) {
  const auto path = dir_ / "a" / "b" / "quota.json";
  auto captured = sl::capture_statusline_stdin_to_path(
      R"({"rate_limits":{"five_hour":{"used_percentage":20,"resets_at":5}}})", path, 7);
  ASSERT_TRUE(captured) << captured.error();
  EXPECT_EQ(read(path), R"({
  "provider": "claude",
  "source": "status_line",
  "updated_at_unix_seconds": 7,
  "windows": [
    {
      "id": "5h",
      "title": "5h limit",
      "kind": "session",
      "used_percent": 20.0,
      "remaining_percent": 80.0,
      "resets_at_unix_seconds": 5,
      "usage_known": true
    }
  ]
})");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(path.parent_path())) ++files;
  EXPECT_EQ(files, 1u);

  // A failed capture leaves the previous file alone.
  const std::string before = read(path);
  EXPECT_EQ(sl::capture_statusline_stdin_to_path(R"({"rate_limits":null})", path, 8).error(),
            "Claude status line payload did not include rate limit windows");
  EXPECT_TRUE(sl::capture_statusline_stdin_to_path("", path, 8).error().starts_with("parse Claude status line JSON: "));
  EXPECT_EQ(read(path), before);
}

TEST_F(CacheFile, UnwritableDirectoryFails) {
  const auto blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  auto result = sl::capture_statusline_stdin_to_path(R"({"rate_limits":{"five_hour":{"used_percentage":1}}})",
                                                     blocker / "quota.json", 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("create Claude status line quota cache dir: ")) << result.error();
}

TEST(StatusLine, MockPayload) {
  EXPECT_EQ(sl::mock_status_line_payload(1000),
            R"({"rate_limits":{"five_hour":{"resets_at":19000,"used_percentage":20},"seven_day":{"resets_at":605800,"used_percentage":40}},"session_id":"kivo-hook-bridge-mock"})");
  EXPECT_NE(sl::mock_status_line_payload(~0ull).find(R"("resets_at":18446744073709551615)"), std::string::npos);
}

TEST(OptionValue, Forms) {
  using Args = std::vector<std::string>;
  const std::string_view n = "--status-line-cache";
  EXPECT_EQ(sl::option_value(Args{"b", "--status-line-cache", "/x"}, n).value(), "/x");
  EXPECT_EQ(sl::option_value(Args{"--status-line-cache=/y"}, n).value(), "/y");
  EXPECT_EQ(sl::option_value(Args{"--status-line-cache", ""}, n).value(), "");
  EXPECT_EQ(sl::option_value(Args{"b"}, n).value(), std::nullopt);
  EXPECT_EQ(sl::option_value(Args{"--status-line-cache"}, n).error(), "missing value for --status-line-cache");
  EXPECT_EQ(sl::option_value(Args{"--status-line-cache", "--mock"}, n).error(), "missing value for --status-line-cache");
  EXPECT_EQ(sl::option_value(Args{"--status-line-cache="}, n).error(), "missing value for --status-line-cache");
}

}  // namespace
