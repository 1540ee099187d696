// The audio route of one voice session: the system host for system-key shortcuts and
// automatic or system preferences, the keyboard microphone through the external host when
// the keyboard is preferred.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/voice_session/audio_route.h"

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "app_lib/app_settings.h"
#include "app_lib/voice_session/keyboard_pre_roll.h"
#include "app_lib/voice_session/neighbours.h"
#include "app_lib/voice_session/pre_roll.h"
#include "app_lib/voice_session/recognition_context.h"
#include "base/log.h"
#include "base/runtime/clock.h"
#include "base/runtime/runtime.h"
#include "kivo_voice_pipeline/hosts/input_wav_capture.h"

namespace app_lib::voice_input::pipeline_host {
namespace {

constexpr base::log::Target kAudioRouteLog{"app_lib::voice_input::pipeline_host"};

bool is_cancelled(const keyboard_audio::StartCancelFlag& flag) {
  return flag && flag->load(std::memory_order_acquire);
}

// The system host's start as a job for the blocking pool; made outside a coroutine, as
// g++ 12 mishandles the captures of a lambda made in a coroutine's frame.
auto system_host_job(AppHandle app, PipelineHandle pipeline, std::string session_id,
                     std::function<std::optional<std::string>()> input_device) {
  return [app = std::move(app), pipeline = std::move(pipeline), session_id = std::move(session_id),
          input_device = std::move(input_device)]() mutable {
    std::optional<std::string> device;
    if (input_device) device = input_device();
    std::optional<kivo_voice_pipeline::local_audio::HeldCapture> held;
    if (auto pre_roll = system_microphone_pre_roll(app)) held = pre_roll->take(device);
    return held ? create_system_audio_host(app, std::move(pipeline), std::move(*held),
                                           next_input_wav_path(app, "system", session_id))
                : create_system_audio_host(app, std::move(pipeline), std::move(device),
                                           next_input_wav_path(app, "system", session_id));
  };
}

// The system host starts its engine before it returns, which takes seconds on a loaded
// machine (the device layer's first use probes every device), so it starts on the
// blocking pool and the session's task waits for it without holding a worker. A start
// cancelled meanwhile drops the host before any turn begins: the session would
// otherwise start one, and with it a recognition session for a dictation the user has
// already let go of. A capture held from the key-down that started this session is
// taken over: the turn begins at the key-down.
boost::asio::awaitable<base::Result<ActiveAudioPipelineHost>> system_host(
    AppHandle app, PipelineHandle pipeline, std::string session_id, keyboard_audio::StartCancelFlag cancel,
    std::function<std::optional<std::string>()> input_device = {}) {
  auto job = system_host_job(app, std::move(pipeline), std::move(session_id), std::move(input_device));
  auto started = co_await app.runtime().spawn_blocking(std::move(job));
  if (!started) co_return std::unexpected("start local audio pipeline host: " + started.error());
  auto host = std::move(*started);
  if (host && is_cancelled(cancel)) {
    kAudioRouteLog.info("[VoiceInput] Voice startup cancelled while the system microphone started; released it");
    co_return std::unexpected(std::string("voice startup cancelled during audio host creation"));
  }
  co_return std::move(host);
}

// The capture device a system preference names, by its device id or its label, among
// the device layer's inputs; none (the default input, with the reason logged) where no
// input has that name or the devices cannot be listed.
std::optional<std::string> named_system_input(const AppHandle& app, const keyboard_audio::preferred_input::System& wanted) {
  std::shared_ptr<platform::audio::AudioHost> host;
  if (auto platform = app.try_state<AudioPlatformState>()) host = platform->platform.host;
  if (!host) host = kivo_audio::engine::AudioPlatform::system().host;
  if (!host) {
    kAudioRouteLog.warn("[VoiceInput] No audio device layer to find the preferred microphone in; using the default input");
    return std::nullopt;
  }
  auto devices = host->devices();
  if (!devices) {
    kAudioRouteLog.warn("[VoiceInput] Could not list the audio devices ({}); using the default input", devices.error());
    return std::nullopt;
  }
  for (const std::string* candidate : {&wanted.device_id, &wanted.label}) {
    if (candidate->empty()) continue;
    for (const auto& device : *devices) {
      if (!device->supports_input()) continue;
      auto name = device->name();
      if (name && *name == *candidate) return *name;
    }
  }
  kAudioRouteLog.warn("[VoiceInput] The preferred microphone device_id={} label={} is not connected; using the default input",
                      wanted.device_id, wanted.label);
  return std::nullopt;
}

// The named device's lookup, logged with the route's choice (made outside a coroutine).
std::function<std::optional<std::string>()> named_system_input_job(AppHandle app,
                                                                   keyboard_audio::preferred_input::System wanted) {
  return [app = std::move(app), wanted = std::move(wanted)]() -> std::optional<std::string> {
    auto named = named_system_input(app, wanted);
    kAudioRouteLog.info("[VoiceInput] Audio host selected kind=system device_id={} label={} native_device={}",
                        wanted.device_id, wanted.label, named ? *named : std::string("default"));
    return named;
  };
}

// The system microphone a key-down of `action_id` would record from (none: not the
// system microphone): a system-keyboard shortcut always; otherwise as the preferred
// input says. Before the keyboard routing is settled (the first press after the start
// settles it) the preference is the stored one; a session whose route turns out to be a
// keyboard drops the capture (create_audio_host).
std::optional<SystemMicrophonePreRoll::Route> pre_roll_route(const AppHandle& app,
                                                             const std::optional<std::string>& action_id) {
  if (action_id && std::holds_alternative<managed_source::SystemKeyboard>(managed_voice_shortcut_source(app, *action_id))) {
    return SystemMicrophonePreRoll::Route{};
  }
  // An application without the audio input settings (the shell absent) has no route yet.
  if (!app.try_state<app_settings::AudioInputRoutingState>()) return std::nullopt;
  const keyboard_audio::PreferredAudioInput preferred = keyboard_audio::get_preferred_audio_input(app);
  if (std::holds_alternative<keyboard_audio::preferred_input::Automatic>(preferred)) return SystemMicrophonePreRoll::Route{};
  if (const auto* system = std::get_if<keyboard_audio::preferred_input::System>(&preferred)) {
    return SystemMicrophonePreRoll::Route{named_system_input(app, *system)};
  }
  return std::nullopt;
}

// The keyboard microphone a key-down of `action_id` would record from: the preferred
// keyboard, once the keyboard routing is settled (the first press after the start runs
// the keyboard discovery, which may change it); never for a system-keyboard shortcut.
std::optional<keyboard_audio::KeyboardAudioIdentity> keyboard_pre_roll_route(const AppHandle& app,
                                                                             const std::string& action_id) {
  if (std::holds_alternative<managed_source::SystemKeyboard>(managed_voice_shortcut_source(app, action_id))) {
    return std::nullopt;
  }
  if (!app.try_state<app_settings::AudioInputRoutingState>()) return std::nullopt;
  if (!app.try_state<keyboard_audio::KeyboardAudioSubscriptionState>()) return std::nullopt;
  if (!keyboard_audio::keyboard_audio_routing_initialized(app)) return std::nullopt;
  return keyboard_audio::keyboard_identity(keyboard_audio::get_preferred_audio_input(app));
}

// The keyboard's own open with recovery, for a key-down (the application held weakly).
boost::asio::awaitable<base::Result<keyboard_audio::OpenedKeyboardMicrophone>> open_keyboard_for_pre_roll(
    WeakAppHandle weak, keyboard_audio::KeyboardAudioIdentity identity, keyboard_audio::StartCancelFlag cancel) {
  auto held = weak.lock();
  if (!held) co_return std::unexpected(std::string("the application is shutting down"));
  co_return co_await keyboard_audio::open(*held, std::move(identity), std::move(cancel));
}

}  // namespace

std::shared_ptr<KeyboardMicrophonePreRoll> make_keyboard_microphone_pre_roll(const AppHandle& app) {
  KeyboardMicrophonePreRoll::Hooks hooks;
  hooks.route = [weak = app.weak()](const std::string& action_id) -> std::optional<keyboard_audio::KeyboardAudioIdentity> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return keyboard_pre_roll_route(*held, action_id);
  };
  hooks.open = [weak = app.weak()](keyboard_audio::KeyboardAudioIdentity identity, keyboard_audio::StartCancelFlag cancel) {
    return open_keyboard_for_pre_roll(weak, std::move(identity), std::move(cancel));
  };
  hooks.running_action = []() -> std::optional<std::string> {
    auto token = shortcut::current_shortcut_gate_token();
    if (!token) return std::nullopt;
    return shortcut::shortcut_action_id_for_gate_token(*token);
  };
  hooks.press_would_record = [](const shortcut::ShortcutAction& action) {
    return shortcut::shortcut_press_would_record(action);
  };
  return std::make_shared<KeyboardMicrophonePreRoll>(app.runtime(), std::move(hooks), std::chrono::seconds(15));
}

