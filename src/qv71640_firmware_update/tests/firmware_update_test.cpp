// The firmware update through the command table of a started application: images from
// the fixture tool served over TLS by a scripted server, the emulated keyboard and its
// bootloader on a manual clock, the progress events, the single-flight rule, the
// download bounds, the configuration and the confirmation texts.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/qv71640_firmware_update/firmware_update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include "app_lib/settings_store.h"
#include "base/http/testing/scripted_server.h"
#include "base/http/testing/test_pki.h"
#include "base/log/testing/capture_sink.h"
#include "base/runtime/clock.h"
#include "murmex_keyboard/qv71640/hid/client.h"
#include "murmex_keyboard/qv71640_firmware/dfu.h"
#include "murmex_keyboard/testing/qv71640_dfu_emulator.h"
#include "murmex_keyboard/testing/qv71640_emulator.h"
#include "murmex_keyboard/testing/qv71640_firmware_fixture.h"
#include "platform/fake/hid.h"
#include "../../tests/app_fixture.h"

namespace app_lib::qv71640_firmware_update {
namespace {

using namespace std::chrono_literals;
using base::http::testing::Reply;
using base::http::testing::ScriptedServer;
using murmex_keyboard::testing::FirmwareFixture;
using murmex_keyboard::testing::FirmwareImageLayout;
using murmex_keyboard::testing::Qv71640DfuEmulator;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kPath = "/releases/QV71640_latest.bin";

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string as_body(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string config_for(std::string_view url) {
  return fmt::format(R"({{"sourceUrl":" {} ","vendorId":10473,"productId":12951}})", url);
}

// Moves the manual clock whenever something waits on it, unless paused.
class ClockPump {
 public:
  explicit ClockPump(base::rt::ManualClock& clock)
      : thread_([this, &clock](std::stop_token stop) {
          while (!stop.stop_requested()) {
            if (!paused_ && clock.pending() > 0) {
              clock.advance(5ms);
            } else {
              std::this_thread::yield();
            }
          }
        }) {}
  void pause(bool paused) { paused_ = paused; }

 private:
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

class FirmwareUpdateTest : public app_lib::testing::AppTest {
 protected:
  void SetUp() override {
    auto pki = base::http::testing::make_test_pki();
    ASSERT_TRUE(pki) << pki.error();
    const auto ca_file = home.dir / "ca.pem";
    ASSERT_TRUE(base::http::testing::write_text_file(ca_file, pki->ca.cert_pem));
    // Each test case runs in a process of its own; the download client reads this.
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    auto server = ScriptedServer::start(base::http::testing::ServerTls{pki->server.cert_pem, pki->server.key_pem});
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);

    keyboard_ = std::make_unique<Qv71640DfuEmulator>(clock_, hid_, script());
    keyboard_->attach();
    AppOptions options;
    FirmwareUpdateOptions module;
    module.config_json = config_for(server_->url(kPath));
    module.hid_host = &keyboard_->host();
    module.device_clock = &clock_;
    // The stalled download of the bounds table fails on this bound, which must also come
    // well after the answer's head: a loaded machine was seen to need nearly 2 s to reach
    // it (the connection, the TLS handshake and the request), so 1.5 s could fire first.
    module.download.total_timeout = 10s;
    register_qv71640_firmware_update_module(options, std::move(module));
    start(std::move(options));
    ASSERT_TRUE(settings_store::save_config_value(handle(), kVendorKeySetting, upper(fixture().key_hash_hex())));
  }
  void TearDown() override { EXPECT_THAT(keyboard_->violations(), ::testing::IsEmpty()); }

  static const FirmwareFixture& fixture() { return FirmwareFixture::instance(); }
  virtual murmex_keyboard::testing::DfuScript script() const { return {}; }

  std::future<ipc::CommandReply> dispatch(std::string_view name, const base::json::Value& args) {
    auto promise = std::make_shared<std::promise<ipc::CommandReply>>();
    auto future = promise->get_future();
    app->commands().dispatch(handle(), name, "main", args,
                             [promise](ipc::CommandReply reply) { promise->set_value(std::move(reply)); });
    return future;
  }

  std::vector<std::pair<std::string, int>> progress_events() const {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& e : emitted(kProgressEvent)) {
      auto payload = base::json::parse(e.payload).value();
      out.emplace_back(payload["phase"].get<std::string>(), payload["progress"].get<int>());
    }
    return out;
  }

  base::rt::ManualClock clock_;
  platform::fake::FakeHidHost hid_;
  std::unique_ptr<Qv71640DfuEmulator> keyboard_;
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(FirmwareUpdateTest, InformationThenConfirmedUpgradeUpdatesTheKeyboard) {
  FirmwareImageLayout layout;
  layout.image_size = 3000;
  const Bytes image = fixture().build(layout);
  const std::string sha = FirmwareFixture::sha256_hex(image);
  for (int i = 0; i < 3; ++i) server_->add_reply(Reply::response(200, as_body(image)));

  auto info = invoke("get_qv71640_firmware_update_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(base::json::write(*info),
            fmt::format(R"({{"firmwareVersion":"1.2.3+45","size":{},"sha256":"{}","sourceHost":"127.0.0.1",)"
                        R"("vendorId":10473,"productId":12951}})",
                        image.size(), sha));
  EXPECT_TRUE(progress_events().empty());

  // The upgrade stops at its first wait on the clock (the pause after the reset).
  ClockPump pump(clock_);
  pump.pause(true);
  auto upgrade = dispatch("upgrade_qv71640_firmware_from_config", {{"expectedSha256", "  " + upper(sha) + "\t"}});
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (clock_.pending() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  ASSERT_GT(clock_.pending(), 0u);

  auto second = invoke("upgrade_qv71640_firmware_from_config", R"({"expectedSha256":")" + sha + R"("})");
  EXPECT_EQ(second.error(), "an QV71640 firmware upgrade is already running");
  murmex_keyboard::testing::Qv71640Emulator command_interface(clock_);
  command_interface.attach(hid_);
  auto client = murmex_keyboard::qv71640::hid::Qv71640HidClient::open_path(
      hid_, clock_, murmex_keyboard::testing::Qv71640Emulator::kDefaultPath);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->read_battery_status().error(), "QV71640 firmware update is in progress");
  EXPECT_TRUE(command_interface.requests().empty());
  // The information command takes no lock.
  EXPECT_TRUE(invoke("get_qv71640_firmware_update_info"));

  pump.pause(false);
  auto result = upgrade.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(base::json::write(*result),
            fmt::format(R"({{"firmwareVersion":"1.2.3+45","previousDeviceVersion":"1.1.0+9","size":{},"sha256":"{}"}})",
                        image.size(), sha));
  EXPECT_EQ(keyboard_->received(), image);
  EXPECT_TRUE(keyboard_->rebooted());
  EXPECT_TRUE(client->read_battery_status());

  const auto events = progress_events();
  ASSERT_FALSE(events.empty());
  std::vector<std::pair<std::string, int>> phases;
  for (const auto& e : events) {
    if (e.first != "transferring") phases.push_back(e);
  }
  const std::vector<std::pair<std::string, int>> expected = {
      {"downloading", 2},   {"validating", 4},       {"matching_device", 5},      {"device_matched", 5},
      {"entering_bootloader", 8}, {"bootloader_connected", 12}, {"checking_version", 15}, {"erasing", 18},
      {"verifying", 94},    {"rebooting", 98},       {"complete", 100}};
  EXPECT_EQ(phases, expected);
  const auto reports = static_cast<std::size_t>((image.size() + 61) / 62);
  EXPECT_EQ(events.size(), expected.size() + reports);  // "transferring" after every report
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GE(events[i].second, events[i - 1].second) << i;
  EXPECT_EQ(server_->requests().size(), 3u);
}

// The keyboard answers a newer build after the first version request.
class FirmwareUpdateChangedKeyboardTest : public FirmwareUpdateTest {
 protected:
  murmex_keyboard::testing::DfuScript script() const override {
    murmex_keyboard::testing::DfuScript changed;
    changed.build_after_first_version = 10;
    return changed;
  }
};

TEST_F(FirmwareUpdateChangedKeyboardTest, ThePreviousVersionIsTheOneTheProbeMatched) {
  const Bytes image = fixture().build(FirmwareImageLayout{});
  server_->add_reply(Reply::response(200, as_body(image)));
  ClockPump pump(clock_);
  auto result = invoke("upgrade_qv71640_firmware_from_config",
                       R"({"expectedSha256":")" + FirmwareFixture::sha256_hex(image) + R"("})");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["previousDeviceVersion"], "1.1.0+9");
  EXPECT_EQ(keyboard_->received(), image);
}

// The cable is pulled during the transfer, after the erase.
class FirmwareUpdateCutTest : public FirmwareUpdateTest {
 protected:
  murmex_keyboard::testing::DfuScript script() const override {
    murmex_keyboard::testing::DfuScript cut;
    cut.cut_after_data_reports = 3;
    cut.bootloader_serial = "PAN-0042";
    return cut;
  }
};

// The update keeps the bootloader the keyboard entered; the keyboard left there is
// recovered only from that one and only once the user confirms it.
TEST_F(FirmwareUpdateCutTest, AKeyboardLeftInItsBootloaderIsRecoveredOnlyOnceConfirmed) {
  const Bytes image = fixture().build(FirmwareImageLayout{});
  const std::string args = R"({"expectedSha256":")" + FirmwareFixture::sha256_hex(image) + R"(")";
  for (int i = 0; i < 4; ++i) server_->add_reply(Reply::response(200, as_body(image)));
  ClockPump pump(clock_);
  ASSERT_FALSE(invoke("upgrade_qv71640_firmware_from_config", args + "}"));
  EXPECT_EQ(base::json::write(*settings_store::load_config_json(handle(), kKeyboardBootloaderSetting)),
            R"({"vendorId":14000,"productId":3568,"serialNumber":"PAN-0042"})");
  keyboard_->reconnect();
  const auto written = keyboard_->bootloader_commands().size();

  auto asked = invoke("upgrade_qv71640_firmware_from_config", args + R"(,"confirmRecovery":false})");
  ASSERT_FALSE(asked) << "recovered unconfirmed";
  EXPECT_EQ(asked.error(), murmex_keyboard::qv71640_firmware::kRecoveryNeedsConfirmation);
  auto unsaid = invoke("upgrade_qv71640_firmware_from_config", args + "}");
  ASSERT_FALSE(unsaid) << "recovered unconfirmed";
  EXPECT_EQ(unsaid.error(), murmex_keyboard::qv71640_firmware::kRecoveryNeedsConfirmation);
  // The probe's handshake is all the bootloader got.
  const auto commands = keyboard_->bootloader_commands();
  EXPECT_TRUE(std::all_of(commands.begin() + static_cast<std::ptrdiff_t>(written), commands.end(),
                          [](std::uint8_t c) { return c == 0x55; }));
  EXPECT_TRUE(keyboard_->received().empty());

  auto recovered = invoke("upgrade_qv71640_firmware_from_config", args + R"(,"confirmRecovery":true})");
  ASSERT_TRUE(recovered) << recovered.error();
  EXPECT_EQ((*recovered)["previousDeviceVersion"], "bootloader");
  EXPECT_EQ(keyboard_->received(), image);
  EXPECT_TRUE(keyboard_->rebooted());
}

TEST_F(FirmwareUpdateTest, AFailedUpgradeLeavesTheKeyboardAloneAndReleasesTheLock) {
  const Bytes image = fixture().build(FirmwareImageLayout{});
  server_->add_reply(Reply::response(200, as_body(image)));
  server_->add_reply(Reply::response(200, as_body(image)));
  const std::string other(64, 'a');
  auto changed = invoke("upgrade_qv71640_firmware_from_config", R"({"expectedSha256":")" + other + R"("})");
  EXPECT_EQ(changed.error(),
            "QV71640 latest firmware changed after confirmation; refresh Settings and confirm the new image");
  const std::vector<std::pair<std::string, int>> before = {{"downloading", 2}, {"validating", 4}};
  EXPECT_EQ(progress_events(), before);
  EXPECT_TRUE(keyboard_->application_commands().empty());
  auto invalid = invoke("upgrade_qv71640_firmware_from_config", R"({"expectedSha256":"abc"})");
  EXPECT_EQ(invalid.error(), "confirmed QV71640 firmware SHA-256 is invalid; refresh Settings");
  // A missing argument is the command layer's decode error; the body never runs.
  auto missing = invoke("upgrade_qv71640_firmware_from_config", "{}");
  EXPECT_EQ(missing.error(), "missing field `expectedSha256`");
}

TEST_F(FirmwareUpdateTest, DownloadBoundsRedirectsAndFailuresTable) {
  FirmwareImageLayout exact;
  exact.file_size = kMaxFirmwareBytes;
  const Bytes two_mib = fixture().build(exact);
  ASSERT_EQ(two_mib.size(), kMaxFirmwareBytes);
  const std::string over(kMaxFirmwareBytes + 1, 'x');
  const std::string kLimit = "QV71640 firmware response exceeds the 2 MiB limit";
  auto chunked = [](const std::string& body) {
    Reply reply = Reply::head(200);
    for (std::size_t at = 0; at < body.size(); at += 65536) reply.chunk(body.substr(at, 65536));
    reply.end_chunks();
    return reply;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: accepted, the image is exactly 2 MiB
    bool prefix = false;
  };
  std::vector<Case> cases;
  cases.push_back({"no length, 2 MiB + 1", chunked(over), kLimit});
  cases.push_back({"declared 2 MiB + 1", Reply::response(200, over), kLimit});
  cases.push_back({"no length, exactly 2 MiB", chunked(as_body(two_mib)), ""});
  cases.push_back({"declared exactly 2 MiB", Reply::response(200, as_body(two_mib)), ""});
  cases.push_back({"a 302 is not followed",
                   Reply::response(302, "moved", {{"Location", server_->url("/elsewhere/QV71640_latest.bin")}}),
                   "firmware file is shorter than the MCUboot header"});
  cases.push_back({"404", Reply::response(404, "not here"), "download QV71640 firmware: server answered HTTP 404"});
  cases.push_back({"503", Reply::response(503), "download QV71640 firmware: server answered HTTP 503"});
  cases.push_back({"a stall after the first bytes", Reply::head(200).chunk("\x3d\xb8\xf3\x96").stall(),
                   "read QV71640 firmware response: ", true});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t requests_before = server_->requests().size();
    server_->add_reply(std::move(c.reply));
    auto info = invoke("get_qv71640_firmware_update_info");
    if (c.error.empty()) {
      ASSERT_TRUE(info) << info.error();
      EXPECT_EQ((*info)["size"], kMaxFirmwareBytes);
    } else if (c.prefix) {
      ASSERT_FALSE(info);
      EXPECT_THAT(info.error(), ::testing::StartsWith(c.error));
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error(), c.error);
    }
    const auto requests = server_->requests();
    ASSERT_EQ(requests.size(), requests_before + 1);  // a redirect's target is never asked for
    EXPECT_EQ(requests.back().target, kPath);
    EXPECT_EQ(requests.back().method, "GET");
  }
}

