#include "platform/battery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/fake/battery.h"

namespace {

namespace fs = std::filesystem;
using platform::BatteryStatus;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "platform-battery-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

TEST(PmsetBatt, ParsesTheInternalBatteryLine) {
  struct Case {
    const char* name;
    const char* output;
    std::optional<BatteryStatus> expected;
  };
  const Case cases[] = {
      {"charging", "Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t85%; charging; 0:40 remaining present: true\n",
       BatteryStatus{85, true}},
      {"discharging", "Now drawing from 'Battery Power'\n -InternalBattery-0 (id=1)\t7%; discharging; 0:20 remaining\n",
       BatteryStatus{7, false}},
      {"full", " -InternalBattery-0 (id=1)\t100%; charged; 0:00 remaining present: true", BatteryStatus{100, false}},
      {"unknown state", " -InternalBattery-0 (id=1)\t42%; (no estimate)", BatteryStatus{42, std::nullopt}},
      {"no internal battery", "Now drawing from 'AC Power'\n", std::nullopt},
      // A peripheral battery line is not the machine's battery.
      {"only a peripheral", " -Magic Mouse (id=9)\t55%; discharging\n", std::nullopt},
      {"internal line without percentage", " -InternalBattery-0 (id=1)\tnot present\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::parse_pmset_batt(c.output), c.expected);
  }
}

// Each backend plays a machine with the given battery (none: no internal battery).
struct FakeBackend {
  platform::fake::FakeBattery battery;
  void script(std::optional<BatteryStatus> s) { battery.set(s); }
  platform::Battery& get() { return battery; }
};

struct SysfsBackend {
  TempDir dir;
  platform::SysfsBattery battery{dir.path()};
  void script(std::optional<BatteryStatus> s) {
    write(dir.path() / "AC" / "type", "Mains\n");
    write(dir.path() / "hidpp_battery_0" / "type", "Battery\n");
    write(dir.path() / "hidpp_battery_0" / "scope", "Device\n");
    write(dir.path() / "hidpp_battery_0" / "capacity", "12\n");
    if (!s) return;
    const fs::path bat = dir.path() / "BAT0";
    write(bat / "type", "Battery\n");
    write(bat / "capacity", std::to_string(static_cast<int>(s->percent)) + "\n");
    write(bat / "status", !s->charging ? "Unknown\n" : *s->charging ? "Charging\n" : "Discharging\n");
  }
  platform::Battery& get() { return battery; }
};

struct PmsetBackend {
  TempDir dir;
  platform::PmsetBattery battery{(dir.path() / "pmset").string()};
  void script(std::optional<BatteryStatus> s) {
    std::string out = "Now drawing from 'AC Power'\n";
    if (s) {
      out += " -InternalBattery-0 (id=1)\t" + std::to_string(static_cast<int>(s->percent)) + "%; " +
             (!s->charging ? "(no estimate)" : *s->charging ? "charging" : "discharging") + "; present: true\n";
    }
    // The fake program answers only the exact arguments the backend must pass.
    const fs::path program = dir.path() / "pmset";
    write(program, "#!/bin/sh\n[ \"$1\" = -g ] && [ \"$2\" = batt ] && [ $# -eq 2 ] || exit 2\ncat <<'EOF'\n" + out +
                       "EOF\n");
    fs::permissions(program, fs::perms::owner_all);
  }
  platform::Battery& get() { return battery; }
};

template <class B>
class BatteryContract : public ::testing::Test {
 protected:
  B backend_;
};

using Backends = ::testing::Types<FakeBackend, SysfsBackend, PmsetBackend>;
TYPED_TEST_SUITE(BatteryContract, Backends);

TYPED_TEST(BatteryContract, ReportsTheInternalBattery) {
  for (const BatteryStatus& s : {BatteryStatus{80, true}, BatteryStatus{3, false}, BatteryStatus{100, std::nullopt}}) {
    this->backend_.script(s);
    auto read = this->backend_.get().internal_battery();
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, s);
  }
}

TYPED_TEST(BatteryContract, NoInternalBatteryIsNoneNotAnError) {
  this->backend_.script(std::nullopt);
  auto read = this->backend_.get().internal_battery();
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->has_value());
}

TEST(SysfsBattery, FallsBackToEnergyAndReportsUnreadableCapacity) {
  TempDir dir;
  write(dir.path() / "BAT1" / "type", "Battery\n");
  write(dir.path() / "BAT1" / "energy_now", "25000000\n");
  write(dir.path() / "BAT1" / "energy_full", "50000000\n");
  write(dir.path() / "BAT1" / "status", "Full\n");
  auto read = platform::SysfsBattery(dir.path()).internal_battery();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (BatteryStatus{50, false}));

  write(dir.path() / "BAT0" / "type", "Battery\n");
  write(dir.path() / "BAT0" / "capacity", "garbage\n");
  auto bad = platform::SysfsBattery(dir.path()).internal_battery();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "read battery BAT0: no readable capacity");

  auto missing = platform::SysfsBattery(dir.path() / "absent").internal_battery();
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(PmsetBattery, AFailingOrMissingProgramIsAnError) {
  TempDir dir;
  write(dir.path() / "pmset", "#!/bin/sh\necho 'pmset: no power source' >&2\nexit 1\n");
  fs::permissions(dir.path() / "pmset", fs::perms::owner_all);
  auto failed = platform::PmsetBattery((dir.path() / "pmset").string()).internal_battery();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read battery: pmset -g batt failed: pmset: no power source");

  auto missing = platform::PmsetBattery((dir.path() / "absent").string()).internal_battery();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read battery: run ")) << missing.error();
}

TEST(FakeBattery, ScriptedFailure) {
  platform::fake::FakeBattery b;
  b.fail_reads("pmset unavailable");
  EXPECT_EQ(b.internal_battery().error(), "pmset unavailable");
  b.fail_reads(std::nullopt);
  EXPECT_TRUE(b.internal_battery());
}

}  // namespace
