#include "platform/hid.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <thread>

#include "platform/fake/hid.h"

namespace {

using namespace std::chrono_literals;
using platform::HidDeviceInfo;
using Bytes = std::vector<std::uint8_t>;

bool machine_has_hidraw() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    if (entry.path().filename().string().starts_with("hidraw")) return true;
  }
  return false;
}

TEST(HidapiHost, ListsTheMachinesDevicesAndReportsTheLibrarysOpenError) {
  auto context = platform::hidapi_host().create_context();
  ASSERT_TRUE(context.has_value()) << context.error();
  if (!machine_has_hidraw()) {
    EXPECT_TRUE((*context)->devices().empty());
  }

  auto opened = (*context)->open_path("/dev/murmex-no-such-hidraw");
  ASSERT_FALSE(opened.has_value());
  // hidraw's own wording, with the path and the system's reason.
  EXPECT_NE(opened.error().find("/dev/murmex-no-such-hidraw"), std::string::npos) << opened.error();
  EXPECT_NE(opened.error().find("No such file or directory"), std::string::npos) << opened.error();
}

HidDeviceInfo info(std::string path, std::uint16_t usage_page) {
  HidDeviceInfo i;
  i.path = std::move(path);
  i.vendor_id = 0x28E9;
  i.product_id = 0x3297;
  i.usage_page = usage_page;
  i.usage = 1;
  i.interface_number = 2;
  i.bus_type = platform::HidBusType::Usb;
  return i;
}

TEST(FakeHidHost, ListsInOrderAndOpensOnlyListedPathsWithTheLibrarysWording) {
  base::rt::ManualClock clock;
  platform::fake::FakeHidHost host;
  auto endpoint = std::make_shared<platform::fake::FakeHidEndpoint>(clock);
  host.add_device(info("/dev/hidraw3", 0xFF55), endpoint);
  host.add_device(info("/dev/hidraw1", 0xFF00), endpoint);
  auto context = host.create_context();
  ASSERT_TRUE(context.has_value());
  ASSERT_EQ((*context)->devices().size(), 2u);
  EXPECT_EQ((*context)->devices()[0].path, "/dev/hidraw3");
  EXPECT_EQ((*context)->devices()[1].usage_page, 0xFF00);

  auto missing = (*context)->open_path("/dev/hidraw9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to open a device with path '/dev/hidraw9': No such file or directory");

  host.fail_contexts("hid_init failed");
  EXPECT_EQ(host.create_context().error(), "hid_init failed");
  host.fail_opens("privilege violation");
  EXPECT_EQ((*context)->open_path("/dev/hidraw3").error(), "privilege violation");
}

TEST(FakeHidEndpoint, FansInputOutToEveryHandleAndRecordsWrites) {
  base::rt::ManualClock clock;
  auto endpoint = std::make_shared<platform::fake::FakeHidEndpoint>(clock);
  auto a = endpoint->open();
  auto b = endpoint->open();
  EXPECT_EQ(endpoint->open_handles(), 2u);

  int handled = 0;
  endpoint->set_write_handler([&](std::span<const std::uint8_t> report) -> base::Status {
    ++handled;
    endpoint->push_input(Bytes(report.begin(), report.end()));
    return {};
  });
  ASSERT_TRUE(a->write(Bytes{6, 0x1f}).has_value());
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(endpoint->writes(), std::vector<Bytes>{Bytes({6, 0x1f})});

  // A 64-byte buffer and a shorter report: the count is the report's length.
  std::array<std::uint8_t, 64> buffer{};
  EXPECT_EQ(a->read(buffer, 0ms).value(), 2u);
  EXPECT_EQ(b->read(buffer, 0ms).value(), 2u);
  EXPECT_EQ(b->read(buffer, 0ms).value(), 0u);

  endpoint->fail_writes("device disconnected");
  EXPECT_EQ(a->write(Bytes{6}).error(), "device disconnected");
  endpoint->fail_reads("device disconnected");
  EXPECT_EQ(a->read(buffer, 0ms).error(), "device disconnected");

  b.reset();
  EXPECT_EQ(endpoint->open_handles(), 1u);
}

TEST(FakeHidEndpoint, TimedReadWaitsOnTheClock) {
  base::rt::ManualClock clock;
  auto endpoint = std::make_shared<platform::fake::FakeHidEndpoint>(clock);
  auto handle = endpoint->open();
  std::array<std::uint8_t, 64> buffer{};
  base::Result<std::size_t> got = 99;
  std::thread reader([&] { got = handle->read(buffer, 800ms); });
  while (clock.pending() == 0) std::this_thread::yield();
  clock.advance(800ms);
  reader.join();
  EXPECT_EQ(got.value(), 0u);

  std::thread late_reader([&] { got = handle->read(buffer, 800ms); });
  while (clock.pending() == 0) std::this_thread::yield();
  endpoint->push_input(Bytes(64, 6));
  late_reader.join();
  EXPECT_EQ(got.value(), 64u);
  EXPECT_EQ(clock.pending(), 0u);
}

}  // namespace