TEST_F(FirmwareUpdateTest, EveryImageIsRefusedUntilTheKeySettingIsFilled) {
  const Bytes image = fixture().build(FirmwareImageLayout{});
  const std::string kMissing =
      "the QV71640 firmware vendor key is not configured: set qv71640_firmware_vendor_key_sha256 in the settings to "
      "the SHA-256 of the maker's firmware signing key";
  const std::string kInvalid =
      "the QV71640 firmware vendor key setting qv71640_firmware_vendor_key_sha256 is not a SHA-256 (64 hexadecimal "
      "digits)";
  const std::string kOther = std::string(64, 'a');  // another maker's key
  for (const auto& [setting, error] : std::vector<std::pair<std::string, std::string>>{
           {"", kMissing}, {" \t", kMissing}, {"not a key", kInvalid}, {"0123", kInvalid},
           {kOther, "firmware signing key does not match the QV71640 vendor key"}}) {
    SCOPED_TRACE(setting);
    ASSERT_TRUE(settings_store::save_config_value(handle(), kVendorKeySetting, setting));
    const auto requests = server_->requests().size();
    if (setting == kOther) server_->add_reply(Reply::response(200, as_body(image)));
    EXPECT_EQ(invoke("get_qv71640_firmware_update_info").error(), error);
    // Only a key that can be checked against is worth the download.
    EXPECT_EQ(server_->requests().size(), requests + (setting == kOther ? 1 : 0));
  }
  ASSERT_TRUE(settings_store::remove_config_value(handle(), kVendorKeySetting));
  EXPECT_EQ(invoke("get_qv71640_firmware_update_info").error(), kMissing);
  ASSERT_TRUE(settings_store::save_config_value(handle(), kVendorKeySetting, fixture().key_hash_hex()));
  server_->add_reply(Reply::response(200, as_body(image)));
  EXPECT_TRUE(invoke("get_qv71640_firmware_update_info"));
}

