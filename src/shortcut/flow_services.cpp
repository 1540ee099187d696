// The shortcut flows' managed voice session interface, and the module that manages it.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // spurious on Asio coroutine frames (g++ 12)
#include "app_lib/shortcut/flow_services.h"

#include <utility>

#include "app_lib/run.h"
#include "app_lib/shortcut/ask_flows.h"

namespace app_lib::shortcut::flows {

VoiceSessionServices& voice_session_services(const AppHandle& app) { return app.state<VoiceSessionServices>(); }

}  // namespace app_lib::shortcut::flows

namespace app_lib::shortcut {

void register_shortcut_flows_module(AppOptions& options, std::shared_ptr<flows::VoiceSessionServices> services,
                                    std::shared_ptr<ask_flows::AskAnythingFlows> ask) {
  options.modules.emplace_back([services = std::move(services), ask = std::move(ask)](const AppHandle& app) {
    app.manage<flows::VoiceSessionServices>(services ? services : flows::voice_session_manager_services());
    app.manage<ask_flows::AskAnythingFlows>(ask ? ask : ask_flows::make_ask_anything_flows());
  });
}

}  // namespace app_lib::shortcut
