// The agent delivery attempt registry.
#include "app_lib/delivery/agent_attempt.h"

namespace app_lib::delivery {

AgentDeliveryRegistry& agent_delivery_registry() {
  static AgentDeliveryRegistry* registry = new AgentDeliveryRegistry();  // lives for the whole program
  return *registry;
}

namespace testing {
void reset_agent_delivery_registry() {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  registry.active.reset();
  registry.next_generation.store(1);
}
}  // namespace testing

base::Result<std::pair<AgentDeliveryAttempt, LayerRevision>> AgentDeliveryAttempt::try_begin_with(
    const std::function<std::optional<LayerRevision>()>& capture) {
  auto& registry = agent_delivery_registry();
  const auto generation = registry.next_generation.fetch_add(1);
  std::lock_guard lock(registry.mu);
  if (registry.active && registry.active->phase == AgentAttemptPhase::Finalizing) {
    return base::fail("Agent composer delivery generation is finalizing");
  }
  auto revision = capture();
  if (!revision) return base::fail("voice-result keyboard fallback ownership changed before delivery");
  registry.active = ActiveAgentDelivery{generation, AgentAttemptPhase::Active, false};
  return std::pair{AgentDeliveryAttempt(generation), *revision};
}

void AgentDeliveryAttempt::commit_locked() const {
  auto& registry = agent_delivery_registry();
  if (registry.active && registry.active->generation == generation_) registry.active->phase = AgentAttemptPhase::Committed;
}

bool AgentDeliveryAttempt::is_active() const {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  return registry.active && registry.active->generation == generation_ &&
         registry.active->phase == AgentAttemptPhase::Active;
}

bool AgentDeliveryAttempt::prepare_projection() const {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  if (!registry.active || registry.active->generation != generation_) return false;
  if (registry.active->phase == AgentAttemptPhase::Active) registry.active->phase = AgentAttemptPhase::Committed;
  return registry.active->phase == AgentAttemptPhase::Committed;
}

void AgentDeliveryAttempt::finish() const {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  if (registry.active && registry.active->generation == generation_) registry.active.reset();
}

bool agent_conversation_delivery_is_active() {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  return registry.active.has_value();
}

void cancel_active_agent_conversation_delivery() {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  if (registry.active && registry.active->phase != AgentAttemptPhase::Finalizing) registry.active.reset();
}

bool request_dismiss_active_agent_conversation_delivery() {
  auto& registry = agent_delivery_registry();
  std::lock_guard lock(registry.mu);
  if (!registry.active) return false;
  if (registry.active->phase == AgentAttemptPhase::Finalizing) {
    registry.active->dismiss_requested = true;
    return true;
  }
  registry.active.reset();
  return false;
}

}  // namespace app_lib::delivery
