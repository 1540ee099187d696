// The firmware update commands: the information command (download and check, no lock,
// no events) and the single-flight upgrade (download, confirmation, probe and DFU on
// the blocking pool, progress events).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include <functional>
#include <utility>

#include <fmt/core.h>

#include "app_lib/ipc/command_table.h"
#include "app_lib/qv71640_firmware_update/firmware_update.h"
#include "app_lib/settings_store.h"
#include "base/log.h"
#include "base/runtime/mutex.h"
#include "base/runtime/runtime.h"
#include "murmex_keyboard/qv71640_firmware/dfu.h"
#include "platform/hid.h"

namespace app_lib::qv71640_firmware_update {
namespace {

namespace dfu = murmex_keyboard::qv71640_firmware;

constexpr base::log::Target kFirmwareModuleLog{"app_lib::qv71640_firmware_update"};

// Held while an upgrade runs.
base::rt::AsyncMutex& update_lock() {
  static base::rt::AsyncMutex lock;
  return lock;
}

struct FirmwareUpdateState {
  FirmwareUpdateOptions options;
};

struct UpgradeArgs {
  std::string expected_sha256;
  bool confirm_recovery = false;
};
constexpr auto json_record(base::json::Tag<UpgradeArgs>) {
  using namespace base::json;
  return record<UpgradeArgs>("UpgradeArgs", field("expectedSha256", &UpgradeArgs::expected_sha256),
                             field("confirmRecovery", &UpgradeArgs::confirm_recovery).defaulted());
}

// The bootloader the keyboard's last update entered, as saved under kKeyboardBootloaderSetting.
struct SavedBootloader {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
};
constexpr auto json_record(base::json::Tag<SavedBootloader>) {
  using namespace base::json;
  return record<SavedBootloader>("SavedBootloader", field("vendorId", &SavedBootloader::vendor_id),
                                 field("productId", &SavedBootloader::product_id),
                                 field("serialNumber", &SavedBootloader::serial_number));
}

std::optional<dfu::BootloaderIdentity> keyboard_bootloader(const AppHandle& app) {
  auto saved = settings_store::load_config_value<SavedBootloader>(app, kKeyboardBootloaderSetting);
  if (!saved) return std::nullopt;
  return dfu::BootloaderIdentity{saved->vendor_id, saved->product_id, saved->serial_number};
}

dfu::DfuEnvironment dfu_environment(const AppHandle& app, const FirmwareUpdateOptions& options) {
  return {options.hid_host != nullptr ? options.hid_host : &platform::hidapi_host(),
          options.device_clock != nullptr ? options.device_clock : &app.runtime().clock()};
}

// Jobs for the blocking pool, built outside the coroutines (g++ 12 must not see a
// coroutine's parameters captured by a lambda).
std::function<base::Result<Qv71640FirmwareImage>()> download_job(AppHandle app, FirmwareConfig config,
                                                                 DownloadOptions options) {
  return [app = std::move(app), config = std::move(config), options] {
    return download_and_parse_firmware(config, vendor_key_setting(app), options);
  };
}

std::function<base::Result<dfu::Qv71640FirmwareDevice>()> probe_job(dfu::DfuEnvironment env, FirmwareConfig config,
                                                                    std::optional<dfu::BootloaderIdentity> own) {
  return [env, config = std::move(config), own = std::move(own)] {
    return dfu::probe_qv71640_firmware_device(env, config.vendor_id, config.product_id, own);
  };
}

std::function<base::Result<dfu::Qv71640FirmwareDevice>()> upgrade_job(AppHandle app, dfu::DfuEnvironment env,
                                                                      FirmwareConfig config,
                                                                      std::shared_ptr<Qv71640FirmwareImage> image,
                                                                      dfu::RecoveryConsent recovery) {
  return [app = std::move(app), env, config = std::move(config), image = std::move(image),
          recovery = std::move(recovery)] {
    const dfu::ProgressSink sink = [&app](std::string_view phase, std::uint8_t percent) {
      emit_progress(app, phase, percent);
    };
    dfu::UpgradeOptions options;
    options.recovery = recovery;
    // Saved before the erase: an update cut after it can only be recovered from this one.
    options.bootloader_entered = [&app](const dfu::BootloaderIdentity& entered) {
      if (auto saved = settings_store::save_config_value(
              app, kKeyboardBootloaderSetting,
              SavedBootloader{entered.vendor_id, entered.product_id, entered.serial_number});
          !saved) {
        kFirmwareModuleLog.warn("[QV71640Firmware] could not save the keyboard's bootloader: {}", saved.error());
      }
    };
    return dfu::upgrade_qv71640_firmware(env, config.vendor_id, config.product_id, std::move(*image), sink, options);
  };
}

template <class T>
boost::asio::awaitable<base::Result<T>> on_blocking_pool(base::rt::Runtime& runtime,
                                                         std::function<base::Result<T>()> job,
                                                         std::string_view failed_task) {
  auto handle = runtime.spawn_blocking_handle(std::move(job));
  auto outcome = co_await handle.join();
  if (!outcome) co_return base::fail(fmt::format("{}: {}", failed_task, outcome.error().message));
  co_return std::move(*outcome);
}

boost::asio::awaitable<base::Result<Qv71640FirmwareUpdateInfo>> get_info(AppHandle app) {
  // Held across the waits below: the application may let go of its state meanwhile.
  const auto state = app.state_ptr<FirmwareUpdateState>();
  const auto& options = state->options;
  auto config = load_config(options.config_json);
  if (!config) co_return std::unexpected(std::move(config.error()));
  std::string host(config->url.host());
  auto image = co_await on_blocking_pool(app.runtime(), download_job(app, *config, options.download),
                                         "QV71640 firmware download task failed");
  if (!image) co_return std::unexpected(std::move(image.error()));
  co_return config->info(std::move(host), *image);
}

boost::asio::awaitable<base::Result<Qv71640FirmwareUpgradeResult>> upgrade(AppHandle app, std::string expected,
                                                                           bool confirm_recovery) {
  auto guard = update_lock().try_lock();
  if (!guard) co_return base::fail("an QV71640 firmware upgrade is already running");
  const auto state = app.state_ptr<FirmwareUpdateState>();
  const auto& options = state->options;
  auto config = load_config(options.config_json);
  if (!config) co_return std::unexpected(std::move(config.error()));

  emit_progress(app, "downloading", 2);
  auto image = co_await on_blocking_pool(app.runtime(), download_job(app, *config, options.download),
                                         "QV71640 firmware download task failed");
  if (!image) co_return std::unexpected(std::move(image.error()));

  emit_progress(app, "validating", 4);
  if (auto confirmed = validate_confirmed_image(expected, *image); !confirmed) {
    co_return std::unexpected(std::move(confirmed.error()));
  }
  Qv71640FirmwareUpgradeResult result{image->version_text(), {}, image->size, image->sha256};

  emit_progress(app, "matching_device", 5);
  const auto env = dfu_environment(app, options);
  const dfu::RecoveryConsent recovery{keyboard_bootloader(app), confirm_recovery};
  auto probed = co_await on_blocking_pool(app.runtime(), probe_job(env, *config, recovery.keyboard_bootloader),
                                          "QV71640 device probe task failed");
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  // A keyboard waiting in its bootloader after an interrupted update has no version to
  // report, and is written to only once the user confirmed the recovery.
  if (probed->in_bootloader && !confirm_recovery) co_return base::fail(std::string(dfu::kRecoveryNeedsConfirmation));
  result.previous_device_version = probed->in_bootloader ? "bootloader" : probed->version.text();

  auto upgraded = co_await on_blocking_pool(
      app.runtime(),
      upgrade_job(app, env, *config, std::make_shared<Qv71640FirmwareImage>(std::move(*image)), recovery),
      "QV71640 firmware upgrade task failed");
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  co_return result;
}

}  // namespace

void register_qv71640_firmware_update_module(AppOptions& options, FirmwareUpdateOptions module) {
  options.modules.emplace_back([module = std::move(module)](const AppHandle& app) {
    (void)app.manage(std::make_shared<FirmwareUpdateState>(FirmwareUpdateState{module}));
    auto& table = app.state<ipc::CommandTable>();
    table.add_async<ipc::NoArgs>("get_qv71640_firmware_update_info",
                                 [](ipc::CommandContext context, ipc::NoArgs) { return get_info(context.app); });
    table.add_async<UpgradeArgs>("upgrade_qv71640_firmware_from_config", [](ipc::CommandContext context, UpgradeArgs args) {
      return upgrade(context.app, std::move(args.expected_sha256), args.confirm_recovery);
    });
  });
}

}  // namespace app_lib::qv71640_firmware_update
