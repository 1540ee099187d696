// The process-wide owner of software remapping: the current rules and the status shown
// to the user, the running event-tap controller, the settings page's two commands, the
// restore at start-up, the pause during shortcut capture, the shutdown at exit, and the
// ownership checks that keep shortcut actions off keys that remapping owns.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/software_remap/config.h"
#include "app_lib/software_remap/controller.h"
#include "base/error.h"
#include "base/json/codec.h"

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::software_remap {

// The status where the system has no event tap: rules are kept and saved, never run.
inline constexpr std::string_view kUnsupportedMessage =
    "Software remapping is unavailable on Linux; its rules are kept but own no keys, so shortcuts on those keys work";
inline constexpr std::string_view kSuspendedMessage = "Temporarily suspended for keyboard capture";

enum class SoftwareRemapPhase : std::uint8_t { Inactive, Active, Error, Unsupported };
constexpr auto json_enum(base::json::Tag<SoftwareRemapPhase>) {
  using namespace base::json;
  return enumeration<SoftwareRemapPhase>("SoftwareRemapPhase", enumerator(SoftwareRemapPhase::Inactive, "inactive"),
                                         enumerator(SoftwareRemapPhase::Active, "active"),
                                         enumerator(SoftwareRemapPhase::Error, "error"),
                                         enumerator(SoftwareRemapPhase::Unsupported, "unsupported"));
}

struct SoftwareRemapStatus {
  bool supported = true;
  SoftwareRemapPhase phase = SoftwareRemapPhase::Inactive;
  std::optional<std::string> message;
  friend bool operator==(const SoftwareRemapStatus&, const SoftwareRemapStatus&) = default;
};
constexpr auto json_record(base::json::Tag<SoftwareRemapStatus>) {
  using namespace base::json;
  using S = SoftwareRemapStatus;
  return record<S>("SoftwareRemapStatus", field("supported", &S::supported), field("phase", &S::phase),
                   field("message", &S::message));
}

struct SoftwareRemapConfigResponse {
  SoftwareRemapConfig config;
  SoftwareRemapStatus status;
};
constexpr auto json_record(base::json::Tag<SoftwareRemapConfigResponse>) {
  using namespace base::json;
  using R = SoftwareRemapConfigResponse;
  return record<R>("SoftwareRemapConfigResponse", field("config", &R::config), field("status", &R::status));
}

// Managed state. Every operation holds the state's mutex for its whole run (apply waits
// up to 2 s for a controller to start under it), so nothing here calls into the shortcut
// module. Where the platform has no event tap the idle status is "unsupported".
class SoftwareRemapRuntimeState {
 public:
  explicit SoftwareRemapRuntimeState(RemapPlatform platform);
  ~SoftwareRemapRuntimeState();
  SoftwareRemapRuntimeState(const SoftwareRemapRuntimeState&) = delete;
  SoftwareRemapRuntimeState& operator=(const SoftwareRemapRuntimeState&) = delete;

  // Stops the running controller, stores the rules and starts one for `parsed` (none:
  // inactive); a start failure shows as phase "error" with its text.
  void apply(std::vector<SoftwareRemapRule> rules, std::vector<ParsedRemapRule> parsed);
  void set_error(std::vector<SoftwareRemapRule> rules, std::string error);
  void suspend_for_shortcut_capture();
  void resume_after_shortcut_capture();
  // Stops the controller; the rules and the suspension mark stay.
  void shutdown();
  [[nodiscard]] SoftwareRemapConfigResponse snapshot() const;
  [[nodiscard]] std::vector<SoftwareRemapRule> rules() const;
  // The rules that own their source keys: the stored ones where the remapper can run,
  // none where it cannot (a shortcut on such a key is then an ordinary shortcut).
  [[nodiscard]] std::vector<SoftwareRemapRule> owning_rules() const;
  [[nodiscard]] bool remapper_runs() const noexcept { return platform_supported_; }

 private:
  void apply_locked(std::vector<SoftwareRemapRule> rules, std::vector<ParsedRemapRule> parsed);
  void set_idle_locked(std::optional<std::string> message);

  RemapPlatform platform_;
  bool platform_supported_ = true;
  mutable std::mutex mu_;
  std::vector<SoftwareRemapRule> rules_;
  SoftwareRemapStatus status_;
  std::unique_ptr<MacosRemapController> controller_;
  bool suspended_for_capture_ = false;
};

// Managed state: registers every shortcut again, leaving out the keys the rules own (the
// shortcut core's registry; its module manages this at start).
struct ShortcutReregistration {
  std::function<base::Status(const AppHandle&)> register_all;
};

// The commands' bodies. set: normalise, check ownership against the shortcut actions,
// save under "software_remap", apply, register every shortcut again; errors are the
// normalisation's, the conflict's and the save's texts.
[[nodiscard]] base::Result<SoftwareRemapConfigResponse> set_software_remap_config(const AppHandle& app,
                                                                                SoftwareRemapConfig config);
[[nodiscard]] SoftwareRemapConfigResponse get_software_remap_config(const AppHandle& app);
// The stored configuration applied at start-up; invalid or conflicting rules show as
// phase "error". Writes nothing back.
void restore(const AppHandle& app);

// The conflict of `actions` with the stored rules as an error; success without the state.
[[nodiscard]] base::Status validate_shortcut_ownership(const SoftwareRemapRuntimeState& state,
                                                       std::span<const shortcut::ShortcutAction> actions);
[[nodiscard]] base::Status validate_shortcut_ownership(const AppHandle& app,
                                                       std::span<const shortcut::ShortcutAction> actions);
// The actions the stored rules leave free to register (all of them without the state).
[[nodiscard]] std::vector<shortcut::ShortcutAction> filter_conflicting_shortcut_actions(
    const AppHandle& app, std::vector<shortcut::ShortcutAction> actions);

// Commands get_software_remap_config and set_software_remap_config {config}.
void register_software_remap_commands(ipc::CommandTable& table);
// Manages the state, registers the commands, fills the set-up step "software_remapping"
// (restore, then register every shortcut again) and adds the exit hook that shuts down.
void register_software_remap_module(AppOptions& options, RemapPlatform platform);

}  // namespace app_lib::software_remap
