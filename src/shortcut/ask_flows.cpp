// The stand-in Smart Assistant of an application that has none: every start and answer
// is refused with one message, stop and cancel find nothing to do.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/ask_flows.h"

#include <expected>
#include <utility>

namespace app_lib::shortcut::ask_flows {
namespace {

class UnavailableAskAnythingFlows final : public AskAnythingFlows {
 public:
  boost::asio::awaitable<base::Status> start_ask_anything_async(AppHandle, std::string, DeliveryOperationReceipt,
                                                                VoiceShortcutActivationMode,
                                                                ShortcutStartTrigger) override {
    co_return std::unexpected(std::string(kSmartAssistantUnavailable));
  }
  boost::asio::awaitable<void> stop_ask_anything_async(std::optional<VoiceSurfaceRevision>, AppHandle) override {
    co_return;
  }
  boost::asio::awaitable<void> cancel_ask_anything_async(std::optional<VoiceSurfaceRevision>, AppHandle) override {
    co_return;
  }
  boost::asio::awaitable<base::Status> begin_screenshot(AppHandle, std::string, DeliveryOperationReceipt) override {
    co_return std::unexpected(std::string(kSmartAssistantUnavailable));
  }
  boost::asio::awaitable<base::Result<PendingSmartAssistantTurn>> answer_ask_anything(
      std::optional<SmartAssistantAppContext>, AppHandle, std::string, std::optional<std::string>,
      VoiceSurfaceRevision, bool) override {
    co_return std::unexpected(std::string(kSmartAssistantUnavailable));
  }
  boost::asio::awaitable<base::Status> finalize_ask_anything_turn(PendingSmartAssistantTurn,
                                                                  SmartAssistantResultPresentation, AppHandle,
                                                                  std::string) override {
    co_return std::unexpected(std::string(kSmartAssistantUnavailable));
  }
};

}  // namespace

SmartAssistantAppContext SmartAssistantAppContext::from(const FocusedAppProfileContext& app) {
  return SmartAssistantAppContext{app.platform_identity, app.display_name, app.process_id, app.executable_path};
}

std::shared_ptr<AskAnythingFlows> make_unavailable_ask_anything_flows() {
  return std::make_shared<UnavailableAskAnythingFlows>();
}

AskAnythingFlows& ask_anything_flows(const AppHandle& app) { return app.state<AskAnythingFlows>(); }

}  // namespace app_lib::shortcut::ask_flows
