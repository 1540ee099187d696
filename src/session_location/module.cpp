// The session location's services behind the flows' and delivery's interfaces, and its
// commands.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/session_location/module.h"

#include <utility>

#include "app_lib/ipc/command_table.h"
#include "app_lib/run.h"
#include "app_lib/session_location/activation.h"
#include "app_lib/session_location/voice.h"

namespace app_lib::session_location {
namespace {

class Location final : public shortcut::AgentSessionLocation {
 public:
  boost::asio::awaitable<shortcut::SessionVoiceTargetPreparation> prepare_session_voice_target(
      const AppHandle& app, shortcut::SessionVoiceTarget target, std::function<bool()> still_wanted) override {
    AppHandle handle = app;
    auto preparing = voice::prepare_session_voice_target(std::move(handle), std::move(target), std::move(still_wanted));
    co_return co_await std::move(preparing);
  }
};

class Activation final : public shortcut::start_flow::AgentSessionActivation {
 public:
  boost::asio::awaitable<base::Result<shortcut::start_flow::SessionActivationResult>> activate(AppHandle app, std::string provider,
                                                                                   std::string session_id) override {
    auto activating = activation::activate(std::move(app), std::move(provider), std::move(session_id));
    const auto result = co_await std::move(activating);
    shortcut::start_flow::SessionActivationResult mapped;
    switch (result.status) {
      case activation::SessionActivationStatus::activated:
        mapped.status = shortcut::start_flow::SessionActivationStatus::Activated;
        break;
      case activation::SessionActivationStatus::setup_required:
        mapped.status = shortcut::start_flow::SessionActivationStatus::SetupRequired;
        break;
      case activation::SessionActivationStatus::unavailable:
        mapped.status = shortcut::start_flow::SessionActivationStatus::Unavailable;
        break;
    }
    if (result.method) {
      switch (*result.method) {
        case activation::SessionActivationMethod::terminal_api: mapped.route_method = "terminal_api"; break;
        case activation::SessionActivationMethod::deep_link: mapped.route_method = "deep_link"; break;
        case activation::SessionActivationMethod::process: mapped.route_method = "process"; break;
      }
    }
    co_return mapped;
  }
};

class Revalidation final : public delivery::SessionDeliveryServices {
 public:
  boost::asio::awaitable<delivery::SessionRevalidation> revalidate_session_delivery(
      const AppHandle& app, const delivery::SessionDeliveryLease& lease) override {
    AppHandle handle = app;
    delivery::SessionDeliveryLease copy = lease;
    auto checking = voice::revalidate_session_delivery(std::move(handle), std::move(copy));
    co_return co_await std::move(checking);
  }
  boost::asio::awaitable<base::Status> inject_direct_session_text(const AppHandle& app, TuiTarget pane,
                                                                  std::string text) override {
    auto injecting = voice::inject_direct_session_text(app, std::move(pane), std::move(text));
    co_return co_await std::move(injecting);
  }
};

struct LocationArgs {
  std::string provider;
  std::string session_id;
};
constexpr auto json_record(base::json::Tag<LocationArgs>) {
  using namespace base::json;
  return record<LocationArgs>("LocationArgs", field("provider", &LocationArgs::provider),
                              field("sessionId", &LocationArgs::session_id));
}

struct ReplyArgs {
  voice::SendAgentSessionReplyRequest request;
};
constexpr auto json_record(base::json::Tag<ReplyArgs>) {
  using namespace base::json;
  return record<ReplyArgs>("ReplyArgs", field("request", &ReplyArgs::request));
}

boost::asio::awaitable<base::Result<activation::SessionActivationResult>> activate_command(ipc::CommandContext context,
                                                                                          LocationArgs args) {
  auto activating = activation::activate(std::move(context.app), std::move(args.provider), std::move(args.session_id));
  co_return co_await std::move(activating);
}

boost::asio::awaitable<base::Status> reply_command(ipc::CommandContext context, ReplyArgs args) {
  auto replying = voice::send_agent_session_reply(std::move(context.app), std::move(args.request));
  co_return co_await std::move(replying);
}

}  // namespace

std::shared_ptr<shortcut::AgentSessionLocation> agent_session_location() { return std::make_shared<Location>(); }
std::shared_ptr<shortcut::start_flow::AgentSessionActivation> agent_session_activation() { return std::make_shared<Activation>(); }
std::shared_ptr<delivery::SessionDeliveryServices> session_delivery_services() {
  return std::make_shared<Revalidation>();
}

void register_session_location_commands(ipc::CommandTable& table) {
  table.add_sync<LocationArgs>(
      "resolve_session_location_target",
      [](const ipc::CommandContext&, LocationArgs args) -> base::Result<std::optional<TuiTarget>> {
        return resolve_session_location_target(std::move(args.provider), std::move(args.session_id), injection_host());
      });
  table.add_async<LocationArgs>("activate_session_location", &activate_command);
  table.add_async<ReplyArgs>("send_agent_session_reply", &reply_command);
}

void register_session_location_module(AppOptions& options) {
  options.modules.emplace_back([](const AppHandle& app) {
    if (auto table = app.try_state<ipc::CommandTable>()) register_session_location_commands(*table);
  });
}

}  // namespace app_lib::session_location
