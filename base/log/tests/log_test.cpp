#include "base/log.h"
#include "base/log/testing/capture_sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using base::log::Level;
using base::log::testing::CaptureSink;
using base::log::testing::CapturedLine;

constexpr base::log::Target kVoice{"app_lib::voice_input"};

// Counts how often it is formatted, to show disabled levels do no formatting work.
struct Counted {
  int* formats;
};

}  // namespace

template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, format_context& ctx) const {
    ++*c.formats;
    return fmt::formatter<int>::format(*c.formats, ctx);
  }
};

namespace {

// Each test leaves the facade as the program finds it: console only, at info.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("base_log_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    ASSERT_TRUE(base::log::init({}));
    fs::remove_all(dir_);
  }

  static std::vector<std::string> read_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // "[2026-12-15][20:10:50]" for now in the local zone.
  // The logger stamps lines from the system clock; std::time reads the kernel's coarse
  // clock, which can still show the last second a few milliseconds after the logger's
  // clock passed it.
  static std::string local_stamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "[%Y-%m-%d][%H:%M:%S]", &local);
    return std::string(text, n);
  }

  fs::path dir_;
};

TEST(LogLevel, ParsesNamesCaseInsensitivelyAndFallsBackToInfo) {
  struct Case {
    const char* name;
    std::optional<std::string_view> value;
    Level level;
    bool warns;
  };
  const Case cases[] = {
      {"missing", std::nullopt, Level::info, false},
      {"empty", "", Level::info, false},
      {"lower", "debug", Level::debug, false},
      {"upper", "TRACE", Level::trace, false},
      {"mixed", "wArN", Level::warn, false},
      {"off", "Off", Level::off, false},
      {"error", "error", Level::error, false},
      {"info", "INFO", Level::info, false},
      {"unknown word", "verbose", Level::info, true},
      {"long form is not a level", "warning", Level::info, true},
      {"surrounding space", " debug", Level::info, true},
      {"number", "3", Level::info, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto choice = base::log::parse_level(c.value);
    EXPECT_EQ(choice.level, c.level);
    EXPECT_EQ(choice.warning.has_value(), c.warns);
  }
  EXPECT_EQ(base::log::parse_level("verbose").warning,
            "murmex: invalid MURMEX_LOG_LEVEL \"verbose\", using info");
}

TEST(LogLevel, EnvironmentReaderWarnsOnStandardError) {
  ASSERT_EQ(setenv("MURMEX_LOG_LEVEL", "loud", 1), 0);
  ::testing::internal::CaptureStderr();
  const Level level = base::log::level_from_env();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(level, Level::info);
  EXPECT_EQ(err, "murmex: invalid MURMEX_LOG_LEVEL \"loud\", using info\n");

  ASSERT_EQ(setenv("MURMEX_LOG_LEVEL", "Debug", 1), 0);
  EXPECT_EQ(base::log::level_from_env(), Level::debug);
  ASSERT_EQ(unsetenv("MURMEX_LOG_LEVEL"), 0);
  EXPECT_EQ(base::log::level_from_env(), Level::info);
}

TEST_F(Log, BeforeInitInfoAndAboveGoToStandardError) {
  ::testing::internal::CaptureStderr();
  base::log::info("[Boot] first line {}", 1);
  base::log::debug("[Boot] hidden line");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INFO][murmex] [Boot] first line 1"), std::string::npos) << err;
  EXPECT_EQ(err.find("hidden line"), std::string::npos) << err;
}

TEST_F(Log, FiltersByThresholdWithoutFormattingDisabledRecords) {
  ASSERT_TRUE(base::log::init({.level = Level::warn, .console = false}));
  CaptureSink capture;
  int formats = 0;
  kVoice.error("[VoiceInput] e {}", Counted{&formats});
  kVoice.warn("[VoiceInput] w {}", Counted{&formats});
  kVoice.info("[VoiceInput] i {}", Counted{&formats});
  kVoice.debug("[VoiceInput] d {}", Counted{&formats});
  base::log::trace("t {}", Counted{&formats});
  EXPECT_EQ(formats, 2);
  EXPECT_TRUE(kVoice.enabled(Level::warn));
  EXPECT_FALSE(base::log::enabled(Level::info));
  EXPECT_FALSE(base::log::enabled(Level::off));
  EXPECT_EQ(capture.lines(), (std::vector<CapturedLine>{
                                 {Level::error, "app_lib::voice_input", "[VoiceInput] e 1"},
                                 {Level::warn, "app_lib::voice_input", "[VoiceInput] w 2"},
                             }));

  base::log::set_level(Level::off);
  kVoice.error("dropped");
  base::log::set_level(Level::trace);
  base::log::trace("kept");
  EXPECT_EQ(capture.lines().size(), 3u);
  EXPECT_EQ(capture.lines().back(), (CapturedLine{Level::trace, "murmex", "kept"}));
}

