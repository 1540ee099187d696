// The registry of the one live agent desktop conversation delivery: attempts by
// generation, their phases, cancellation and deferred dismissal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_lib/delivery/types.h"
#include "base/error.h"

namespace app_lib::delivery {

enum class AgentAttemptPhase : std::uint8_t { Active, Committed, Finalizing };

struct ActiveAgentDelivery {
  std::uint64_t generation = 0;
  AgentAttemptPhase phase = AgentAttemptPhase::Active;
  bool dismiss_requested = false;
  friend bool operator==(const ActiveAgentDelivery&, const ActiveAgentDelivery&) = default;
};

// The process-wide registry: the live attempt behind its lock and the generation counter
// (from 1, taken by every begin, refused ones too). Lock order: voice surface and
// voice-process locks before the registry lock, the registry lock before the shortcut
// locks.
struct AgentDeliveryRegistry {
  std::mutex mu;
  std::optional<ActiveAgentDelivery> active;
  std::atomic<std::uint64_t> next_generation{1};
};
[[nodiscard]] AgentDeliveryRegistry& agent_delivery_registry();
namespace testing {
void reset_agent_delivery_registry();
}  // namespace testing

// The owner's handle on one attempt.
class AgentDeliveryAttempt {
 public:
  // Begins an attempt, running `capture` under the registry lock; `capture` yields the
  // layer revision to work with, or nothing when the registry disagrees. Errors "Agent
  // composer delivery generation is finalizing", "voice-result keyboard fallback
  // ownership changed before delivery".
  [[nodiscard]] static base::Result<std::pair<AgentDeliveryAttempt, LayerRevision>> try_begin_with(
      const std::function<std::optional<LayerRevision>()>& capture);

  // Runs `f` holding the registry lock while this attempt is live and Active; else
  // "Agent composer delivery generation is no longer active". `f` may move the phase
  // with `commit_locked`.
  template <class F>
  [[nodiscard]] base::Status with_active(F&& f) const {
    auto& registry = agent_delivery_registry();
    std::lock_guard lock(registry.mu);
    if (!registry.active || registry.active->generation != generation_ ||
        registry.active->phase != AgentAttemptPhase::Active) {
      return base::fail("Agent composer delivery generation is no longer active");
    }
    return f();
  }
  // Inside a `with_active` body: the phase becomes Committed.
  void commit_locked() const;

  [[nodiscard]] bool is_active() const;
  [[nodiscard]] bool prepare_projection() const;
  void finish() const;
  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

 private:
  explicit AgentDeliveryAttempt(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation_;
};

[[nodiscard]] bool agent_conversation_delivery_is_active();
void cancel_active_agent_conversation_delivery();
[[nodiscard]] bool request_dismiss_active_agent_conversation_delivery();

}  // namespace app_lib::delivery
