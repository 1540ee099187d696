// Completion continuations: the one armed "answer the finished agent by voice" intent
// with its 90 s expiry on the monotonic clock, the arm and clear commands, the claim,
// finish and re-arm operations of the start flow, and the state events.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/app_handle_fwd.h"
#include "app_lib/delivery/runtime.h"
#include "app_lib/shortcut_actions/actions.h"
#include "app_lib/shortcut_core/pre_actions.h"
#include "app_lib/shortcut_neighbours/neighbours.h"
#include "base/error.h"
#include "base/json/codec.h"
#include "base/runtime/clock.h"

namespace app_lib {
struct AppOptions;
namespace ipc {
class CommandTable;
}  // namespace ipc
}  // namespace app_lib

namespace app_lib::shortcut {

inline constexpr std::chrono::seconds kCompletionContinuationLifetime{90};
inline constexpr std::string_view kCompletionContinuationStateEvent = "completion-continuation-state";

struct CompletionContinuationIntent {
  std::string completion_key;
  std::string feed_item_id;
  std::string provider;  // "codex" or "claude-code"
  std::string session_id;
  std::string surface_generation;
  base::rt::Clock::TimePoint expires_at{};
  bool wanted = true;
  bool claimed = false;
};

struct ArmCompletionContinuationRequest {
  std::string completion_key;
  std::string feed_item_id;
  std::string provider;
  std::string session_id;
  std::string surface_generation;
};

struct ArmCompletionContinuationResult {
  bool armed = false;
  bool vibe_coding_enabled = false;
  friend bool operator==(const ArmCompletionContinuationResult&, const ArmCompletionContinuationResult&) = default;
};

// The trimmed value, or "<name> is required" when nothing is left.
[[nodiscard]] base::Result<std::string> required(std::string_view name, std::string_view value);

// The one armed continuation. An intent is live while the clock is strictly before its
// expiry; an expired one is removed by whichever operation finds it (no timer). Every
// operation holds the store's lock only for its own read-modify-write; thread-safe.
// Managed state; `clock` must outlive the store.
class CompletionContinuationStore {
 public:
  explicit CompletionContinuationStore(base::rt::Clock& clock) : clock_(&clock) {}

  // The arm with the vibe-coding finding already made (see arm_completion_continuation).
  [[nodiscard]] base::Result<ArmCompletionContinuationResult> arm(bool vibe_coding_enabled,
                                                                  const ArmCompletionContinuationRequest& request);
  // True when an armed, unclaimed continuation with these (trimmed) keys was removed; a
  // claimed one is only marked unwanted (false).
  [[nodiscard]] bool clear(std::string_view completion_key, std::string_view surface_generation);
  // The live, wanted, unclaimed continuation, now claimed.
  [[nodiscard]] std::optional<ClaimedCompletionContinuation> claim();
  // Removes the claimed continuation with the claim's keys.
  [[nodiscard]] bool finish(const ClaimedCompletionContinuation& claimed);
  // Unclaims a still wanted continuation with the claim's keys (same expiry).
  [[nodiscard]] bool rearm_after_cancellation(const ClaimedCompletionContinuation& claimed);

  // A copy of the intent, expired or not (tests and diagnostics).
  [[nodiscard]] std::optional<CompletionContinuationIntent> peek() const;

 private:
  // The intent when live; removes an expired one. Under mu_.
  CompletionContinuationIntent* live_locked();

  base::rt::Clock* clock_;
  mutable std::mutex mu_;
  std::optional<CompletionContinuationIntent> intent_;
};

// True when some configured action with a non-blank shortcut is a long-press system
// voice action with scenario vibe_coding (its delivery target).
[[nodiscard]] bool vibe_coding_shortcut_enabled(const std::vector<ShortcutAction>& actions);

// The command body: the vibe-coding finding from the managed action list (its lock
// released before the store's is taken), then the store's arm.
[[nodiscard]] base::Result<ArmCompletionContinuationResult> arm_completion_continuation(
    const AppHandle& app, CompletionContinuationStore& store, const ArmCompletionContinuationRequest& request);
[[nodiscard]] bool clear_completion_continuation(CompletionContinuationStore& store, std::string_view completion_key,
                                                 std::string_view surface_generation);
// The managed store's claim, finish and re-arm.
[[nodiscard]] std::optional<ClaimedCompletionContinuation> claim(const AppHandle& app);
[[nodiscard]] bool finish(const AppHandle& app, const ClaimedCompletionContinuation& claimed);
[[nodiscard]] bool rearm_after_cancellation(const AppHandle& app, const ClaimedCompletionContinuation& claimed);

// Sends "completion-continuation-state"; a failed send is ignored.
void emit_state(const AppHandle& app, std::string_view completion_key, std::string_view surface_generation,
                std::string_view status, std::optional<std::string> outcome = std::nullopt,
                std::optional<std::string> settings_target = std::nullopt);
// emit_state "failed", then the gate finished while the receipt's token is current and
// the delivery target lease cleared while its revision matches.
void emit_failure(const AppHandle& app, std::string_view completion_key, std::string_view surface_generation,
                  std::optional<std::string> outcome, std::optional<std::string> settings_target,
                  const delivery::DeliveryOperationReceipt& receipt);

// Commands "arm_completion_continuation" {request} and "clear_completion_continuation"
// {completionKey, surfaceGeneration}.
void register_completion_continuation_commands(ipc::CommandTable& table);

// The services the module runs on in the product.
struct PreActionsPlatform {
  std::shared_ptr<PreparationDesktop> desktop;       // null: the text-injection layer over this machine's desktop focus
  std::shared_ptr<SystemHotkeyService> hotkeys;      // null: system_input's poster over this machine
  std::shared_ptr<AgentSessionLocation> sessions;    // null: the session location's own
};

// The module: manages PreparationServices, AgentSessionLocationState and the
// CompletionContinuationStore (on the runtime's clock) and registers the two commands.
void register_pre_actions_module(AppOptions& options, PreActionsPlatform platform = {});

// JSON forms.
constexpr auto json_record(base::json::Tag<ArmCompletionContinuationRequest>) {
  using namespace base::json;
  using T = ArmCompletionContinuationRequest;
  return record<T>("ArmCompletionContinuationRequest", field("completionKey", &T::completion_key),
                   field("feedItemId", &T::feed_item_id), field("provider", &T::provider),
                   field("sessionId", &T::session_id), field("surfaceGeneration", &T::surface_generation));
}
constexpr auto json_record(base::json::Tag<ArmCompletionContinuationResult>) {
  using namespace base::json;
  using T = ArmCompletionContinuationResult;
  return record<T>("ArmCompletionContinuationResult", field("armed", &T::armed),
                   field("vibeCodingEnabled", &T::vibe_coding_enabled));
}

}  // namespace app_lib::shortcut