namespace {

// The device layer kept initialised for the voice keys. A sound server that comes up
// after the application (started with the graphical session before it answered), or a
// microphone plugged in later, changes what the layer's probe finds: the layer is checked
// every kAudioLayerCheck and probed again on the blocking pool where the sound set-up
// changed, so that a press after it records, and a device connected since is listed,
// with the probe's cost off the press.
struct WarmAudioLayer {
  std::shared_ptr<platform::audio::AudioHost> host;
};
constexpr auto kAudioLayerCheck = std::chrono::seconds(2);

// Made outside a coroutine, as g++ 12 mishandles the captures of a lambda made in a
// coroutine's frame.
auto refresh_job(std::shared_ptr<platform::audio::AudioHost> host) {
  return [host = std::move(host)] { return host->refresh(); };
}

boost::asio::awaitable<void> keep_audio_layer_current(base::rt::Runtime& runtime, std::weak_ptr<WarmAudioLayer> weak) {
  for (;;) {
    co_await base::rt::sleep(runtime.clock(), kAudioLayerCheck);
    std::shared_ptr<platform::audio::AudioHost> host;
    if (auto warm = weak.lock()) host = warm->host;
    if (!host) co_return;
    auto refreshed = co_await runtime.spawn_blocking(refresh_job(std::move(host)));
    if (refreshed && *refreshed) {
      kAudioRouteLog.info("[VoiceInput] The sound set-up changed: the audio device layer was probed again");
    }
  }
}

}  // namespace

