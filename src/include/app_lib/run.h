// The application run function's pieces: the ordered set-up steps that each owner
// fills in, the exit hooks, window close handling, and the App that ties them together.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle.h"

namespace base::rt {
class Runtime;
}  // namespace base::rt

namespace app_lib {

namespace ipc {
class CommandTable;
}  // namespace ipc

// The set-up order of the application. A step whose owner has not filled it in is
// skipped with a debug line. Thread-safe.
class SetupSteps {
 public:
  static constexpr std::array<std::string_view, 18> kOrder = {
      "service_base_urls",
      "remove_legacy_agent_bindings",
      "pet_active_display_watcher",
      "current_shortcut_and_activation_mode",
      "voice_product_runtime",
      "local_api_server",
      "locale_and_sidebar",
      "companion_voice_surface_and_pet_window",
      "theme",
      "polish_config_and_templates",
      "shortcut_actions",
      "software_remapping",
      "device_keymap_restore",
      "agent_session_record_store",
      "hook_daemon_forwarding",
      "codex_runtime_reconciliation",
      "keyboard_audio_supervisor",
      "menu_and_tray",
  };
  using Step = std::function<void(const AppHandle&)>;

  // Fills the named step; an unknown name or a second fill is a programming error.
  void fill(std::string_view name, Step step);
  [[nodiscard]] bool is_filled(std::string_view name) const;
  // Runs the filled steps in order on the calling thread.
  void run(const AppHandle& app) const;

 private:
  mutable std::mutex mu_;
  std::array<Step, kOrder.size()> steps_{};
};

// Hooks run once when the application exits, in registration order. Managed state.
class ExitHooks {
 public:
  void add(std::string name, std::function<void(const AppHandle&)> hook);
  void run(const AppHandle& app);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void(const AppHandle&)>>> hooks_;
  bool ran_ = false;
};

// Decides a window's close request. Guards registered by owners may refuse a close
// (returning true); otherwise the window is hidden, never closed. Managed state.
class WindowCloseHandling {
 public:
  using Guard = std::function<bool(const AppHandle&, std::string_view label)>;
  void add_guard(Guard guard);
  // Hides the window unless a guard refused; always keeps the window (returns false:
  // the close itself never goes ahead).
  bool on_close_requested(const AppHandle& app, std::string_view label);

 private:
  std::mutex mu_;
  std::vector<Guard> guards_;
};

struct AppOptions {
  // The user's directories; empty gives `paths_error` to every caller that needs them.
  std::optional<base::Paths> paths{};
  std::string paths_error{};
  std::shared_ptr<WindowHost> windows{};
  std::shared_ptr<platform::MainThread> main_thread{};
  // Worker threads; nullopt reads MURMEX_ASYNC_WORKER_THREADS.
  std::optional<std::size_t> worker_threads{};
  // Called after the managed state and commands exist and before the set-up steps
  // run: where a module manages its state, registers commands and fills its steps.
  std::vector<std::function<void(const AppHandle&)>> modules{};
};

// The running application: its runtime, handle and managed state. start() builds the
// managed state, registers the commands, fills and runs the set-up steps and marks
// the shell's start-up services; exit() runs the exit hooks and stops the runtime.
class App {
 public:
  [[nodiscard]] static std::unique_ptr<App> start(AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  [[nodiscard]] const AppHandle& handle() const noexcept { return handle_; }
  [[nodiscard]] base::rt::Runtime& runtime() const noexcept { return *runtime_; }
  [[nodiscard]] ipc::CommandTable& commands() const;
  // Idempotent.
  void exit();

 private:
  App(std::unique_ptr<base::rt::Runtime> runtime, AppHandle handle);
  std::unique_ptr<base::rt::Runtime> runtime_;
  AppHandle handle_;
  bool exited_ = false;
};

}  // namespace app_lib
