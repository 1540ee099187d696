// The ZMK Studio client against a scripted keyboard on a real pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/fixtures.h"
#include "murmex_keyboard/qv71640/audio/error.h"
#include "murmex_keyboard/zmk_studio/client.h"
#include "murmex_keyboard/zmk_studio/framing.h"
#include "zmk_fixture.h"

namespace murmex_keyboard::zmk_studio {
namespace {

using namespace std::chrono_literals;
using testing::ZmkStudioEmulator;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Fault = ZmkStudioEmulator::Fault;
using Bytes = std::vector<std::uint8_t>;

TEST(StudioFraming, EscapesAndRestarts) {
  EXPECT_EQ(encode_studio_frame(Bytes{0x01, 0xAB, 0xAC, 0xAD, 0x02}),
            (Bytes{0xAB, 0x01, 0xAC, 0xAB, 0xAC, 0xAC, 0xAC, 0xAD, 0x02, 0xAD}));

  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
  };
  const Case cases[] = {
      {"escaped bytes come back unescaped", {0xAB, 0xAC, 0xAB, 0xAC, 0xAC, 0xAC, 0xAD, 0xAD}, {{0xAB, 0xAC, 0xAD}}},
      {"bytes before the first start are ignored", {0x05, 0xAD, 0xAC, 0xAB, 0x07, 0xAD}, {{0x07}}},
      {"an unescaped start restarts the frame", {0xAB, 0x01, 0x02, 0xAB, 0x03, 0xAD}, {{0x03}}},
      {"two frames in one read", {0xAB, 0x01, 0xAD, 0x99, 0xAB, 0x02, 0xAD}, {{0x01}, {0x02}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StudioFrameParser parser;
    std::vector<Bytes> frames;
    for (const auto b : c.stream) {
      if (parser.push(b)) frames.emplace_back(parser.payload().begin(), parser.payload().end());
    }
    EXPECT_EQ(frames, c.frames);
  }
}

class StudioClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMEX_NEEDS_PTY_TERMIOS2();
  }
  void TearDown() override { EXPECT_THAT(keyboard.violations(), ::testing::IsEmpty()); }

  StudioRpcClient open() {
    auto client = StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock, keyboard.port_path());
    if (!client) ADD_FAILURE() << client.error();
    return std::move(*client);
  }

  base::rt::RealClock clock;
  ZmkStudioEmulator keyboard;
};

TEST_F(StudioClientTest, DeviceInfoAndIdentifiersFromZeroPerClient) {
  keyboard.set_device("Corne", std::string("\x12\xab\xac\xad", 4));  // serial bytes that need escaping
  auto client = open();
  auto info = client.get_device_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->name(), "Corne");
  EXPECT_EQ(info->serial_number(), std::string("\x12\xab\xac\xad", 4));
  ASSERT_TRUE(client.list_behavior_ids());
  const auto requests = keyboard.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_id(), 0u);
  EXPECT_EQ(requests[1].request_id(), 1u);
}

TEST_F(StudioClientTest, GoldenRequestFrames) {
  {
    auto client = open();
    ASSERT_TRUE(client.get_keymap());
    ASSERT_TRUE(client.list_behavior_ids());
  }
  {
    auto client = open();  // a new client starts at identifier 0 again
    ASSERT_TRUE(client.get_keymap());
  }
  const auto frames = keyboard.request_frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], (Bytes{0xAB, 0x2A, 0x02, 0x08, 0x01, 0xAD}));              // id 0: keymap get_keymap
  EXPECT_EQ(frames[1], (Bytes{0xAB, 0x08, 0x01, 0x22, 0x02, 0x08, 0x01, 0xAD}));  // id 1: list_all_behaviors
  EXPECT_EQ(frames[2], frames[0]);
}

