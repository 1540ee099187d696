// Completion continuations: the store with its expiry, the arm and clear commands, the
// start flow's claim, finish and re-arm, the state events and the module registration.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/completion_continuation.h"

#include <utility>
#include <variant>

#include "app_lib/agent_provider/provider.h"
#include "app_lib/delivery/turn.h"
#include "app_lib/ipc/command_table.h"
#include "app_lib/ipc/events.h"
#include "app_lib/run.h"
#include "app_lib/session_location/module.h"
#include "app_lib/shortcut/activation_target.h"
#include "app_lib/shortcut_core/runtime.h"
#include "app_lib/shortcut_core/system_input.h"
#include "base/log.h"
#include "base/runtime/runtime.h"
#include "base/text.h"
#include "murmex_desktop/desktop_focus.h"

namespace app_lib::shortcut {
namespace {

constexpr base::log::Target kCompletionContinuationLog{"app_lib::shortcut::completion_continuation"};

struct ArmArgs {
  ArmCompletionContinuationRequest request;
};
constexpr auto json_record(base::json::Tag<ArmArgs>) {
  using namespace base::json;
  return record<ArmArgs>("ArmCompletionContinuationArgs", field("request", &ArmArgs::request));
}

struct ClearArgs {
  std::string completion_key;
  std::string surface_generation;
};
constexpr auto json_record(base::json::Tag<ClearArgs>) {
  using namespace base::json;
  return record<ClearArgs>("ClearCompletionContinuationArgs", field("completionKey", &ClearArgs::completion_key),
                           field("surfaceGeneration", &ClearArgs::surface_generation));
}

bool same_keys(const CompletionContinuationIntent& intent, const ClaimedCompletionContinuation& claimed) {
  return intent.completion_key == claimed.completion_key && intent.surface_generation == claimed.surface_generation;
}

ClaimedCompletionContinuation copy_of(const CompletionContinuationIntent& intent) {
  return ClaimedCompletionContinuation{intent.completion_key, intent.feed_item_id, intent.provider, intent.session_id,
                                       intent.surface_generation};
}

}  // namespace

base::Result<std::string> required(std::string_view name, std::string_view value) {
  const std::string_view trimmed = base::text::trim(value);
  if (trimmed.empty()) return std::unexpected(std::string(name) + " is required");
  return std::string(trimmed);
}

CompletionContinuationIntent* CompletionContinuationStore::live_locked() {
  if (!intent_) return nullptr;
  if (clock_->now() < intent_->expires_at) return &*intent_;
  kCompletionContinuationLog.debug("[SessionVoice] completion continuation expired completion_key={}", intent_->completion_key);
  intent_.reset();
  return nullptr;
}

base::Result<ArmCompletionContinuationResult> CompletionContinuationStore::arm(
    bool vibe_coding_enabled, const ArmCompletionContinuationRequest& request) {
  std::lock_guard lock(mu_);
  CompletionContinuationIntent* live = live_locked();
  if (!vibe_coding_enabled) {
    if (live != nullptr && !live->claimed) intent_.reset();
    return ArmCompletionContinuationResult{false, false};
  }
  if (live != nullptr && live->claimed) return ArmCompletionContinuationResult{false, true};

  auto completion_key = required("completionKey", request.completion_key);
  if (!completion_key) return std::unexpected(completion_key.error());
  auto feed_item_id = required("feedItemId", request.feed_item_id);
  if (!feed_item_id) return std::unexpected(feed_item_id.error());
  auto provider = session_store::hook_provider_key(request.provider);
  if (!provider) return std::unexpected(std::string("Unsupported continuation provider"));
  auto session_id = required("sessionId", request.session_id);
  if (!session_id) return std::unexpected(session_id.error());
  auto surface_generation = required("surfaceGeneration", request.surface_generation);
  if (!surface_generation) return std::unexpected(surface_generation.error());

  intent_ = CompletionContinuationIntent{std::move(*completion_key), std::move(*feed_item_id), std::move(*provider),
                                         std::move(*session_id), std::move(*surface_generation),
                                         clock_->now() + kCompletionContinuationLifetime, true, false};
  kCompletionContinuationLog.info("[SessionVoice] completion continuation armed completion_key={} provider={} surface_generation={}",
            intent_->completion_key, intent_->provider, intent_->surface_generation);
  return ArmCompletionContinuationResult{true, true};
}

bool CompletionContinuationStore::clear(std::string_view completion_key, std::string_view surface_generation) {
  std::lock_guard lock(mu_);
  CompletionContinuationIntent* live = live_locked();
  if (live == nullptr) return false;
  if (live->completion_key != base::text::trim(completion_key) ||
      live->surface_generation != base::text::trim(surface_generation)) {
    return false;
  }
  if (live->claimed) {
    live->wanted = false;
    kCompletionContinuationLog.info("[SessionVoice] completion continuation unwanted while claimed completion_key={}", live->completion_key);
    return false;
  }
  intent_.reset();
  return true;
}

std::optional<ClaimedCompletionContinuation> CompletionContinuationStore::claim() {
  std::lock_guard lock(mu_);
  CompletionContinuationIntent* live = live_locked();
  if (live == nullptr || live->claimed || !live->wanted) return std::nullopt;
  live->claimed = true;
  return copy_of(*live);
}

bool CompletionContinuationStore::finish(const ClaimedCompletionContinuation& claimed) {
  std::lock_guard lock(mu_);
  CompletionContinuationIntent* live = live_locked();
  if (live == nullptr || !live->claimed || !same_keys(*live, claimed)) return false;
  intent_.reset();
  return true;
}

bool CompletionContinuationStore::rearm_after_cancellation(const ClaimedCompletionContinuation& claimed) {
  std::lock_guard lock(mu_);
  CompletionContinuationIntent* live = live_locked();
  if (live == nullptr || !live->claimed || !live->wanted || !same_keys(*live, claimed)) return false;
  live->claimed = false;
  return true;
}

std::optional<CompletionContinuationIntent> CompletionContinuationStore::peek() const {
  std::lock_guard lock(mu_);
  return intent_;
}

bool vibe_coding_shortcut_enabled(const std::vector<ShortcutAction>& actions) {
  for (const auto& action : actions) {
    if (base::text::trim(action.shortcut).empty()) continue;
    if (action.activation_mode != VoiceShortcutActivationMode::LongPress) continue;
    const auto target = action.delivery_target();
    if (!target) continue;
    const auto* voice = std::get_if<SystemVoiceActionTarget>(&*target);
    if (voice != nullptr && voice->scenario == SystemVoiceActionScenario::VibeCoding) return true;
  }
  return false;
}

base::Result<ArmCompletionContinuationResult> arm_completion_continuation(
    const AppHandle& app, CompletionContinuationStore& store, const ArmCompletionContinuationRequest& request) {
  // The action list's lock is released (snapshot) before the store's is taken.
  const bool enabled = vibe_coding_shortcut_enabled(app.state<ShortcutActionsState>().snapshot());
  return store.arm(enabled, request);
}

bool clear_completion_continuation(CompletionContinuationStore& store, std::string_view completion_key,
                                   std::string_view surface_generation) {
  return store.clear(completion_key, surface_generation);
}

std::optional<ClaimedCompletionContinuation> claim(const AppHandle& app) {
  return app.state<CompletionContinuationStore>().claim();
}

bool finish(const AppHandle& app, const ClaimedCompletionContinuation& claimed) {
  return app.state<CompletionContinuationStore>().finish(claimed);
}

bool rearm_after_cancellation(const AppHandle& app, const ClaimedCompletionContinuation& claimed) {
  return app.state<CompletionContinuationStore>().rearm_after_cancellation(claimed);
}

void emit_state(const AppHandle& app, std::string_view completion_key, std::string_view surface_generation,
                std::string_view status, std::optional<std::string> outcome, std::optional<std::string> settings_target) {
  ipc::event::CompletionContinuationState event{std::string(status), std::string(completion_key),
                                                std::string(surface_generation), std::move(outcome),
                                                std::move(settings_target)};
  (void)ipc::emit_event(app, event);
}

void emit_failure(const AppHandle& app, std::string_view completion_key, std::string_view surface_generation,
                  std::optional<std::string> outcome, std::optional<std::string> settings_target,
                  const delivery::DeliveryOperationReceipt& receipt) {
  emit_state(app, completion_key, surface_generation, "failed", std::move(outcome), std::move(settings_target));
  delivery::DeliveryTurn{receipt, delivery::TurnAffixes::Left}.cancelled();
}

void register_completion_continuation_commands(ipc::CommandTable& table) {
  table.add_sync<ArmArgs>("arm_completion_continuation", [](const ipc::CommandContext& context, ArmArgs args) {
    return arm_completion_continuation(context.app, context.app.state<CompletionContinuationStore>(), args.request);
  });
  table.add_sync<ClearArgs>("clear_completion_continuation",
                            [](const ipc::CommandContext& context, ClearArgs args) -> base::Result<bool> {
                              return clear_completion_continuation(context.app.state<CompletionContinuationStore>(),
                                                                   args.completion_key, args.surface_generation);
                            });
}

void register_pre_actions_module(AppOptions& options, PreActionsPlatform platform) {
  options.modules.emplace_back([platform = std::move(platform)](const AppHandle& app) {
    auto services = std::make_shared<PreparationServices>();
    services->desktop = platform.desktop ? platform.desktop
                                         : make_injection_preparation_desktop(murmex_text_injection::with_desktop_focus(
                                               murmex_text_injection::default_host(), murmex_desktop::system_desktop_focus()));
    services->hotkeys = platform.hotkeys ? platform.hotkeys
                                        : system_input::make_system_hotkey_service(system_input::system_input_services());
    (void)app.manage<PreparationServices>(std::move(services));
    auto sessions = platform.sessions ? platform.sessions : app_lib::session_location::agent_session_location();
    (void)app.manage<AgentSessionLocationState>(
        std::make_shared<AgentSessionLocationState>(AgentSessionLocationState{std::move(sessions)}));
    (void)app.manage<CompletionContinuationStore>(
        std::make_shared<CompletionContinuationStore>(app.runtime().clock()));
    register_completion_continuation_commands(app.state<ipc::CommandTable>());
  });
}

}  // namespace app_lib::shortcut
