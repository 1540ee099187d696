// Delivery into a new conversation of an agent's desktop application: the navigation
// check, the orchestration over AgentConversationRuntime and its desktop implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "app_lib/app_handle.h"
#include "app_lib/delivery/agent_attempt.h"
#include "app_lib/delivery/provider_composer.h"
#include "app_lib/delivery/types.h"
#include "base/error.h"
#include "kivo_tovik_protocol/hook.h"

namespace app_lib::delivery {

struct ValidatedAgentNavigation {
  kivo_tovik_protocol::AgentNavigation navigation;
  ExpectedProviderApp expected_app;
  std::string text;
};

[[nodiscard]] base::Result<ValidatedAgentNavigation> resolve_navigation(std::string_view provider,
                                                                        std::string_view text);

struct AgentConversationDeliveryOutcome {
  enum class Kind : std::uint8_t { Delivered, ManualSendRequired, Failed, Cancelled };
  Kind kind = Kind::Cancelled;
  std::uint64_t attempt_generation = 0;
  LayerRevision voice_result_layer{};
  std::string message{};
};

inline constexpr std::chrono::milliseconds kComposerReadyDeadline{5000};
inline constexpr std::chrono::milliseconds kComposerPollInterval{100};


struct ComposerReady {
  FocusedAppProfileContext app;
};
struct ComposerManualSend {
  ProviderComposerManualSendReason reason;
};
struct ComposerCancelled {};
using ComposerWait = std::variant<ComposerReady, ComposerManualSend, ComposerCancelled>;

// The desktop side of a conversation delivery.
class AgentConversationRuntime {
 public:
  virtual ~AgentConversationRuntime() = default;
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> open(std::string deep_link) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<ComposerWait> wait_until_ready(ExpectedProviderApp expected,
                                                                             std::string text) = 0;
  [[nodiscard]] virtual boost::asio::awaitable<base::Result<LayerRevision>> prepare_enter_dispatch() = 0;
  // The final check and Enter run on the main thread; the wait for them runs on the
  // blocking pool.
  [[nodiscard]] virtual boost::asio::awaitable<base::Status> verify_and_send_enter(ExpectedProviderApp expected,
                                                                                  std::string text) = 0;
  [[nodiscard]] virtual LayerRevision projection_fallback_revision() const = 0;
};

// The macOS-shaped implementation over the delivery services. The attempt is shared with
// the orchestration; `released_layer` has its own short lock.
class DesktopAgentConversationRuntime final : public AgentConversationRuntime {
 public:
  DesktopAgentConversationRuntime(AppHandle app, AgentDeliveryAttempt attempt, LayerRevision initial_layer)
      : app_(std::move(app)), attempt_(attempt), initial_layer_(initial_layer) {}

  boost::asio::awaitable<base::Status> open(std::string deep_link) override;
  boost::asio::awaitable<ComposerWait> wait_until_ready(ExpectedProviderApp expected, std::string text) override;
  boost::asio::awaitable<base::Result<LayerRevision>> prepare_enter_dispatch() override;
  boost::asio::awaitable<base::Status> verify_and_send_enter(ExpectedProviderApp expected, std::string text) override;
  LayerRevision projection_fallback_revision() const override;

 private:
  AppHandle app_;
  AgentDeliveryAttempt attempt_;
  LayerRevision initial_layer_;
  mutable std::mutex released_mu_;
  std::optional<LayerRevision> released_layer_;
};

// After the navigation check: open, wait, release, verify and send, project.
[[nodiscard]] boost::asio::awaitable<AgentConversationDeliveryOutcome> deliver_validated_navigation(
    AgentConversationRuntime& runtime, const AgentDeliveryAttempt& attempt, LayerRevision captured,
    ValidatedAgentNavigation navigation);

[[nodiscard]] boost::asio::awaitable<AgentConversationDeliveryOutcome> deliver_agent_conversation(
    const AgentConversationDelivery& delivery, const AppHandle& app, std::string text,
    LayerRevision expected_voice_result_layer);

[[nodiscard]] AgentConversationDeliveryOutcome failed_outcome(const AgentDeliveryAttempt& attempt,
                                                              LayerRevision revision, std::string_view error);
[[nodiscard]] AgentConversationDeliveryOutcome failed_validated_outcome(std::string_view error);

}  // namespace app_lib::delivery
