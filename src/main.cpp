// The `murmex` program entry: the command line, the one-instance lock, log level, `.env`,
// logging, the tray, the application (runtime, managed state, commands, set-up steps),
// then the main thread runs the main-thread queue until SIGINT, SIGTERM, SIGHUP or the
// tray's "Quit" and the application exits cleanly.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>
#include <pthread.h>
#include <sys/resource.h>

#include "app_lib/account/module.h"
#include "app_lib/account/server_config.h"
#include "app_lib/agent_runtime/codex_integration.h"
#include "app_lib/agent_setup/runtime_module.h"
#include "app_lib/cloud_voice/module.h"
#include "app_lib/delivery/services.h"
#include "app_lib/desktop_backends.h"
#include "app_lib/floater/floater.h"
#include "app_lib/instance.h"
#include "app_lib/input_device_linkage/linkage.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/keyboard_edition/profile.h"
#include "app_lib/keyboard_profile_runtime/profile.h"
#include "app_lib/keyboard_profile_runtime/status_lights.h"
#include "app_lib/keyflows/executor.h"
#include "app_lib/keyflows/platform.h"
#include "app_lib/llm/module.h"
#include "app_lib/local_api/server.h"
#include "app_lib/murmex_devices/devices.h"
#include "app_lib/pet_setup/module.h"
#include "app_lib/platform_permissions.h"
#include "app_lib/polish/module.h"
#include "app_lib/polish/polish_context/context.h"
#include "app_lib/qv71640_firmware_update/firmware_update.h"
#include "app_lib/run.h"
#include "app_lib/service/transport_commands.h"
#include "app_lib/session_location/module.h"
#include "app_lib/session_store/host.h"
#include "kivo_tovik_core/tool_directories.h"
#include "app_lib/screenshot_quick_ask/session.h"
#include "app_lib/shortcut/action_flows.h"
#include "app_lib/shortcut/completion_continuation.h"
#include "app_lib/shortcut/floater_terminal.h"
#include "app_lib/shortcut/launcher_voice.h"
#include "app_lib/shortcut/flow_services.h"
#include "app_lib/shortcut/start_flow.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_core/registry.h"
#include "app_lib/software_remap/runtime.h"
#include "app_lib/startup_service.h"
#include "app_lib/platform_window_host.h"
#include "app_lib/voice_personalization/module.h"
#include "app_lib/transport/event_bus.h"
#include "app_lib/voice_session/engine.h"
#include "kivo_voice_provider/network.h"
#include "platform/portal/proxy_resolver.h"
#include "app_lib/voice_session/module.h"
#include "app_lib/voice_session/recognition_context.h"
#include "app_lib/window_host/host.h"
#include "base/log.h"
#include "kivo_tovik_core/agent_homes.h"
#include "kivo_tovik_core/tool_directories.h"
#include "base/memory.h"
#include "base/paths.h"
#include "base/process/launch.h"
#include "base/runtime/runtime.h"
#include "murmex_desktop/desktop_focus.h"
#include "murmex_text_injection/host.h"
#include "platform/credentials.h"
#include "platform/displays.h"
#include "platform/hid_input_monitor.h"
#include "platform/key_events.h"
#include "platform/keyboard_event_tap.h"
#include "platform/main_thread.h"
#include "platform/tray.h"
#include "platform/unavailable_services.h"

namespace {

constexpr base::log::Target kMainLog{"murmex"};

// The signals that end the program. They are blocked in every thread (the mask is
// inherited by threads created later) and taken by one waiting thread.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);  // the terminal that started us closed: a clean stop as well
  return set;
}

constexpr std::string_view kTrayEntryId = "tray";
constexpr std::string_view kTrayEntryLabel = "Tray";

std::string version_text() {
  std::string text = std::string("murmex ") + MURMEX_VERSION;
  if (std::string_view(MURMEX_COMMIT).size() > 0) text += std::string(" (commit ") + MURMEX_COMMIT + ")";
  return text;
}