TEST_F(FirmwareUpdateTest, ProgressIsCappedAndAFailedEmitOnlyLogs) {
  base::log::testing::CaptureSink logs;
  emit_progress(handle(), "complete", 250);
  EXPECT_EQ(progress_events(), (std::vector<std::pair<std::string, int>>{{"complete", 100}}));
  windows->fail_emits("window gone");
  emit_progress(handle(), "erasing", 18);
  bool warned = false;
  for (const auto& line : logs.lines()) {
    warned = warned || line.message.starts_with("[QV71640Firmware] failed to emit progress event: ");
  }
  EXPECT_TRUE(warned);
}

TEST(FirmwareConfig, LoadConfigTable) {
  struct Case {
    const char* name;
    std::string json;
    std::string error;  // empty: loads
  };
  const std::string good_url = "https://storage.example.com/releases/QV71640_latest.bin";
  const std::vector<Case> cases = {
      {"good, URL trimmed", config_for(good_url), ""},
      {"not JSON", "{", "invalid QV71640 firmware config: "},
      {"duplicate key",
       R"({"sourceUrl":"https://a.example/x","sourceUrl":"https://b.example/x","vendorId":10473,"productId":12951})",
       "invalid QV71640 firmware config: duplicate field `sourceUrl`"},
      {"missing key", R"({"sourceUrl":"https://a.example/x","vendorId":10473})",
       "invalid QV71640 firmware config: missing field `productId`"},
      {"vendor id beyond 16 bits", R"({"sourceUrl":"https://a.example/x","vendorId":70000,"productId":12951})",
       "invalid QV71640 firmware config: "},
      {"another keyboard", R"({"sourceUrl":"https://a.example/x","vendorId":10473,"productId":1})",
       "QV71640 firmware target must be 28e9:3297"},
      {"not a URL", config_for("no url here"), "QV71640 firmware sourceUrl is not a valid URL"},
      {"plain HTTP", config_for("http://storage.example.com/releases/QV71640_latest.bin"),
       "QV71640 firmware sourceUrl must use HTTPS, except localhost in debug builds"},
      {"plain HTTP on localhost", config_for("http://localhost:8080/releases/QV71640_latest.bin"),
       "QV71640 firmware sourceUrl must use HTTPS, except localhost in debug builds"},
      {"credentials", config_for("https://user:secret@storage.example.com/x"),
       "QV71640 firmware sourceUrl must not contain credentials"},
      {"user name only", config_for("https://user@storage.example.com/x"),
       "QV71640 firmware sourceUrl must not contain credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = load_config(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->source_url, good_url);
      EXPECT_EQ(config->url.host(), "storage.example.com");
      EXPECT_EQ(config->vendor_id, 0x28E9);
      EXPECT_EQ(config->product_id, 0x3297);
    } else {
      ASSERT_FALSE(config);
      EXPECT_THAT(config.error(), ::testing::StartsWith(c.error));
    }
  }
  // The build's own configuration loads; unconfigured, it names a reserved .invalid host.
  auto compiled = load_config(compiled_config_json());
  ASSERT_TRUE(compiled) << compiled.error();
  EXPECT_THAT(compiled->source_url, ::testing::EndsWith("/releases/QV71640_latest.bin"));
}

TEST(FirmwareConfirmation, ConfirmedShaTable) {
  Qv71640FirmwareImage image;
  image.sha256 = FirmwareFixture::sha256_hex(Bytes{1, 2, 3});
  const std::string kInvalid = "confirmed QV71640 firmware SHA-256 is invalid; refresh Settings";
  const std::string kChanged =
      "QV71640 latest firmware changed after confirmation; refresh Settings and confirm the new image";
  struct Case {
    const char* name;
    std::string expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"exact", image.sha256, ""},
      {"upper case with spaces", " \n" + upper(image.sha256) + "  ", ""},
      {"63 digits", image.sha256.substr(1), kInvalid},
      {"65 digits", image.sha256 + "0", kInvalid},
      {"a non-hex character", "z" + image.sha256.substr(1), kInvalid},
      {"empty", "", kInvalid},
      {"another image", std::string(64, '0'), kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_confirmed_image(c.expected, image);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace app_lib::qv71640_firmware_update