void install_system_microphone_pre_roll(const AppHandle& app) {
  SystemMicrophonePreRoll::Hooks hooks;
  // The pre-roll is the application's own state: its hooks hold the application weakly.
  hooks.open = [weak = app.weak()](std::optional<std::string> input_device)
      -> kivo_voice_pipeline::PipelineResult<kivo_voice_pipeline::local_audio::HeldCapture> {
    auto held = weak.lock();
    if (!held) return std::unexpected(kivo_voice_pipeline::PipelineError::shut_down());
    return kivo_voice_pipeline::local_audio::HeldCapture::open(
        system_host_config(*held, std::move(input_device), std::nullopt));
  };
  hooks.route = [weak = app.weak()](std::optional<std::string> action_id) -> std::optional<SystemMicrophonePreRoll::Route> {
    auto held = weak.lock();
    if (!held) return std::nullopt;
    return pre_roll_route(*held, action_id);
  };
  // The device layer the system host uses, initialised while a voice action is bound,
  // and probed again off the key's path when the sound set-up changes.
  hooks.warm = [weak = app.weak()]() -> std::shared_ptr<void> {
    auto held = weak.lock();
    if (!held) return nullptr;
    std::shared_ptr<platform::audio::AudioHost> host;
    if (auto platform = held->try_state<AudioPlatformState>()) host = platform->platform.host;
    if (!host) host = kivo_audio::engine::AudioPlatform::system().host;
    if (!host) return nullptr;
    auto warm = std::make_shared<WarmAudioLayer>(WarmAudioLayer{std::move(host)});
    (void)held->runtime().spawn(keep_audio_layer_current(held->runtime(), warm));
    return warm;
  };
  hooks.running_action = []() -> std::optional<std::string> {
    auto token = shortcut::current_shortcut_gate_token();
    if (!token) return std::nullopt;
    return shortcut::shortcut_action_id_for_gate_token(*token);
  };
  hooks.press_would_record = [](const shortcut::ShortcutAction& action) {
    return shortcut::shortcut_press_would_record(action);
  };
  auto pre_roll = std::make_shared<SystemMicrophonePreRoll>(app, std::move(hooks), std::chrono::seconds(15));
  pre_roll->set_keyboard(make_keyboard_microphone_pre_roll(app));
  if (!app.manage(std::make_shared<SystemMicrophonePreRollState>(SystemMicrophonePreRollState{pre_roll}))) return;
  install_press_observer_for(pre_roll);
}

