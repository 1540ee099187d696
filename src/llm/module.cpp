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
  table.add_sync<SetLlmConfigArgs>("set_llm_config", [](const ipc::CommandContext& c, SetLlmConfigArgs args) {
    auto incoming = read_llm_config(args.config);
    if (!incoming) return base::Status(std::unexpected(std::move(incoming.error())));
    auto& state = c.app.state<LlmConfigState>();
    // A page never holds a key: the mask keeps the stored one, a blank removes it.
    LlmConfig merged = keep_unchanged_keys(std::move(*incoming), state.get());
    return set_llm_config(c.app, merged, state);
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