constexpr const char* kHelpFooter = R"(Environment:
  MURMEX_LOG_LEVEL             off, error, warn, info (default), debug or trace
  MURMEX_ASYNC_WORKER_THREADS  worker threads of the async runtime (default 4, at most 16)
  MURMEX_LOCAL_API_PORT        the loopback API's port (default 17831)
  MURMEX_LOCAL_API_DISABLED    turns the loopback API off
  MURMEX_AUTH_BASE_URL, MURMEX_VOICE_HTTP_BASE_URL, MURMEX_VOICE_BASE_URL
                               the cloud account and voice services (https only)
  KIVO_CODEX_APPROVAL_POLICY, KIVO_CODEX_SANDBOX_MODE
                               what the managed Codex app server applies
  KIVO_HOOK_BRIDGE_PATH        where kivo-hook-bridge is copied from
  A .env file in the working directory or the nearest parent may set any of these.

Files:
  settings and database  $XDG_CONFIG_HOME/com.murmex.app/ (default ~/.config/com.murmex.app/)
  logs                   $XDG_DATA_HOME/murmex/logs/ (default ~/.local/share/murmex/logs/)
  instance lock          $XDG_RUNTIME_DIR/murmex/instance.lock (else the settings directory)

A second start while Murmex runs brings its main window forward and exits.)";

// What a start that finds the lock held does: asks the running one to bring its main
// window forward and reports. 0 when it did, 1 when it does not answer within 2 s.
int forward_to_running_instance(const std::filesystem::path& dir) {
  if (auto asked = app_lib::instance::ask_to_bring_forward(dir, std::chrono::seconds(2)); !asked) {
    std::fprintf(stderr, "murmex: Murmex is already running but did not answer within 2 s\n");
    return EXIT_FAILURE;
  }
  std::printf("Murmex is already running; its main window was brought forward.\n");
  return EXIT_SUCCESS;
}

// The tray's start-up entry: marked once the application is up and again whenever the
// tray's registration with a watcher changes; nothing is marked once the application has
// begun to exit. Thread-safe.
class TrayStartupEntry {
 public:
  void set(app_lib::startup_service::StartupServiceStatus status, std::string message) {
    std::lock_guard lock(mu_);
    status_ = status;
    message_ = std::move(message);
    if (app_) mark();
  }
  void attach(const app_lib::AppHandle& app) {
    std::lock_guard lock(mu_);
    app_.emplace(app);
    mark();
  }
  void detach() {
    std::lock_guard lock(mu_);
    app_.reset();
  }

 private:
  // Callers hold mu_.
  void mark() const { app_lib::startup_service::mark(*app_, kTrayEntryId, kTrayEntryLabel, status_, message_); }

  std::mutex mu_;
  std::optional<app_lib::AppHandle> app_;
  app_lib::startup_service::StartupServiceStatus status_ = app_lib::startup_service::StartupServiceStatus::pending;
  std::string message_;
};

// The tray item with its start-up entry; without a session bus the entry says so and
// the run goes on without a tray.
std::shared_ptr<platform::Tray> start_tray(app_lib::AppOptions& options,
                                           const std::shared_ptr<app_lib::WindowHost>& windows,
                                           const std::shared_ptr<TrayStartupEntry>& entry, std::function<void()> quit) {
  using app_lib::startup_service::StartupServiceStatus;
  platform::TrayItemOptions tray_options;
  tray_options.on_open = [windows] {
    if (auto focused = windows->focus("main"); !focused) kMainLog.warn("tray: Open Murmex: {}", focused.error());
  };
  tray_options.on_quit = [quit = std::move(quit)] {
    kMainLog.info("tray: Quit chosen, shutting down");
    quit();
  };
  // Ready when a watcher took the item, deferred until one does (or after it went).
  tray_options.on_registration = [entry](bool registered, const std::string& text) {
    kMainLog.info("tray: {}", text);
    entry->set(registered ? StartupServiceStatus::ready : StartupServiceStatus::deferred, "tray: " + text);
  };
  auto started = platform::start_session_tray(std::move(tray_options));
  std::shared_ptr<platform::Tray> tray;
  if (started) {
    tray = std::move(*started);
    if (auto* host = dynamic_cast<app_lib::PlatformWindowHost*>(windows.get())) host->attach_tray(tray);
  } else {
    kMainLog.info("tray: {}", started.error());
    entry->set(StartupServiceStatus::failed, "tray: " + started.error());
  }
  options.modules.emplace_back([entry](const app_lib::AppHandle& handle) { entry->attach(handle); });
  return tray;
}