TEST_F(StudioClientTest, DecodesHandBuiltKeymapWithZigzagBehaviors) {
  // Response{request_response{keymap{get_keymap{layers{id 7, name "L0",
  //   bindings{behavior_id 5, param1 0x070004}, bindings{behavior_id -2}}}}}}, sint32 as zigzag.
  const Bytes payload = {0x0A, 0x18, 0x2A, 0x16, 0x0A, 0x14, 0x0A, 0x12, 0x08, 0x07, 0x12, 0x02, 0x4C, 0x30, 0x1A,
                         0x06, 0x08, 0x0A, 0x10, 0x84, 0x80, 0x1C, 0x1A, 0x02, 0x08, 0x03};
  keyboard.push_fault(Fault{.kind = Fault::Kind::Raw, .raw = encode_studio_frame(payload)});
  auto client = open();
  auto keymap = client.get_keymap();
  ASSERT_TRUE(keymap) << keymap.error();
  ASSERT_EQ(keymap->layers.size(), 1u);
  EXPECT_EQ(keymap->layers[0].id, 7u);
  EXPECT_EQ(keymap->layers[0].name, "L0");
  EXPECT_THAT(keymap->bindings, ElementsAre(StudioBinding{0, 5, 0x070004, 0}, StudioBinding{1, -2, 0, 0}));
}

TEST_F(StudioClientTest, SkipsNotificationsForeignResponsesAndNoise) {
  keyboard.push_fault(Fault{.kind = Fault::Kind::NotificationFirst});
  keyboard.push_fault(Fault{.kind = Fault::Kind::OtherIdFirst});
  keyboard.push_fault(Fault{.kind = Fault::Kind::NoiseFirst});
  auto client = open();
  // The notification arrives in the same write as the response behind it.
  for (int i = 0; i < 3; ++i) {
    auto info = client.get_device_info();
    EXPECT_TRUE(info) << i << ": " << info.error();
  }
}

TEST_F(StudioClientTest, MetaAndUnexpectedAnswers) {
  keyboard.push_fault(Fault{.kind = Fault::Kind::Meta, .meta = ::zmk::meta::UNLOCK_REQUIRED});
  auto client = open();
  auto info = client.get_device_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error(), "ZMK Studio meta response: simple_error: UNLOCK_REQUIRED");

  ::zmk::studio::Response wrong;
  wrong.mutable_request_response()->set_request_id(1);
  wrong.mutable_request_response()->mutable_keymap()->set_check_unsaved_changes(true);
  keyboard.push_fault(Fault{.kind = Fault::Kind::Raw, .raw = ZmkStudioEmulator::frame_of(wrong)});
  auto other = client.get_device_info();
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error(), ::testing::StartsWith("unexpected ZMK Studio subsystem response: "));
}

TEST_F(StudioClientTest, SaveChangesResults) {
  auto client = open();
  auto saved = client.save_changes();
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->has_value());

  struct Case {
    const char* name;
    ::zmk::keymap::SaveChangesResponse response;
    std::optional<std::int32_t> code;  // none: the call itself fails
  };
  ::zmk::keymap::SaveChangesResponse ok_false, no_space, empty;
  ok_false.set_ok(false);
  no_space.set_err(::zmk::keymap::SAVE_CHANGES_ERR_NO_SPACE);
  for (const Case& c : {Case{"ok false is code 0", ok_false, 0}, Case{"an error code", no_space, 3},
                        Case{"no result", empty, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    keyboard.set_save_response(c.response);
    auto result = client.save_changes();
    if (!c.code) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "empty save-changes response");
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error(), *c.code);
  }
}

TEST_F(StudioClientTest, KeymapWithoutLayersAndBindingStatus) {
  auto client = open();
  auto keymap = client.get_keymap();
  ASSERT_TRUE(keymap) << keymap.error();
  EXPECT_TRUE(keymap->layers.empty());
  EXPECT_TRUE(keymap->bindings.empty());

  auto written = client.set_layer_binding(3, 0, 1, 0x070004, 0);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "set layer binding failed: 1");
}

TEST(StudioClientTimeout, GivesUpAfterTwoSecondsOfClockTime) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  ZmkStudioEmulator keyboard;
  keyboard.push_fault(Fault{.kind = Fault::Kind::Silence});
  base::rt::ManualClock clock;
  auto client = StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock, keyboard.port_path());
  ASSERT_TRUE(client) << client.error();
  const auto start = clock.now();

  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Result<::zmk::core::GetDeviceInfoResponse>> result;
  std::thread worker([&] {
    auto r = client->get_device_info();
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  });
  ASSERT_TRUE(keyboard.wait_for_requests(1));
  // Time moves only here; the call ends once the clock is past its deadline, whenever
  // its reads (120 ms each) notice.
  std::unique_lock lock(mu);
  for (int i = 0; i < 20 && !result; ++i) {
    lock.unlock();
    clock.advance(500ms);
    lock.lock();
    cv.wait_for(lock, 300ms, [&] { return result.has_value(); });
  }
  lock.unlock();
  worker.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error(), "timeout waiting for ZMK Studio response");
  EXPECT_GE(clock.now() - start, 2s);
}