TEST_F(Log, CaptureSinkStopsRecordingOnceRemoved) {
  ASSERT_TRUE(base::log::init({.console = false}));
  CaptureSink capture;
  base::log::info("one");
  capture.remove();
  base::log::info("two");
  capture.install();
  base::log::info("three");
  EXPECT_TRUE(capture.contains("one"));
  EXPECT_FALSE(capture.contains("two"));
  EXPECT_TRUE(capture.contains("three"));
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

TEST_F(Log, FileLinesCarryLocalStampLevelTargetAndMessage) {
  // A fixed zone with a half-hour offset shows the sign, the colon and the minutes.
  ASSERT_EQ(setenv("TZ", "<+0530>-5:30", 1), 0);
  tzset();
  ASSERT_TRUE(base::log::init({.level = Level::info, .log_dir = dir_, .console = false}));
  ASSERT_TRUE(base::log::init({.level = Level::info, .log_dir = dir_, .console = false}))
      << "a second init replaces the sinks";
  const std::string before = local_stamp();
  kVoice.info("[VoiceInput] session started id={}", 7);
  kVoice.warn("[VoiceInput] slow {}ms", 1500);
  const std::string after = local_stamp();
  base::log::flush();

  const auto lines = read_lines(dir_ / "murmex.log");
  ASSERT_EQ(lines.size(), 2u);
  const std::string_view line = lines[0];
  const std::string_view stamp = line.substr(0, before.size());
  EXPECT_TRUE(stamp == before || stamp == after) << line << " vs " << before;
  EXPECT_EQ(line.substr(before.size()),
            "[+05:30][INFO][app_lib::voice_input] [VoiceInput] session started id=7");
  EXPECT_TRUE(lines[1].ends_with("[WARN][app_lib::voice_input] [VoiceInput] slow 1500ms")) << lines[1];
}

TEST_F(Log, FileRotatesAtFiveMebibytes) {
  ASSERT_TRUE(base::log::init({.level = Level::info, .log_dir = dir_, .console = false}));
  const std::string payload(1000, 'x');
  constexpr std::uintmax_t kLimit = 5 * 1024 * 1024;
  // About 6 MB in lines of a little over 1 kB.
  for (int i = 0; i < 6000; ++i) kVoice.info("{} {}", i, payload);
  base::log::flush();

  ASSERT_TRUE(fs::exists(dir_ / "murmex.1.log"));
  EXPECT_FALSE(fs::exists(dir_ / "murmex.2.log"));
  const auto rotated = fs::file_size(dir_ / "murmex.1.log");
  EXPECT_LE(rotated, kLimit);
  EXPECT_GT(rotated, kLimit - 2000) << "rotated only when the next line would not fit";
  EXPECT_LT(fs::file_size(dir_ / "murmex.log"), kLimit);
  const auto current = read_lines(dir_ / "murmex.log");
  ASSERT_FALSE(current.empty());
  EXPECT_NE(current.back().find("] 5999 x"), std::string::npos);
}

TEST_F(Log, InitReportsAnUnusableDirectory) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "not a directory";
  const auto status = base::log::init({.log_dir = dir_ / "plain" / "logs", .console = false});
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("create log directory " + (dir_ / "plain" / "logs").string() + ": "))
      << status.error();
}

TEST_F(Log, ConcurrentWritersLoseNoLines) {
  ASSERT_TRUE(base::log::init({.console = false}));
  CaptureSink capture;
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 500; ++i) kVoice.info("writer={} i={}", t, i);
    });
  }
  writers.clear();
  EXPECT_EQ(capture.lines().size(), 2000u);
}

}  // namespace