int run(base::log::Level level) {
  const sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // One instance per user, before anything opens the settings, the database or the log.
  auto paths = base::Paths::from_environment();
  std::unique_ptr<app_lib::instance::PrimaryInstance> instance;
  if (paths) {
    const auto instance_dir = app_lib::instance::instance_dir(std::getenv("XDG_RUNTIME_DIR"), *paths);
    auto acquired = app_lib::instance::acquire(instance_dir);
    if (acquired && !*acquired) return forward_to_running_instance(instance_dir);
    if (acquired) {
      instance = std::move(*acquired);
    } else {
      std::fprintf(stderr, "murmex: instance lock unavailable (%s); starting without it\n", acquired.error().c_str());
    }
  }

  // A missing or unreadable `.env` is not an error: the environment stands as it is.
  // A file another user could have written is skipped with a warning.
  (void)app_lib::murmex_server_config::load_dotenv();
  // The agents' homes and the tools' PATH as the user's shell sets them: the login shell is
  // read once in the background, and whoever needs its answer first waits for it there.
  if (paths) kivo_tovik_core::agent_homes::follow_login_shell(kivo_tovik_core::tool_directories::default_login_shell());

  std::optional<std::filesystem::path> log_dir;
  if (paths) log_dir = paths->data_dir() / "murmex" / "logs";
  if (auto logging = base::log::init({.level = level, .log_dir = log_dir}); !logging) {
    // Logging still reaches standard error; only the file is missing.
    kMainLog.warn("log file unavailable: {}", logging.error());
  }


  // The desktop backends, chosen before anything asks for them: on a Wayland session
  // (WAYLAND_DISPLAY names a compositor that answers) the desktop portal's global
  // shortcuts and key state, the compositor's key posting, clipboard and frontmost
  // window, and the session's X server only for what those lack; else an X11 session's
  // global shortcuts, key state, active window, clipboard and key posting when DISPLAY
  // names a reachable server; else their failures.
  auto desktop = app_lib::choose_desktop_backends(
      {.display = std::getenv("DISPLAY"),
       .wayland_display = std::getenv("WAYLAND_DISPLAY"),
       .state_dir = paths ? paths->config_dir() / app_lib::kAppIdentifier : std::filesystem::path()});
  app_lib::install_desktop_backends(desktop);
  // The "system" proxy setting is the desktop's own (the ProxyResolver portal, asked on
  // first use); where the desktop cannot answer, the environment's.
  kivo_voice_provider::network::set_desktop_proxy_lookup(
      [resolver = std::make_shared<platform::portal::ProxyResolver>()](
          std::string_view url) -> std::optional<std::vector<std::string>> {
        auto proxies = resolver->lookup(url);
        if (!proxies) return std::nullopt;
        return std::move(*proxies);
      });
  kMainLog.info("desktop backends: {}", desktop.message);
  for (const auto& family : desktop.families) kMainLog.info("desktop backends: {}", family.text);

  // The main thread is the one that builds the queue. The windows are pages: a local
  // client that connects to /windows/<label> of the loopback API with this run's token is
  // that window's page, and receives its events and window changes. The displays and the
  // pointer come from the X11 session's RandR, else their failures.
  auto main_loop = std::make_shared<platform::MainLoop>();
  auto windows = app_lib::window_host::make_loopback_window_host(platform::system_displays());
  app_lib::AppOptions options{.windows = windows, .main_thread = main_loop};
  // The "main" window exists from the start; the others are created by their owners.
  app_lib::window_host::register_window_host_module(options);
  // The tray's "Quit" ends the main loop as a stop signal does; the run's end below is
  // the same for both.
  auto tray_entry = std::make_shared<TrayStartupEntry>();
  auto tray = start_tray(options, windows, tray_entry, [main_loop] { main_loop->quit(); });
  // Privacy permissions: no permission service here, so every permission reads "not
  // determined" and a request fails without a prompt; nothing is granted.
  options.modules.emplace_back([](const app_lib::AppHandle& handle) {
    handle.manage<app_lib::permissions::PermissionService>(
        std::make_shared<app_lib::permissions::PlatformPermissionService>(
            std::make_shared<platform::UnavailablePermissions>()));
  });
  // The event bus (page windows and JSON-RPC socket clients) and its commands, with
  // `rpc_call`, the JSON-RPC dispatcher's front door.
  app_lib::transport::register_transport_module(options);
  app_lib::local_api::register_local_api_module(options);
  // Result delivery: on X11 the frontmost window takes pastes (its class's chord) where an action
  // allows frontmost delivery, on Wayland the activated toplevel (its app id's chord). The
  // focused field's facts come from the accessibility bus where the focused application is
  // on it; where it is not, the deliveries that need them end in their failure forms.
  // Floater terminals and the voice-done hand-over come from the shortcut flows.
  app_lib::delivery::DeliveryServices delivery_services;
  // One desktop focus layer serves delivery, the voice session, the polish context and the
  // preparation steps.
  auto desktop_focus = murmex_desktop::system_desktop_focus();
  delivery_services.focus = desktop_focus;
  options.modules.emplace_back([desktop_focus](const app_lib::AppHandle& handle) {
    (void)handle.manage(std::make_shared<app_lib::voice_context::FrontmostAppState>(
        app_lib::voice_context::FrontmostAppState{desktop_focus}));
  });
  delivery_services.paste_with_control = desktop.x11 || desktop.wayland;
  delivery_services.layer_release_done_on_return = desktop.shortcuts && desktop.shortcuts->unregistration_done_on_return();
  // wezterm is also looked for on the login shell's PATH (read once, as for the agents' tools).
  delivery_services.injection_host.login_shell_path = [] {
    return kivo_tovik_core::tool_directories::login_shell_search_path(
        kivo_tovik_core::tool_directories::default_login_shell());
  };
  delivery_services.action_flows = app_lib::shortcut::floater_terminal::shortcut_action_flow_services();
  // Session routes are rechecked, and terminal panes typed into, by the session location.
  delivery_services.sessions = app_lib::session_location::session_delivery_services();
  // The companion window's voice drawer behind delivery and the shortcut flows; its page
  // is told of each show and hide.
  auto companion = std::make_shared<app_lib::floater::CompanionVoiceSurface>();
  delivery_services.companion = companion;
  // The idle backlight goes back to the configured timeout once per finished voice flow.
  delivery_services.keyboard = app_lib::keyboard_profile_runtime::agent_status_lighting::keyboard_management_services();
  const murmex_text_injection::Host delivery_injection_host = delivery_services.injection_host;
  app_lib::delivery::register_delivery_module(options, std::move(delivery_services));
  // Language-model and cloud voice settings: keys live in the Secret Service when one
  // answers, else for this run only (the settings say so). The service is looked for in
  // the background, so a keyring that does not answer holds up nothing; its keys fill in
  // when it answers. The cloud voice start-up rewrites the language-model settings, so it
  // comes after them.
  auto credentials = platform::start_system_credential_store();
  app_lib::llm::register_llm_module(options, credentials);
  app_lib::cloud_voice::register_cloud_voice_module(options, {.credentials = credentials});
  // The desktop pet: configuration, placement, presentation, the activity tracker and
  // feed, the live session list and pet packs. Before the session store, whose companion
  // stand-in yields to it.
  app_lib::pet_floating::register_pet_module(options);
  // The keyboard profile runtime: the classic keys' work modes and managed shortcuts, the
  // status lights that follow the agents' pet states on the selected QV71640, the idle
  // backlight after voice flows, the start-up keymap restore and the voice activation
  // options. Before the session store, whose hook forwarder calls its status light.
  app_lib::keyboard_profile_runtime::register_keyboard_profile_runtime_module(options);
  app_lib::session_store::register_session_store_module(options);
  // Session location: "go to session", exact-session voice targets, their revalidation
  // before delivery (delivery's default) and replies typed into tmux and cmux panes.
  app_lib::session_location::register_session_location_module(options);
  // The agent runtime: Claude Code and Codex through their own integrations. Codex's
  // hooks are trusted through a short-lived `codex app-server`; its sessions are listed
  // and read through the managed app-server runtime.
  app_lib::agent_runtime::register_codex_integration(options);
  app_lib::agent_runtime::register_agent_runtime_module(options);
  // The cloud account: its credential lives in the Secret Service when one answers, else
  // for this run only (a start-up service entry says so).
  app_lib::murmex_account::register_account_module(options);
  app_lib::polish::register_polish_module(options,
                                         app_lib::polish_context::desktop_context_services(desktop_focus));
  // The voice vocabulary: hydrated from drevan.db in the background at start ("voice_data"),
  // read as hotwords by every recognition stream and polish prompt.
  app_lib::voice_personalization::register_voice_personalization_module(options);
  // Keyboard device management: discovery of keyboards and remotes over hidapi (on the
  // main thread), the device configuration and keymap commands, and the keyboard
  // microphone's routing with its connection supervisor, over BlueZ on the system bus (the
  // start-up service entry "bluetooth_le" says what BlueZ answers). Before the voice
  // session module, which keeps the keyboard state managed here.
  app_lib::murmex_devices::register_murmex_devices_module(options);
  // The voice session manager: its state, engine status and events. Its notifications
  // reach the JSON-RPC socket clients of the local API; text is typed through input
  // synthesis, which needs an X11 session on Linux. The tray's status follows its active
  // session, however that session ends.
  std::function<void(bool)> tray_follows_sessions;
  if (auto host = std::dynamic_pointer_cast<app_lib::PlatformWindowHost>(windows)) {
    tray_follows_sessions = [host](bool active) { host->voice_session_changed(active); };
  }
  app_lib::voice_input::register_voice_session_module(options, std::move(tray_follows_sessions));
  // Global shortcuts: grabbed on an X11 session, bound through the desktop portal on a
  // Wayland session; elsewhere every registration fails with the reason, and the
  // physical key state cannot be read either, which counts as held rather than as a
  // release nobody saw. A start-up service entry says which, and turns failed when a
  // registration is refused or its portal session closes; on Wayland a second entry says
  // where key posting, the clipboard and the frontmost window come from.
  app_lib::register_global_shortcuts_entry(options, desktop);
  app_lib::shortcut::register_shortcut_module(options, {desktop.shortcuts, desktop.key_state});
  // Software remapping: the rules are kept and saved, but Linux has no keyboard event
  // tap, so the status reads "unsupported", no key is remapped and the rules own no keys.
  app_lib::software_remap::register_software_remap_module(
      options, {platform::system_keyboard_event_taps(), platform::system_key_event_poster()});
  // Input device linkage: remotes' controls bound to shortcut actions, restored once the
  // floater is ready or 2 s after start without it; Linux has no HID input monitoring here, so an enabled linkage
  // reports "HID input monitoring is unavailable on Linux".
  app_lib::input_device_linkage::register_input_device_linkage_module(options,
                                                                      platform::system_hid_input_monitoring());
  // The keyboard edition profile and its legacy handoff files.
  app_lib::keyboard_edition::register_keyboard_edition_module(options);
  // Keyflows ("Smart Keys"): the user's and the built-in library's, stored in settings.json.
  // Their desktop steps (activation, key and mouse input, clipboard, screen capture) run on
  // an X11 session and end in their failure forms without one, input sources everywhere on
  // Linux; open_url runs xdg-open.
  app_lib::keyflows::register_keyflows_module(options);
  // Shortcut action flows: voice shortcut targets and floater terminals (on the
  // companion's voice drawer), preparation steps and completion continuations, the voice,
  // polish and ask-anything input flows over the voice session manager and the Smart
  // Assistant, the start flow with the keyflow executor and the session location's
  // activation, the launcher voice actions, and the hand-over of every shortcut decision
  // to these flows. The screenshot quick ask captures through this machine's capture
  // layer (the X11 session's) and shows its faces on the "companion" page.
  app_lib::shortcut::register_shortcut_targets_module(options, companion);
  app_lib::shortcut::register_pre_actions_module(
      options, {.desktop = app_lib::shortcut::make_injection_preparation_desktop(
                    murmex_text_injection::with_desktop_focus(delivery_injection_host, desktop_focus)),
                .hotkeys = {},
                .sessions = app_lib::session_location::agent_session_location()});
  app_lib::shortcut::register_shortcut_flows_module(options);
  app_lib::shortcut::register_shortcut_start_module(
      options, {.keyflows = app_lib::keyflows::make_keyflow_executor(),
                .sessions = app_lib::session_location::agent_session_activation()});
  app_lib::shortcut::launcher_voice::register_launcher_voice_module(options);
  app_lib::screenshot_quick_ask::register_screenshot_quick_ask_module(options);
  app_lib::shortcut::action_flows::register_shortcut_action_flows_module(options);
  // The keyboard firmware update over the system's HID devices; its source URL is a
  // build setting (an unconfigured build points at a .invalid host and fails to download).
  app_lib::qv71640_firmware_update::register_qv71640_firmware_update_module(options);
  if (paths) {
    options.paths = *paths;
  } else {
    options.paths_error = paths.error();
  }
  auto app = app_lib::App::start(std::move(options));
  kMainLog.info("murmex started with {} runtime workers", app->runtime().worker_count());
  if (paths) {
    // Dropping the handle leaves the job running.
    (void)app->runtime().spawn_blocking_handle([home = paths->home()] {
      kMainLog.info("agent homes: {}", kivo_tovik_core::agent_homes::adopted_homes(home).describe());
    });
  }
  // No main page may ever load on Linux: the shell initialises the voice engine itself
  // when none has connected 2 s after the set-up steps.
  (void)app_lib::voice_input::init_voice_engine_unless_page(
      app->handle(), [windows = app_lib::window_host::page_windows(app->handle())] {
        return windows && windows->had_page("main");
      }, std::chrono::seconds(2));
  // The input-device profile linkage waits for no page either.
  (void)app_lib::floater::restore_linkage_unless_floater_ready(app->handle(), std::chrono::seconds(2));

  // A second start asks this one to bring "main" forward once the application is up.
  if (instance) {
    if (auto listening = instance->listen([windows] {
          if (auto focused = windows->focus("main"); !focused) kMainLog.warn("bring main forward: {}", focused.error());
        });
        !listening) {
      kMainLog.warn("instance socket: {}", listening.error());
    }
  }

  // Whoever ends the loop first (a signal or the tray) claims the stop; the main thread
  // wakes the signal waiter when the tray did.
  std::atomic<bool> stop_claimed{false};
  std::thread signal_waiter([&signals, &stop_claimed, main_loop] {
    int signal = 0;
    while (sigwait(&signals, &signal) != 0) {
    }
    if (stop_claimed.exchange(true)) return;
    kMainLog.info("received signal {}, shutting down", signal);
    main_loop->quit();
  });
  if (auto looped = main_loop->run_main_loop(); !looped) kMainLog.error("main loop: {}", looped.error());
  if (!stop_claimed.exchange(true)) pthread_kill(signal_waiter.native_handle(), SIGTERM);
  signal_waiter.join();

  tray_entry->detach();
  app->exit();
  if (auto* host = dynamic_cast<app_lib::PlatformWindowHost*>(windows.get())) host->attach_tray(nullptr);
  if (tray) tray->stop();
  if (instance) instance->stop_listening();
  kMainLog.info("murmex stopped");
  base::log::flush();
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard error (the console log) may be a pipe or a socket whose reader goes away, as
  // may any other pipe we write; such a write must fail with EPIPE rather than end the
  // program. Children get the default disposition back before they run.
  (void)std::signal(SIGPIPE, SIG_IGN);
  // A burst (of hook approvals, say) frees large buffers; the heap must not keep the
  // memory of the next one for good because of them.
  base::keep_fixed_malloc_thresholds();
  // Before any thread starts: the threads share two arenas, so freed memory is reused
  // by all of them rather than kept per thread.
  base::keep_few_malloc_arenas();
  // Every waiting hook approval holds a connection: the desktop's usual soft limit of
  // 1024 descriptors is raised to the hard limit the system allows us. The programs we
  // start get the limits we were started with.
  base::process::record_child_limits();
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  CLI::App cli{"Murmex: voice input for people who work with coding agents.", "murmex"};
  cli.set_version_flag("--version", version_text(), "Print the version and exit");
  cli.footer(kHelpFooter);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return cli.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return cli.exit(version);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "murmex: %s\n\n%s", error.what(), cli.help().c_str());
    return 2;
  }
  try {
    return run(base::log::level_from_env());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "murmex: %s\n", error.what());
    return EXIT_FAILURE;
  }
}