// A device that stops taking bytes ends the flush at its bound, and the call with it; a
// queue that empties ends it at once. (A socket whose peer does not read keeps its bytes
// queued as such a device does.)
TEST(SerialDrain, IsBoundedByTheCallsLimit) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const Bytes request(64, 0x42);
  ASSERT_EQ(::write(pair[0], request.data(), request.size()), 64);
  auto stuck = platform::serial::wait_until_sent(pair[0], 50ms);
  ASSERT_FALSE(stuck);
  EXPECT_THAT(stuck.error(), ::testing::MatchesRegex("[0-9]+ byte\\(s\\) still unsent after 50 ms"));
  std::uint8_t sink[64];
  ASSERT_EQ(::read(pair[1], sink, sizeof sink), 64);
  EXPECT_TRUE(platform::serial::wait_until_sent(pair[0], 60s));
  ::close(pair[0]);
  ::close(pair[1]);

  MURMEX_NEEDS_PTY_TERMIOS2();
  ZmkStudioEmulator keyboard;
  auto port = platform::serial::linux_serial_ports().open(keyboard.port_path(), {.baud_rate = 12500});
  ASSERT_TRUE(port);
  ASSERT_TRUE((*port)->write_all(request));
  EXPECT_TRUE((*port)->flush(60s));
}

// The environment for a child running as nobody: the sanitizers' options without their
// suppressions files, which live in the source tree (that nobody may not be allowed to
// read: a sanitizer that cannot read its file stops the program). The probe calls no
// library a suppression is for.
std::vector<std::string> environment_for_nobody() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text = *entry;
    for (const char* name : {"ASAN_OPTIONS=", "LSAN_OPTIONS=", "TSAN_OPTIONS=", "UBSAN_OPTIONS="}) {
      if (!text.starts_with(name)) continue;
      std::string kept = name;
      std::string_view options = std::string_view(text).substr(kept.size());
      bool first = true;
      while (!options.empty()) {
        const auto end = options.find_first_of(":, \t\n");
        const std::string_view option = options.substr(0, end);
        if (!option.empty() && !option.starts_with("suppressions=")) {
          if (!first) kept += ':';
          kept += option;
          first = false;
        }
        options = end == std::string_view::npos ? std::string_view{} : options.substr(end + 1);
      }
      text = kept;
    }
    env.push_back(std::move(text));
  }
  return env;
}

