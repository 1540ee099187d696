// The tray item's status on a private session bus, read back by a second connection: the
// status and tooltip follow recording, each change announced by NewStatus.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "base/process/child.h"
#include "platform/tray.h"

namespace {

using namespace std::chrono_literals;

class TrayStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    if (!base::process::find_executable("dbus-daemon", path ? path : "")) GTEST_SKIP() << "dbus-daemon not installed";
    dir_ = std::filesystem::path(::testing::TempDir()) / ("tray-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    // The daemon prints its address once it listens; its socket file exists from the bind on.
    auto daemon = base::process::Child::start(
        {.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address", "--address=" + address_}});
    ASSERT_TRUE(daemon) << daemon.error();
    daemon_ = std::move(*daemon);
    auto listening = daemon_->read_line(20s);
    ASSERT_TRUE(listening && *listening) << "the bus did not start listening";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ASSERT_GE(sd_bus_new(&client_), 0);
    ASSERT_GE(sd_bus_set_address(client_, address_.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(client_, 1), 0);
    ASSERT_GE(sd_bus_start(client_), 0);
  }

  void TearDown() override {
    sd_bus_flush_close_unref(client_);
    daemon_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string property(const char* name) {
    char* value = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_string(client_, service().c_str(), "/StatusNotifierItem",
                                             "org.kde.StatusNotifierItem", name, &error, &value);
    std::string text = r >= 0 ? value : std::string("error: ") + (error.message ? error.message : "");
    std::free(value);
    sd_bus_error_free(&error);
    return text;
  }

  std::string tooltip_description() {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::string description = "error";
    if (sd_bus_get_property(client_, service().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                            "ToolTip", &error, &reply, "(sa(iiay)ss)") >= 0) {
      const char* icon = nullptr;
      const char* title = nullptr;
      const char* text = nullptr;
      if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") > 0 && sd_bus_message_read(reply, "s", &icon) > 0 &&
          sd_bus_message_skip(reply, "a(iiay)") >= 0 && sd_bus_message_read(reply, "ss", &title, &text) > 0) {
        description = text;
      }
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    return description;
  }

  // Runs the client until `count` NewStatus signals have arrived or 5 s have passed.
  std::vector<std::string> wait_for_statuses(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (statuses_.size() < count && std::chrono::steady_clock::now() < deadline) {
      if (sd_bus_process(client_, nullptr) == 0) (void)sd_bus_wait(client_, 50'000);
    }
    return statuses_;
  }

  static int on_status(sd_bus_message* message, void* userdata, sd_bus_error*) {
    const char* status = nullptr;
    if (sd_bus_message_read(message, "s", &status) > 0) static_cast<TrayStatusTest*>(userdata)->statuses_.push_back(status);
    return 0;
  }

  static std::string service() { return "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1"; }

  std::filesystem::path dir_;
  std::string address_;
  std::optional<base::process::Child> daemon_;
  sd_bus* client_ = nullptr;
  std::vector<std::string> statuses_;
};

TEST_F(TrayStatusTest, StatusAndTooltipFollowRecording) {
  auto tray = platform::start_session_tray({});
  ASSERT_TRUE(tray) << tray.error();
  EXPECT_EQ((*tray)->registration(), "no StatusNotifierWatcher on the session bus");
  sd_bus_slot* match = nullptr;
  ASSERT_GE(sd_bus_match_signal(client_, &match, service().c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                "NewStatus", &TrayStatusTest::on_status, this),
            0);

  EXPECT_EQ(property("Status"), "Active");
  EXPECT_EQ(tooltip_description(), "Idle");
  (*tray)->set_recording(true);
  (*tray)->set_recording(true);  // no change, no signal
  EXPECT_EQ(wait_for_statuses(1), std::vector<std::string>{"NeedsAttention"});
  EXPECT_EQ(property("Status"), "NeedsAttention");
  EXPECT_EQ(tooltip_description(), "Recording");
  (*tray)->set_recording(false);
  EXPECT_EQ(wait_for_statuses(2), (std::vector<std::string>{"NeedsAttention", "Active"}));
  EXPECT_EQ(property("Status"), "Active");

  // Gone, the item leaves the bus with its name.
  tray->reset();
  EXPECT_NE(property("Status").rfind("error", 0), std::string::npos);
  sd_bus_slot_unref(match);
}

TEST(TrayIcon, DiscWithMicrophoneInEveryColour) {
  for (int size : {22, 32, 64}) {
    for (bool attention : {false, true}) {
      const auto icon = platform::draw_tray_icon(size, attention);
      ASSERT_EQ(icon.argb.size(), static_cast<std::size_t>(size * size * 4));
      auto pixel = [&](int x, int y) { return &icon.argb[(static_cast<std::size_t>(y) * size + x) * 4]; };
      EXPECT_EQ(pixel(0, 0)[0], 0) << "corner outside the disc";
      const auto* mic = pixel(size / 2, size * 26 / 64);  // inside the capsule: opaque white
      EXPECT_EQ(mic[0], 255);
      EXPECT_EQ(mic[1], 255);
      const auto* disc = pixel(size / 8 + 1, size / 2);  // the disc's left edge region: its colour
      EXPECT_EQ(disc[0], 255);
      EXPECT_EQ(disc[1] > disc[3], attention) << "red when asking for attention, blue otherwise";
    }
  }
}

}  // namespace