std::optional<std::filesystem::path> next_input_wav_path(const AppHandle& app, std::string_view source_label,
                                                         std::string_view session_id) {
  auto state = app.try_state<kivo_voice_pipeline::local_audio::VoiceInputAudioCaptureState>();
  if (!state) return std::nullopt;
  return kivo_voice_pipeline::local_audio::next_input_wav_path(*state, source_label, session_id,
                                                               voice_clock(app).system_now());
}

kivo_voice_pipeline::local_audio::ExternalAudioPipelineHostConfig keyboard_host_config(const AppHandle& app,
                                                                                       std::string_view session_id) {
  kivo_voice_pipeline::local_audio::ExternalAudioPipelineHostConfig config;
  config.input_wav_path = next_input_wav_path(app, "keyboard", session_id);
  config.idle_poll_interval = std::chrono::milliseconds(2);
  config.input_gain_db = 0.0F;
  config.capture_enabled = false;
  config.emit_input_level = true;
  config.noise_suppression = true;
  return config;
}

boost::asio::awaitable<base::Result<ActiveAudioPipelineHost>> create_audio_host(ManagedShortcutSource source,
                                                                                AppHandle app, PipelineHandle pipeline,
                                                                                std::string session_id,
                                                                                keyboard_audio::StartCancelFlag cancel) {
  if (is_cancelled(cancel)) co_return std::unexpected(std::string("voice startup cancelled before audio host selection"));
  if (std::holds_alternative<managed_source::SystemKeyboard>(source)) {
    kAudioRouteLog.info("[VoiceInput] Audio host selected kind=system route=system_keyboard_shortcut native_device=default");
    co_return co_await system_host(app, std::move(pipeline), std::move(session_id), cancel);
  }
  // The routing flag and the preferred input are the settings store's; discovery on the
  // device side commits the routing there.
  if (!keyboard_audio::keyboard_audio_routing_initialized(app)) {
    std::shared_ptr<keyboard_audio::KeyboardDeviceManagement> devices = keyboard_audio::subscription_state(app).devices;
    auto initialized = co_await devices->initialize_keyboard_audio_routing_for_voice();
    if (initialized && !keyboard_audio::keyboard_audio_routing_initialized(app)) {
      initialized = base::fail("keyboard audio discovery completed without committing an effective input route");
    }
    if (!initialized) {
      co_return std::unexpected("initialize keyboard audio routing before voice start: " + initialized.error());
    }
  }
  if (is_cancelled(cancel)) co_return std::unexpected(std::string("voice startup cancelled during audio host selection"));

  const keyboard_audio::PreferredAudioInput preferred = keyboard_audio::get_preferred_audio_input(app);
  if (std::holds_alternative<keyboard_audio::preferred_input::Automatic>(preferred)) {
    kAudioRouteLog.info("[VoiceInput] Audio host selected kind=automatic native_device=default");
    co_return co_await system_host(app, std::move(pipeline), std::move(session_id), cancel);
  }
  if (const auto* system = std::get_if<keyboard_audio::preferred_input::System>(&preferred)) {
    // Listing the devices is the device layer's first use too: on the blocking pool.
    auto device = named_system_input_job(app, *system);
    co_return co_await system_host(app, std::move(pipeline), std::move(session_id), cancel, std::move(device));
  }
  const auto& keyboard = std::get<keyboard_audio::preferred_input::Keyboard>(preferred);
  // The system microphone held from the key-down is not this session's.
  if (auto pre_roll = system_microphone_pre_roll(app)) pre_roll->discard();
  auto config = keyboard_host_config(app, session_id);
  kAudioRouteLog.info(
      "[VoiceInput] Audio host selected kind=keyboard device_id={} display_name={} peripheral_uuid={} "
      "service_uuid={} noise_suppression=true input_gain_db={:+.1f}",
      keyboard.device_id, keyboard.display_name, keyboard.peripheral_uuid, keyboard.service_uuid,
      static_cast<double>(config.input_gain_db));
  keyboard_audio::KeyboardAudioIdentity identity{keyboard.device_id, keyboard.peripheral_uuid, keyboard.service_uuid};

  // The keyboard's microphone held from the key-down that started this session: its turn
  // begins at the key-down. Its open ran the keyboard's recovery from the key-down, the
  // press's one budget: a failure of it is this start's, not opened again.
  std::optional<KeyboardMicrophonePreRoll::Taken> held;
  if (auto pre_roll = system_microphone_pre_roll(app)) {
    if (auto keyboard_pre_roll = pre_roll->keyboard()) {
      auto taken = co_await keyboard_pre_roll->take(identity, cancel);
      if (!taken) {
        std::string message = "open selected keyboard microphone: " + taken.error();
        if (is_cancelled(cancel)) {
          kAudioRouteLog.info("[VoiceInput] Keyboard microphone activation cancelled before audio host became ready");
        } else {
          kAudioRouteLog.error(
              "[VoiceInput] Selected keyboard microphone unavailable; aborting voice start without system fallback: {}",
              message);
        }
        co_return std::unexpected(std::move(message));
      }
      held = std::move(*taken);
    }
  }
  if (held) {
    if (is_cancelled(cancel)) {
      held->input.reset();
      held->session.reset();
      kAudioRouteLog.info("[VoiceInput] Voice startup cancelled with the keyboard microphone held from the key-down; "
                          "released it");
      co_return std::unexpected(std::string("open selected keyboard microphone: keyboard microphone activation cancelled"));
    }
    auto handle = kivo_voice_pipeline::local_audio::ExternalAudioPipelineHost::spawn(
        app.runtime(), std::move(pipeline), std::move(held->input), std::move(config));
    if (!handle) {
      held->session.reset();
      co_return std::unexpected("start keyboard audio pipeline host: " + handle.error().display());
    }
    co_return ActiveAudioPipelineHost(ActiveAudioPipelineHost::External{std::move(held->session), std::move(*handle)});
  }

  auto opened = co_await keyboard_audio::open(app, std::move(identity), cancel);
  if (!opened) {
    std::string message = "open selected keyboard microphone: " + opened.error();
    if (is_cancelled(cancel)) {
      kAudioRouteLog.info("[VoiceInput] Keyboard microphone activation cancelled before audio host became ready");
    } else {
      kAudioRouteLog.error("[VoiceInput] Selected keyboard microphone unavailable; aborting voice start without system fallback: {}",
                 message);
    }
    co_return std::unexpected(std::move(message));
  }
  if (is_cancelled(cancel)) {
    opened->input.reset();
    opened->session.reset();
    kAudioRouteLog.info(
        "[VoiceInput] Keyboard microphone activation cancelled after readiness; released late input before host spawn");
    co_return std::unexpected(std::string("open selected keyboard microphone: keyboard microphone activation cancelled"));
  }
  std::unique_ptr<kivo_voice_pipeline::audio_io::AudioInput> input = std::move(opened->input);
  auto handle = kivo_voice_pipeline::local_audio::ExternalAudioPipelineHost::spawn(app.runtime(), std::move(pipeline),
                                                                                 std::move(input), std::move(config));
  if (!handle) {
    opened->session.reset();
    co_return std::unexpected("start keyboard audio pipeline host: " + handle.error().display());
  }
  co_return ActiveAudioPipelineHost(ActiveAudioPipelineHost::External{std::move(opened->session), std::move(*handle)});
}

}  // namespace app_lib::voice_input::pipeline_host