// What the client answers when the port is opened by the user nobody (the probe). The
// probe runs from a copy in a directory of its own that nobody can reach, wherever the
// build tree is.
void open_as_nobody(const std::string& path, std::string& error) {
  namespace fs = std::filesystem;
  std::string dir_template = "/tmp/murmex-busy-probe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  const fs::path dir = dir_template;
  const fs::path probe = dir / "serial_busy_probe";
  std::error_code ec;
  fs::copy_file(MURMEX_SERIAL_BUSY_PROBE, probe, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(probe.c_str(), 0755), 0);
  std::vector<std::string> env = environment_for_nobody();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execle("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", probe.c_str(),
             path.c_str(), static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[1024];
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  fs::remove_all(dir, ec);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << error;
}

TEST(StudioClientOpen, SecondOpenerGetsTheBusyMessage) {
  MURMEX_NEEDS_PTY_TERMIOS2();
  ZmkStudioEmulator keyboard;
  base::rt::RealClock clock;
  auto first = StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock, keyboard.port_path());
  ASSERT_TRUE(first) << first.error();

  std::string error;
  if (::geteuid() != 0) {
    auto second = StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock, keyboard.port_path());
    ASSERT_FALSE(second);
    error = second.error();
  } else {
    // Root passes the exclusive lock: the second opener runs as nobody.
    ASSERT_EQ(::chmod(keyboard.port_path().c_str(), 0666), 0);
    ASSERT_NO_FATAL_FAILURE(open_as_nobody(keyboard.port_path(), error));
  }
  EXPECT_EQ(error, "open ZMK Studio serial port " + keyboard.port_path() +
                       ": Device or resource busy. The port is already open in another process. Close ZMK Studio, "
                       "browser Web Serial tabs, serial monitors, and other Murmex instances, then reconnect the "
                       "keyboard and try again.");

  // A port the user may not open names the group that may.
  const std::string locked = ::testing::TempDir() + "murmex-locked-port-" + std::to_string(::getpid());
  ASSERT_EQ(::close(::open(locked.c_str(), O_CREAT | O_WRONLY, 0)), 0);
  std::string denied;
  if (::geteuid() != 0) {
    denied = StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock, locked).error();
  } else {
    ASSERT_NO_FATAL_FAILURE(open_as_nobody(locked, denied));
  }
  // The group is the one owning the node (dialout on most distributions, uucp on Arch).
  struct stat st {};
  ASSERT_EQ(::stat(locked.c_str(), &st), 0);
  const ::group* owner = ::getgrgid(st.st_gid);
  ASSERT_NE(owner, nullptr);
  const std::string group = owner->gr_name;
  ::unlink(locked.c_str());
  EXPECT_EQ(denied, "open ZMK Studio serial port " + locked + ": Permission denied. Linux lets only members of the " +
                        group + " group open this port; join it (sudo usermod -aG " + group +
                        " \"$USER\") and log in again, or install the udev rules from the README.");
  EXPECT_FALSE(murmex_keyboard::qv71640::audio::is_transient_connection_diagnostic(denied));

  auto missing = StudioRpcClient::open_port(platform::serial::linux_serial_ports(), clock, "/dev/murmex-no-such-port");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open ZMK Studio serial port /dev/murmex-no-such-port: No such file or directory");
}

// A sysfs tree with one USB ACM port (1d50:615e) and one platform port without USB.
class SerialListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root = fs::temp_directory_path() / ("murmex-sysfs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    const fs::path usb = root / "sys/devices/pci0000:00/usb1/1-1";
    fs::create_directories(usb / "1-1:1.0");
    write(usb / "idVendor", "1d50\n");
    write(usb / "idProduct", "615e\n");
    write(usb / "serial", "ABC123\n");
    write(usb / "manufacturer", "ZMK Project\n");
    write(usb / "product", "Corne\n");
    const fs::path serial8250 = root / "sys/devices/platform/serial8250/tty/ttyS0";
    fs::create_directories(serial8250);
    fs::create_directories(root / "sys/class/tty/ttyACM0");
    fs::create_directories(root / "sys/class/tty/ttyS0");
    fs::create_directories(root / "sys/class/tty/tty1");  // a virtual terminal: no device
    fs::create_directory_symlink("../../../devices/pci0000:00/usb1/1-1/1-1:1.0", root / "sys/class/tty/ttyACM0/device");
    fs::create_directory_symlink("../../../devices/platform/serial8250/tty/ttyS0", root / "sys/class/tty/ttyS0/device");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  static void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

  std::filesystem::path root;
};

TEST_F(SerialListingTest, ListsPortsWithTheirUsbIdentity) {
  auto ports = platform::serial::make_linux_serial_ports(root / "sys", "/dev");
  auto listed = list_serial_ports(*ports);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_THAT(*listed, ElementsAre(KeyboardSerialPort{.port_name = "/dev/ttyACM0",
                                                      .serial_number = "ABC123",
                                                      .manufacturer = "ZMK Project",
                                                      .product = "Corne",
                                                      .vendor_id = 0x1D50,
                                                      .product_id = 0x615E},
                                   KeyboardSerialPort{.port_name = "/dev/ttyS0"}));

  base::rt::RealClock clock;
  auto none = StudioRpcClient::open_usb(*ports, clock, 0x1234, 0x0001);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No ZMK Studio USB CDC serial port found for 1234:0001");

  auto broken = platform::serial::make_linux_serial_ports(root / "nowhere", "/dev");
  auto failed = list_serial_ports(*broken);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error(), ::testing::StartsWith("list serial ports: "));
}

}  // namespace
}  // namespace murmex_keyboard::zmk_studio
