// The language-model module: managed state, stored setting and commands.
#include "app_lib/llm/module.h"

#include "app_lib/ipc/command_table.h"
#include "app_lib/llm/account.h"
#include "app_lib/llm/chat.h"
#include "app_lib/llm/config.h"
#include "platform/credentials.h"

namespace app_lib::llm {
namespace {

struct SetLlmConfigArgs {
  base::json::Value config;
};

constexpr auto json_record(base::json::Tag<SetLlmConfigArgs>) {
  using namespace base::json;
  return record<SetLlmConfigArgs>("SetLlmConfigArgs", field("config", &SetLlmConfigArgs::config));
}

struct LlmChatArgs {
  LlmChatRequest request;
};

constexpr auto json_record(base::json::Tag<LlmChatArgs>) {
  using namespace base::json;
  return record<LlmChatArgs>("LlmChatArgs", field("request", &LlmChatArgs::request));
}

bool keychain_keys_kept(const AppHandle& app) {
  auto secrets = app.try_state<LlmSecrets>();
  return secrets && secrets->store && secrets->store->keeps_secrets();
}

boost::asio::awaitable<base::Result<LlmChatResponse>> run_llm_chat(ipc::CommandContext context, LlmChatArgs args) {
  AppHandle app = context.app;
  LlmChatRequest request = std::move(args.request);
  co_return co_await llm_chat(std::move(app), std::move(request));
}

}  // namespace

void register_llm_commands(ipc::CommandTable& table) {
  table.add_sync<ipc::NoArgs>("get_llm_config", [](const ipc::CommandContext& c, ipc::NoArgs) {
    return base::Result<LlmConfigView>(view_for_pages(get_llm_config(c.app.state<LlmConfigState>()), keychain_keys_kept(c.app)));
  });
  // Answers the page form of the setting as saved, which says where the keys are.
  table.add_sync<SetLlmConfigArgs>("set_llm_config", [](const ipc::CommandContext& c, SetLlmConfigArgs args) {
    using Answer = base::Result<LlmConfigView>;
    auto wire = base::json::decode_value<LlmConfigWire>(args.config);
    if (!wire) return Answer(std::unexpected(std::move(wire.error())));
    LlmConfig incoming = normalize_llm_config(from_wire(*wire));
    auto& state = c.app.state<LlmConfigState>();
    // A page never holds a key: the mask keeps the stored one, a blank removes it, and a
    // profile left out of the list keeps its own.
    const LlmConfig current = state.get();
    LlmConfig merged = keep_keys_of_unsent(keep_unchanged_keys(std::move(incoming), current), current,
                                           sent_profile_ids(*wire));
    if (auto saved = set_llm_config(c.app, merged, state); !saved) return Answer(std::unexpected(saved.error()));
    return Answer(view_for_pages(get_llm_config(state), keychain_keys_kept(c.app)));
  });
  table.add_async<LlmChatArgs>("llm_chat", run_llm_chat);
}

void register_llm_module(AppOptions& options, std::shared_ptr<platform::CredentialStore> credentials) {
  options.modules.emplace_back([credentials = std::move(credentials)](const AppHandle& app) {
    (void)app.manage<MurmexAccountState>(std::make_shared<MurmexAccountState>());
    app.manage<LlmSecrets>(std::make_shared<LlmSecrets>(credentials));
    app.manage<LlmConfigState>(std::make_shared<LlmConfigState>(load_stored_llm_config(app)));
    register_llm_commands(app.state<ipc::CommandTable>());
  });
}

}  // namespace app_lib::llm
