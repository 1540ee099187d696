// Input device linkage: validation, the monitor thread and its event handler, the three
// commands and the restore after the floater is ready.
#include "app_lib/input_device_linkage/linkage.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "app_lib/floater/floater.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/ipc/events.h"
#include "app_lib/run.h"
#include "app_lib/settings_store.h"
#include "app_lib/shortcut_core/registry.h"
#include "base/log.h"
#include "base/text.h"
#include "murmex_keyboard/input/monitor.h"

namespace app_lib::input_device_linkage {
namespace {

constexpr base::log::Target kLinkageLog{"app_lib::input_device_linkage"};

namespace input = murmex_keyboard::input;

struct SetArgs {
  InputDeviceLinkageConfig config;
};
constexpr auto json_record(base::json::Tag<SetArgs>) {
  using namespace base::json;
  return record<SetArgs>("SetArgs", field("config", &SetArgs::config));
}

InputDeviceLinkageStatus disabled_status() { return {}; }

input::KeyboardInputMonitorOptions monitor_options(const InputDeviceIdentity& device) {
  input::KeyboardInputDevice d;
  d.transport = device.transport;
  d.product = device.product;
  d.serial_number = device.serial_number;
  d.physical_device_id = device.physical_device_id;
  d.diagnostic_path = device.diagnostic_path;
  d.vendor_id = device.vendor_id;
  d.product_id = device.product_id;
  return {d, kMonitorRunTime, kMonitorInterval};
}

// Everything the monitor thread owns.
struct MonitorJob {
  AppHandle app;
  std::shared_ptr<LinkageStatusCell> status;
  std::shared_ptr<platform::HidInputMonitoring> hid;
  std::shared_ptr<std::atomic<bool>> stop;
  std::string profile_id;
  std::string device_id;
  input::KeyboardInputMonitorOptions options;
  InputDeviceLinkageConfig config;
};

void handle_device_event(const MonitorJob& job, const input::DeviceInputEvent& event) {
  if (job.stop->load(std::memory_order_acquire) || event.event.repeat || !event.event.pressed) return;
  const auto link = std::find_if(job.config.links.begin(), job.config.links.end(),
                                 [&](const InputDeviceLink& l) { return l.slot_id == event.control; });
  if (link == job.config.links.end()) return;
  // The application may be gone while the flag is being set at its exit.
  if (!job.app.try_state<shortcut::ShortcutRuntime>()) return;
  shortcut::handle_shortcut_action_input(job.app, link->action, *event.event.pressed);
}

void run_monitor(const MonitorJob& job) {
  pthread_setname_np(pthread_self(), "murmex-input-de");
  // A monitor stopped before it got here (the linkage disabled or replaced) stores nothing.
  if (!emit_and_store_monitor_status(job.app, *job.status, *job.stop,
                                     {InputDeviceLinkagePhase::Active, job.profile_id, job.device_id, std::nullopt})) {
    return;
  }
  auto result = input::monitor_device_input_cancellable(
      *job.hid, job.options, *job.stop, [&](const input::DeviceInputEvent& event) { handle_device_event(job, event); });
  if (job.stop->load(std::memory_order_acquire) || result) return;
  kLinkageLog.warn("[InputDeviceLinkage] monitor stopped profile={} device={}: {}", job.profile_id, job.device_id,
            result.error());
  (void)emit_and_store_monitor_status(job.app, *job.status, *job.stop,
                                      {InputDeviceLinkagePhase::Error, job.profile_id, job.device_id, result.error()});
}

class LinkageRestore final : public floater::InputDeviceProfileLinkage {
 public:
  void restore_input_device_profile_linkage(const AppHandle& app) override {
    input_device_linkage::restore_input_device_profile_linkage(app);
  }
};

}  // namespace

InputDeviceLinkageState::InputDeviceLinkageState(std::shared_ptr<platform::HidInputMonitoring> hid)
    : hid_(std::move(hid)), status_(std::make_shared<LinkageStatusCell>()) {}

InputDeviceLinkageStatus InputDeviceLinkageState::status() const {
  std::lock_guard lock(status_->mu);
  return status_->status;
}

// Stopped monitor threads wait here for the reaper, which joins them one by one. The
// reaper holds this record too, so it may outlive the state (see the destructor).
struct InputDeviceLinkageState::Retired {
  std::mutex mu;
  std::condition_variable cv;
  std::condition_variable joined;  // told after each join
  std::deque<std::thread> queue;
  std::thread::id joining;  // the thread the reaper is joining now
  bool closing = false;
};

namespace {
void reap(const std::shared_ptr<InputDeviceLinkageState::Retired>& retired) {
  pthread_setname_np(pthread_self(), "murmex-input-rp");
  std::unique_lock lock(retired->mu);
  for (;;) {
    retired->cv.wait(lock, [&] { return retired->closing || !retired->queue.empty(); });
    if (retired->queue.empty()) return;
    std::thread thread = std::move(retired->queue.front());
    retired->queue.pop_front();
    retired->joining = thread.get_id();
    lock.unlock();
    thread.join();
    lock.lock();
    retired->joining = {};
    retired->joined.notify_all();
  }
}
}  // namespace

InputDeviceLinkageState::~InputDeviceLinkageState() {
  stop_monitor();
  std::thread reaper;
  bool reaper_joins_us = false;
  {
    std::lock_guard lock(monitor_mu_);
    reaper = std::move(reaper_);
  }
  if (retired_) {
    std::lock_guard lock(retired_->mu);
    retired_->closing = true;
    // The last handle of the application may go on a monitor thread itself: that thread
    // is not waited for, and a reaper already joining it is left to finish on its own.
    const auto self = std::this_thread::get_id();
    for (auto it = retired_->queue.begin(); it != retired_->queue.end();) {
      if (it->get_id() == self) {
        it->detach();
        it = retired_->queue.erase(it);
      } else {
        ++it;
      }
    }
    reaper_joins_us = retired_->joining == self;
    retired_->cv.notify_all();
  }
  if (!reaper.joinable()) return;
  if (reaper_joins_us) {
    reaper.detach();
  } else {
    reaper.join();  // at teardown: each stopped monitor ends within its slice
  }
}

void InputDeviceLinkageState::retire(std::vector<std::thread> threads) {
  threads.erase(std::remove_if(threads.begin(), threads.end(), [](const std::thread& t) { return !t.joinable(); }),
                threads.end());
  if (threads.empty()) return;
  std::lock_guard lock(monitor_mu_);
  if (!reaper_.joinable()) {
    retired_ = std::make_shared<Retired>();
    try {
      reaper_ = std::thread([retired = retired_] { reap(retired); });
    } catch (const std::system_error& e) {
      // No thread for the reaper: the stopped monitors end on their own.
      kLinkageLog.warn("[InputDeviceLinkage] cannot start the monitor reaper: {}", e.code().message());
      retired_.reset();
      for (auto& thread : threads) thread.detach();
      return;
    }
  }
  std::lock_guard queued(retired_->mu);
  for (auto& thread : threads) retired_->queue.push_back(std::move(thread));
  retired_->cv.notify_all();
}

void InputDeviceLinkageState::stop_monitor() {
  std::vector<std::thread> stopped;
  {
    std::lock_guard lock(monitor_mu_);
    if (monitor_stop_) monitor_stop_->store(true, std::memory_order_release);
    monitor_stop_.reset();
    stopped.swap(monitor_threads_);
  }
  retire(std::move(stopped));
}

std::shared_ptr<std::atomic<bool>> InputDeviceLinkageState::new_monitor_flag() {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> stopped;
  {
    std::lock_guard lock(monitor_mu_);
    if (monitor_stop_) monitor_stop_->store(true, std::memory_order_release);
    monitor_stop_ = flag;
    stopped.swap(monitor_threads_);
  }
  retire(std::move(stopped));
  return flag;
}

void InputDeviceLinkageState::adopt_monitor_thread(std::thread thread) {
  std::lock_guard lock(monitor_mu_);
  monitor_threads_.push_back(std::move(thread));
}

bool InputDeviceLinkageState::wait_stopped_monitors_joined(std::chrono::milliseconds bound) {
  std::shared_ptr<Retired> retired;
  {
    std::lock_guard lock(monitor_mu_);
    retired = retired_;
  }
  if (!retired) return true;
  std::unique_lock lock(retired->mu);
  return retired->joined.wait_for(lock, bound, [&] {
    return retired->queue.empty() && retired->joining == std::thread::id{};
  });
}

base::Result<InputDeviceLinkageConfig> normalize_and_validate(InputDeviceLinkageConfig config) {
  config.profile_id = std::string(base::text::trim(config.profile_id));
  config.device.device_id = std::string(base::text::trim(config.device.device_id));
  if (config.device.physical_device_id) {
    auto trimmed = std::string(base::text::trim(*config.device.physical_device_id));
    config.device.physical_device_id =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(std::move(trimmed));
  }
  if (config.profile_id.empty() || config.device.device_id.empty()) {
    return base::fail("input Device Profile linkage requires profile and device identity");
  }
  if (config.enabled && config.links.empty()) {
    return base::fail("enabled input Device Profile linkage requires at least one link");
  }
  for (auto& link : config.links) {
    link.slot_id = std::string(base::text::trim(link.slot_id));
    if (link.slot_id.empty()) return base::fail("input Device Profile link requires slot id");
    std::sort(link.triggers.begin(), link.triggers.end());
    link.triggers.erase(std::unique(link.triggers.begin(), link.triggers.end()), link.triggers.end());
    if (auto valid = shortcut::validate_shortcut_action_inner(link.action, false); !valid) {
      return std::unexpected(valid.error());
    }
  }
  return config;
}

void emit_and_store_status(const AppHandle& app, LinkageStatusCell& cell, InputDeviceLinkageStatus status) {
  std::lock_guard order(cell.emit_mu);
  {
    std::lock_guard lock(cell.mu);
    cell.status = status;
  }
  (void)ipc::emit(app, kStatusEvent, base::json::encode_value(status));
}

bool emit_and_store_monitor_status(const AppHandle& app, LinkageStatusCell& cell, const std::atomic<bool>& stop,
                                   InputDeviceLinkageStatus status) {
  std::lock_guard order(cell.emit_mu);
  {
    std::lock_guard lock(cell.mu);
    if (stop.load(std::memory_order_acquire)) return false;
    cell.status = status;
  }
  (void)ipc::emit(app, kStatusEvent, base::json::encode_value(status));
  return true;
}

base::Result<InputDeviceLinkageStatus> restart_monitor(const AppHandle& app, InputDeviceLinkageState& state,
                                                       const InputDeviceLinkageConfig& config) {
  state.stop_monitor();
  if (!config.enabled) {
    emit_and_store_status(app, *state.status_cell(), disabled_status());
    return disabled_status();
  }
  auto job = std::make_shared<MonitorJob>(MonitorJob{app, state.status_cell(), state.hid(), state.new_monitor_flag(),
                                                     config.profile_id, config.device.device_id,
                                                     monitor_options(config.device), config});
  const InputDeviceLinkageStatus starting{InputDeviceLinkagePhase::Starting, config.profile_id,
                                          config.device.device_id, std::nullopt};
  emit_and_store_status(app, *state.status_cell(), starting);
  try {
    state.adopt_monitor_thread(std::thread([job] { run_monitor(*job); }));
  } catch (const std::system_error& e) {
    return base::fail("start input Device Profile monitor", e.code().message());
  }
  return starting;
}

void restore_input_device_profile_linkage(const AppHandle& app) {
  auto saved = settings_store::load_config_value<InputDeviceLinkageConfig>(app, kLinkageKey);
  if (!saved) return;
  auto& state = app.state<InputDeviceLinkageState>();
  std::string error;
  if (auto normal = normalize_and_validate(std::move(*saved)); !normal) {
    error = normal.error();
  } else if (auto restarted = restart_monitor(app, state, *normal); !restarted) {
    error = restarted.error();
  } else {
    return;
  }
  kLinkageLog.warn("[InputDeviceLinkage] failed to restore saved linkage: {}", error);
  emit_and_store_status(app, *state.status_cell(), {InputDeviceLinkagePhase::Error, std::nullopt, std::nullopt, error});
}

InputDeviceLinkageResponse get_input_device_profile_linkage(const AppHandle& app) {
  return {settings_store::load_config_value<InputDeviceLinkageConfig>(app, kLinkageKey),
          app.state<InputDeviceLinkageState>().status()};
}

base::Result<InputDeviceLinkageStatus> set_input_device_profile_linkage(const AppHandle& app,
                                                                        InputDeviceLinkageConfig config) {
  auto normal = normalize_and_validate(std::move(config));
  if (!normal) return std::unexpected(normal.error());
  if (auto saved = settings_store::save_config_value(app, kLinkageKey, *normal); !saved) {
    return std::unexpected(saved.error());
  }
  return restart_monitor(app, app.state<InputDeviceLinkageState>(), *normal);
}

base::Result<InputDeviceLinkageStatus> disable_input_device_profile_linkage(const AppHandle& app) {
  auto& state = app.state<InputDeviceLinkageState>();
  state.stop_monitor();
  if (auto removed = settings_store::remove_config_value(app, kLinkageKey); !removed) {
    return std::unexpected(removed.error());
  }
  emit_and_store_status(app, *state.status_cell(), disabled_status());
  return disabled_status();
}

void register_input_device_linkage_commands(ipc::CommandTable& table) {
  using ipc::CommandContext;
  table.add_sync<ipc::NoArgs>("get_input_device_profile_linkage", [](const CommandContext& c, ipc::NoArgs) {
    return base::Result<InputDeviceLinkageResponse>(get_input_device_profile_linkage(c.app));
  });
  table.add_sync<SetArgs>("set_input_device_profile_linkage", [](const CommandContext& c, SetArgs a) {
    return set_input_device_profile_linkage(c.app, std::move(a.config));
  });
  table.add_sync<ipc::NoArgs>("disable_input_device_profile_linkage", [](const CommandContext& c, ipc::NoArgs) {
    return disable_input_device_profile_linkage(c.app);
  });
}

void register_input_device_linkage_module(AppOptions& options, std::shared_ptr<platform::HidInputMonitoring> hid) {
  options.modules.emplace_back([hid = std::move(hid)](const AppHandle& app) {
    app.manage<InputDeviceLinkageState>(std::make_shared<InputDeviceLinkageState>(hid));
    app.manage<floater::InputDeviceProfileLinkage>(std::make_shared<LinkageRestore>());
    register_input_device_linkage_commands(app.state<ipc::CommandTable>());
    app.state<ExitHooks>().add("input_device_linkage",
                               [](const AppHandle& a) { a.state<InputDeviceLinkageState>().stop_monitor(); });
  });
}

}  // namespace app_lib::input_device_linkage
